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
