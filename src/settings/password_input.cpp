#include "settings.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>
#include <vector>

namespace {

// Longer than any password an account takes; a longer line is refused rather than cut.
constexpr size_t PASSWORD_INPUT_CAPACITY = 1024;

// Zeros every byte of a buffer that held a secret, whatever happens to it afterwards.
template <typename T>
struct wiped_buffer {
  std::vector<T> data;
  explicit wiped_buffer(size_t size) : data(size, T{}) {}
  ~wiped_buffer() { SecureZeroMemory(data.data(), data.size() * sizeof(T)); }
};

// A new heap text of the first `length` characters, or null when out of memory (reported).
wchar_t *heap_secret(const wchar_t *text, size_t length) {
  auto *copy = static_cast<wchar_t *>(heap_alloc_zero((length + 1) * sizeof(wchar_t)));
  if (!copy) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"password", L"read_password_input()");
    return nullptr;
  }
  if (length) wmemcpy(copy, text, length);
  return copy;
}

// One line typed at the console without echo, its line break left out.
password_read read_console_line(HANDLE input, DWORD mode, DWORD prompt, const wchar_t *account,
                                wiped_buffer<wchar_t> *line, size_t *length) {
  write_message(stderr, prompt, account);
  // The typed characters are not shown; the line is still edited and ended as usual.
  SetConsoleMode(input, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  DWORD read = 0;
  BOOL done = ReadConsoleW(input, line->data.data(), static_cast<DWORD>(line->data.size()), &read, nullptr);
  DWORD error = GetLastError();
  SetConsoleMode(input, mode);
  print_formatted(stderr, L"\n");
  if (!done) {
    write_message(stderr, MSG_PASSWORD_INPUT_UNREADABLE, error_text(error));
    return password_read::unreadable;
  }
  size_t end = read;
  while (end && (line->data[end - 1] == L'\n' || line->data[end - 1] == L'\r')) --end;
  // A line that filled the buffer had no end: the rest would be read as the next answer.
  if (read >= line->data.size() && end == read) {
    write_message(stderr, MSG_PASSWORD_INPUT_TOO_LONG, static_cast<int>(PASSWORD_INPUT_CAPACITY));
    return password_read::too_long;
  }
  *length = end;
  return password_read::read;
}

password_read read_from_console(HANDLE input, DWORD mode, const wchar_t *account, wchar_t **password) {
  wiped_buffer<wchar_t> first(PASSWORD_INPUT_CAPACITY + 2), second(PASSWORD_INPUT_CAPACITY + 2);
  size_t first_length = 0, second_length = 0;
  password_read read = read_console_line(input, mode, MSG_PASSWORD_PROMPT, account, &first, &first_length);
  if (read != password_read::read) return read;
  if (!first_length) {
    write_message(stderr, MSG_PASSWORD_INPUT_EMPTY);
    return password_read::empty;
  }
  read = read_console_line(input, mode, MSG_PASSWORD_CONFIRM_PROMPT, account, &second, &second_length);
  if (read != password_read::read) return read;
  if (first_length != second_length || wmemcmp(first.data.data(), second.data.data(), first_length)) {
    write_message(stderr, MSG_PASSWORD_INPUT_MISMATCH);
    return password_read::mismatch;
  }
  *password = heap_secret(first.data.data(), first_length);
  return *password ? password_read::read : password_read::out_of_memory;
}

// One line of UTF-8 from a file or pipe: read a byte at a time, so that nothing after the line
// is taken from the input.
password_read read_from_stream(HANDLE input, wchar_t **password) {
  wiped_buffer<char> bytes(PASSWORD_INPUT_CAPACITY * 3 + 1);
  size_t count = 0;
  for (;;) {
    char byte = 0;
    DWORD read = 0;
    if (!ReadFile(input, &byte, 1, &read, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;
      write_message(stderr, MSG_PASSWORD_INPUT_UNREADABLE, error_text(error));
      return password_read::unreadable;
    }
    if (!read || byte == '\n') break;
    if (count == bytes.data.size()) {
      write_message(stderr, MSG_PASSWORD_INPUT_TOO_LONG, static_cast<int>(PASSWORD_INPUT_CAPACITY));
      return password_read::too_long;
    }
    bytes.data[count++] = byte;
  }
  if (count && bytes.data[count - 1] == '\r') --count;
  size_t start = count >= 3 && memcmp(bytes.data.data(), "\xEF\xBB\xBF", 3) == 0 ? 3 : 0;
  if (count == start) {
    write_message(stderr, MSG_PASSWORD_INPUT_EMPTY);
    return password_read::empty;
  }
  // UTF-8 never takes fewer bytes than UTF-16 takes characters.
  wiped_buffer<wchar_t> text(count);
  int length =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data.data() + start, static_cast<int>(count - start),
                          text.data.data(), static_cast<int>(text.data.size()));
  if (length <= 0) {
    write_message(stderr, MSG_PASSWORD_INPUT_UNREADABLE, error_text(GetLastError()));
    return password_read::unreadable;
  }
  if (static_cast<size_t>(length) > PASSWORD_INPUT_CAPACITY) {
    write_message(stderr, MSG_PASSWORD_INPUT_TOO_LONG, static_cast<int>(PASSWORD_INPUT_CAPACITY));
    return password_read::too_long;
  }
  *password = heap_secret(text.data.data(), static_cast<size_t>(length));
  return *password ? password_read::read : password_read::out_of_memory;
}

}  // namespace

password_read read_password_input(const wchar_t *account, wchar_t **password) {
  *password = nullptr;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (!input || input == INVALID_HANDLE_VALUE) {
    write_message(stderr, MSG_PASSWORD_INPUT_UNREADABLE, error_text(ERROR_INVALID_HANDLE));
    return password_read::unreadable;
  }
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) return read_from_console(input, mode, account, password);
  return read_from_stream(input, password);
}
