#include "owned.h"
#include "catalogue.h"

#include <cstdarg>
#include <cwchar>
#include <iterator>
#include <string>

// Where a stream's text goes. A console gets it wide, as the console shows every character;
// anything else (a file, a pipe, a device) gets UTF-8 without a byte-order mark, which is what a
// command prompt's `for /f`, `set /p`, findstr and batch files can read (they read UTF-16 without
// a mark as nothing). The text is written straight to the stream's handle, not through the C
// runtime, so that a failed write is seen with the system's own error.
namespace {

// The first failed write of each stream (standard output, standard error), 0 while none failed.
// After a failure nothing more is written to that stream: the rest would be lost as well, and a
// reader of a broken pipe gains nothing from more attempts.
volatile LONG stream_failure[2];

size_t stream_index(FILE *stream) { return stream == stderr ? 1 : 0; }
HANDLE stream_handle(FILE *stream) { return GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE); }

// WriteConsoleW refuses large requests on older systems: the text goes in pieces of this many
// characters, never splitting a surrogate pair.
constexpr size_t CONSOLE_PIECE = 8192;

DWORD write_console(HANDLE console, const wchar_t *text, size_t length) {
  while (length) {
    size_t piece = length < CONSOLE_PIECE ? length : CONSOLE_PIECE;
    if (piece < length && IS_HIGH_SURROGATE(text[piece - 1])) --piece;
    DWORD written = 0;
    if (!WriteConsoleW(console, text, static_cast<DWORD>(piece), &written, nullptr)) return GetLastError();
    if (!written) return ERROR_WRITE_FAULT;
    text += written;
    length -= written;
  }
  return 0;
}

DWORD write_bytes(HANDLE handle, const char *bytes, size_t count) {
  while (count) {
    DWORD piece = count < 0x10000000u ? static_cast<DWORD>(count) : 0x10000000u;
    DWORD written = 0;
    if (!WriteFile(handle, bytes, piece, &written, nullptr)) return GetLastError();
    // A write that takes nothing and reports no error would loop for ever.
    if (!written) return ERROR_WRITE_FAULT;
    bytes += written;
    count -= written;
  }
  return 0;
}

// Results: 0 written (or the stream has no handle at all), else the error of the failed write.
DWORD write_to(HANDLE handle, const wchar_t *text, size_t length) {
  DWORD mode = 0;
  if (GetConsoleMode(handle, &mode)) return write_console(handle, text, length);
  if (!length) return 0;
  int count = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (count <= 0) return GetLastError();
  heap_ptr<char> bytes(static_cast<char *>(heap_alloc_zero(static_cast<size_t>(count))));
  if (!bytes) return ERROR_NOT_ENOUGH_MEMORY;
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), bytes.get(), count, nullptr, nullptr);
  return write_bytes(handle, bytes.get(), static_cast<size_t>(count));
}

}  // namespace

bool stream_is_console(FILE *stream) {
  DWORD mode = 0;
  HANDLE handle = stream_handle(stream);
  return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

DWORD stream_write_error(FILE *stream) { return static_cast<DWORD>(stream_failure[stream_index(stream)]); }

void write_stream(FILE *stream, const wchar_t *text, size_t length) {
  volatile LONG *failure = &stream_failure[stream_index(stream)];
  if (*failure) return;
  // A stream that was closed, or never given, takes no writes either: what should have been
  // written is lost all the same.
  HANDLE handle = stream_handle(stream);
  DWORD error = !handle || handle == INVALID_HANDLE_VALUE ? ERROR_INVALID_HANDLE : write_to(handle, text, length);
  if (error) InterlockedCompareExchange(failure, static_cast<LONG>(error), 0);
}

void write_stream_utf8(FILE *stream, const char *bytes, size_t count) {
  volatile LONG *failure = &stream_failure[stream_index(stream)];
  if (*failure || !count) return;
  HANDLE handle = stream_handle(stream);
  DWORD error = 0, mode = 0;
  if (!handle || handle == INVALID_HANDLE_VALUE) {
    error = ERROR_INVALID_HANDLE;
  } else if (!GetConsoleMode(handle, &mode)) {
    error = write_bytes(handle, bytes, count);
  } else {
    int length = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(count), nullptr, 0);
    heap_ptr<wchar_t> text(
        static_cast<wchar_t *>(heap_alloc_zero((length > 0 ? static_cast<size_t>(length) : 1) * sizeof(wchar_t))));
    if (length <= 0 || !text) {
      error = length <= 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY;
    } else {
      MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(count), text.get(), length);
      error = write_console(handle, text.get(), static_cast<size_t>(length));
    }
  }
  if (error) InterlockedCompareExchange(failure, static_cast<LONG>(error), 0);
}

