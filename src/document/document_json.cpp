#include "document_internal.h"
#include "catalogue.h"

std::string utf8_of(const std::wstring &text) {
  if (text.empty()) return {};
  int length = static_cast<int>(text.size());
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
  if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::wstring wide_of(const std::string &text) {
  if (text.empty()) return {};
  int length = static_cast<int>(text.size());
  int characters = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  std::wstring out(static_cast<size_t>(characters > 0 ? characters : 0), L'\0');
  if (characters > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), characters);
  return out;
}

void write_json_text(const std::string &text) {
  // The output stream writes UTF-8 to a file or pipe and characters to a console, and a verb whose
  // output failed ends with an error.
  std::wstring wide = wide_of(text);
  write_stream(stdout, wide.data(), wide.size());
}

void write_json_line(const json &value) {
  write_json_text(value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
}

std::wstring source_label(const wchar_t *source) {
  return wcscmp(source, L"-") == 0 ? std::wstring(L"(standard input)") : std::wstring(source);
}

bool read_source(const wchar_t *source, std::string *bytes) {
  bool standard_input = wcscmp(source, L"-") == 0;
  owned_file file;
  HANDLE input = nullptr;
  if (standard_input) {
    input = GetStdHandle(STD_INPUT_HANDLE);
  } else {
    file.reset(CreateFileW(source, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    input = file.get();
  }
  if (!input || input == INVALID_HANDLE_VALUE) {
    DWORD error = standard_input ? static_cast<DWORD>(ERROR_INVALID_HANDLE) : GetLastError();
    write_message(stderr, MSG_DOCUMENT_NOT_READ, source_label(source).c_str(), error_text(error));
    return false;
  }
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(input, chunk, sizeof chunk, &got, nullptr)) {
      DWORD error = GetLastError();
      // A pipe whose writer is done reads as its end.
      if (error == ERROR_BROKEN_PIPE) break;
      write_message(stderr, MSG_DOCUMENT_NOT_READ, source_label(source).c_str(), error_text(error));
      return false;
    }
    if (!got) break;
    bytes->append(chunk, got);
  }
  return true;
}

namespace {

// The bytes of UTF-16 text in the machine's order (little-endian), the mark left out.
std::wstring utf16_of(const std::string &bytes, bool big_endian) {
  std::wstring text((bytes.size() - 2) / 2, L'\0');
  for (size_t i = 0; i < text.size(); ++i) {
    auto first = static_cast<unsigned char>(bytes[2 + 2 * i]), second = static_cast<unsigned char>(bytes[3 + 2 * i]);
    text[i] = static_cast<wchar_t>(big_endian ? (first << 8) | second : (second << 8) | first);
  }
  return text;
}

void wipe_text(std::wstring *text) {
  if (!text->empty()) SecureZeroMemory(text->data(), text->size() * sizeof(wchar_t));
}

}  // namespace

bool decode_source(const wchar_t *source, std::string *bytes) {
  auto starts = [bytes](const char *mark, size_t length) { return bytes->compare(0, length, mark, length) == 0; };
  const wchar_t *refused = nullptr;
  if (starts("\xEF\xBB\xBF", 3)) {
    bytes->erase(0, 3);
    return true;
  }
  if (starts("\xFF\xFE\0\0", 4))
    refused = L"UTF-32LE";
  else if (starts("\0\0\xFE\xFF", 4))
    refused = L"UTF-32BE";
  if (!refused && (starts("\xFF\xFE", 2) || starts("\xFE\xFF", 2))) {
    bool big_endian = starts("\xFE\xFF", 2);
    // An odd count of bytes or a lone surrogate is not UTF-16 at all.
    if (bytes->size() % 2) {
      refused = big_endian ? L"UTF-16BE" : L"UTF-16LE";
    } else {
      std::wstring text = utf16_of(*bytes, big_endian);
      int length = static_cast<int>(text.size());
      int count = length
          ? WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr)
          : 0;
      if (length && count <= 0) {
        refused = big_endian ? L"UTF-16BE" : L"UTF-16LE";
      } else {
        SecureZeroMemory(bytes->data(), bytes->size());
        bytes->assign(static_cast<size_t>(count), '\0');
        if (count) WideCharToMultiByte(CP_UTF8, 0, text.data(), length, bytes->data(), count, nullptr, nullptr);
      }
      wipe_text(&text);
      if (!refused) return true;
    }
  }
  // Without a mark, a null among the first bytes is UTF-16 (or UTF-32): JSON text has none.
  if (!refused && bytes->size() >= 2 && (*bytes)[0] == '\0')
    refused = L"UTF-16BE";
  else if (!refused && bytes->size() >= 2 && (*bytes)[1] == '\0')
    refused = L"UTF-16LE";
  if (!refused) return true;
  write_message(stderr, MSG_DOCUMENT_ENCODING, source_label(source).c_str(), refused);
  return false;
}
