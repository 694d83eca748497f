#include "entry/handles.h"
#include "messages/catalogue.h"
#include "scm/scm.h"

#include <cstdarg>
#include <cwchar>

bool copy_text(wchar_t *buffer, size_t capacity, const wchar_t *text) {
  if (!buffer || !capacity) return false;
  if (!text) text = L"";
  size_t length = wcsnlen(text, capacity);
  bool whole = length < capacity;
  if (!whole) length = capacity - 1;
  // The source may be the buffer itself, or overlap it.
  wmemmove(buffer, text, length);
  buffer[length] = L'\0';
  return whole;
}

// System error texts end with CR LF; write_text turns each such pair into the single line end
// that a wide text-mode stream expands again, so no line ends up with CR CR LF.
void print_formatted(FILE *stream, const wchar_t *format, ...) {
  va_list inserts;
  va_start(inserts, format);
  va_list measure;
  va_copy(measure, inserts);
  int length = _vscwprintf(format, measure);
  va_end(measure);
  if (length >= 0) {
    size_t capacity = static_cast<size_t>(length) + 1;
    heap_ptr<wchar_t> text(static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t))));
    if (text) {
      _vsnwprintf(text.get(), capacity - 1, format, inserts);
      write_text(stream, text.get());
    }
  }
  va_end(inserts);
}
