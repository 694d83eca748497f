#include "owned.h"
#include "catalogue.h"

#include <cstdarg>
#include <cwchar>

// The streams are in wide text mode, which turns every line feed into CR LF. The stored texts
// already end their lines with CR LF, so each CR LF pair is written as a bare line feed: the
// output then has single CR LF line ends instead of CR CR LF. The text is changed in place.
void write_text(FILE *stream, wchar_t *text) {
  wchar_t *out = text;
  for (const wchar_t *p = text; *p; ++p) {
    if (p[0] == L'\r' && p[1] == L'\n') continue;
    *out++ = *p;
  }
  *out = L'\0';
  fputws(text, stream);
  fflush(stream);
}

static void print_with(FILE *stream, const wchar_t *format, va_list inserts) {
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
}

void print_formatted(FILE *stream, const wchar_t *format, ...) {
  va_list inserts;
  va_start(inserts, format);
  print_with(stream, format, inserts);
  va_end(inserts);
}

void write_message(FILE *stream, DWORD message_id, ...) {
  message_text text = load_message_text(message_id);
  if (!text) return;
  va_list inserts;
  va_start(inserts, message_id);
  print_with(stream, text.get(), inserts);
  va_end(inserts);
}
