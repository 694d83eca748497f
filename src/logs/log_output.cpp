// The bytes of a service's output on kovi's standard output.
#include "catalogue.h"
#include "logs.h"

#include <cstring>

namespace {

// The 8-bit text decoded for a console: as UTF-8 when it is valid UTF-8, else in the ANSI code
// page, which is what an application writing 8-bit text without saying so most likely used.
std::wstring decoded(const unsigned char *data, size_t length) {
  const char *bytes = reinterpret_cast<const char *>(data);
  int count = static_cast<int>(length);
  UINT code_page = CP_UTF8;
  int wide = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, count, nullptr, 0);
  if (wide <= 0) {
    code_page = CP_ACP;
    wide = MultiByteToWideChar(CP_ACP, 0, bytes, count, nullptr, 0);
  }
  std::wstring text(wide > 0 ? static_cast<size_t>(wide) : 0, L'\0');
  if (wide > 0) MultiByteToWideChar(code_page, 0, bytes, count, text.data(), wide);
  return text;
}

}  // namespace

void write_log_bytes(const unsigned char *data, size_t length, bool utf16) {
  if (!length) return;
  if (utf16) {
    std::wstring text(length / 2, L'\0');
    std::memcpy(text.data(), data, text.size() * sizeof(wchar_t));
    // Every file of UTF-16 output starts with its own mark; the reader sees text.
    size_t start = !text.empty() && text[0] == 0xFEFF ? 1 : 0;
    write_stream(stdout, text.data() + start, text.size() - start);
    return;
  }
  // Redirected, the bytes go on as the application wrote them.
  if (!stream_is_console(stdout)) {
    write_stream_utf8(stdout, reinterpret_cast<const char *>(data), length);
    return;
  }
  std::wstring text = decoded(data, length);
  write_stream(stdout, text.data(), text.size());
}
