#include "entry/handles.h"
#include "messages/catalogue.h"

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

void write_message(FILE *stream, DWORD message_id, ...) {
  message_text text = load_message_text(message_id);
  if (!text) return;
  va_list inserts;
  va_start(inserts, message_id);
  va_list measure;
  va_copy(measure, inserts);
  int length = _vscwprintf(text.get(), measure);
  va_end(measure);
  if (length >= 0) {
    heap_ptr<wchar_t> formatted(static_cast<wchar_t *>(heap_alloc_zero((static_cast<size_t>(length) + 1) * sizeof(wchar_t))));
    if (formatted) {
      _vsnwprintf(formatted.get(), static_cast<size_t>(length), text.get(), inserts);
      write_text(stream, formatted.get());
    }
  }
  va_end(inserts);
}