namespace {

// Set once by the verb before it writes anything; read by every writer of text for people.
message_routing routing = message_routing::standard;

// A text for people as one JSON line, {"<level>":"<text>"}, without the line ends it closes with.
void write_json_message(const wchar_t *level, const wchar_t *text) {
  size_t length = wcslen(text);
  while (length && (text[length - 1] == L'\r' || text[length - 1] == L'\n')) --length;
  std::wstring line = L"{\"";
  line += level;
  line += L"\":\"";
  for (size_t i = 0; i < length; ++i) {
    wchar_t c = text[i];
    if (c == L'"' || c == L'\\') {
      line += L'\\';
      line += c;
    } else if (c == L'\n') {
      line += L"\\n";
    } else if (c == L'\r') {
      line += L"\\r";
    } else if (c == L'\t') {
      line += L"\\t";
    } else if (c < 0x20) {
      wchar_t escaped[8];
      _snwprintf(escaped, std::size(escaped), L"\\u%04x", static_cast<unsigned>(c));
      escaped[std::size(escaped) - 1] = L'\0';
      line += escaped;
    } else {
      line += c;
    }
  }
  line += L"\"}\n";
  write_stream(stderr, line.data(), line.size());
}

// Every line end, a stored CR LF or a bare line feed, is written as CR LF.
void write_lines(FILE *stream, const wchar_t *text) {
  size_t length = wcslen(text);
  heap_ptr<wchar_t> lines(static_cast<wchar_t *>(heap_alloc_zero((2 * length + 1) * sizeof(wchar_t))));
  if (!lines) {
    InterlockedCompareExchange(&stream_failure[stream_index(stream)], ERROR_NOT_ENOUGH_MEMORY, 0);
    return;
  }
  wchar_t *at = lines.get();
  for (const wchar_t *p = text; *p; ++p) {
    if (p[0] == L'\r' && p[1] == L'\n') continue;
    if (*p == L'\n') *at++ = L'\r';
    *at++ = *p;
  }
  write_stream(stream, lines.get(), static_cast<size_t>(at - lines.get()));
}

}  // namespace

void route_messages(message_routing how) { routing = how; }

void write_text(FILE *stream, const wchar_t *text) {
  if (routing == message_routing::standard) return write_lines(stream, text);
  // What would have confirmed a step on standard output is a notice beside the results now.
  bool notice = stream != stderr;
  if (routing == message_routing::engine) return write_json_message(notice ? L"info" : L"error", text);
  write_lines(stderr, text);
}

namespace {
thread_local message_collector *collector = nullptr;
}  // namespace

void collect_messages(message_collector *into) { collector = into; }

static void print_with(FILE *stream, DWORD message_id, const wchar_t *format, va_list inserts) {
  va_list measure;
  va_copy(measure, inserts);
  int length = _vscwprintf(format, measure);
  va_end(measure);
  if (length < 0) return;
  size_t capacity = static_cast<size_t>(length) + 1;
  heap_ptr<wchar_t> formatted(static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t))));
  if (!formatted) return;
  _vsnwprintf(formatted.get(), capacity - 1, format, inserts);
  write_text(stream, formatted.get());
  if (collector) collector->messages.push_back({stream == stderr, message_id, formatted.get()});
}

void print_formatted(FILE *stream, const wchar_t *format, ...) {
  va_list inserts;
  va_start(inserts, format);
  print_with(stream, 0, format, inserts);
  va_end(inserts);
}

void write_message(FILE *stream, DWORD message_id, ...) {
  message_text text = load_message_text(message_id);
  if (!text) return;
  va_list inserts;
  va_start(inserts, message_id);
  print_with(stream, message_id, text.get(), inserts);
  va_end(inserts);
}
