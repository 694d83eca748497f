#include "base.h"
#include "owned.h"

#include <cerrno>
#include <cstdarg>
#include <cwctype>
#include <cwchar>

// Only A-Z fold: a locale-aware comparison would make verbs and setting names depend on the
// user's language, and accented letters must match exactly.
bool names_equal(const wchar_t *a, const wchar_t *b) {
  if (!a || !b) return a == b;
  for (; *a && *b; ++a, ++b) {
    if (fold_ascii(*a) != fold_ascii(*b)) return false;
  }
  return *a == *b;
}

bool names_equal_span(const wchar_t *text, size_t length, const wchar_t *word) {
  if (wcslen(word) != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (fold_ascii(text[i]) != fold_ascii(word[i])) return false;
  }
  return true;
}

// wcstoul alone would take "-5" as 4294967291, skip leading blanks and saturate a number that is
// too big: a setting typed as any of these is refused instead of stored as something else.
// Written out rather than wcstoul's: its automatic base reads a leading 0 as octal, and with
// base 16 it takes blanks, a sign and a second "0x" after the first.
number_parse parse_unsigned(const wchar_t *text, unsigned long *value) {
  if (!text || !*text) return number_parse::no_text;
  unsigned base = 10;
  const wchar_t *digits = text;
  if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    digits = text + 2;
  }
  unsigned long long number = 0;
  const wchar_t *c = digits;
  for (; *c; ++c) {
    unsigned digit = 0;
    if (*c >= L'0' && *c <= L'9')
      digit = static_cast<unsigned>(*c - L'0');
    else if (base == 16 && *c >= L'a' && *c <= L'f')
      digit = static_cast<unsigned>(*c - L'a' + 10);
    else if (base == 16 && *c >= L'A' && *c <= L'F')
      digit = static_cast<unsigned>(*c - L'A' + 10);
    else
      break;
    number = number * base + digit;
    if (number > 0xFFFFFFFFULL) return number_parse::too_big;
  }
  if (c == digits) return number_parse::not_a_number;
  *value = static_cast<unsigned long>(number);
  return *c ? number_parse::not_a_number : number_parse::parsed;
}

wchar_t *heap_copy_text(const wchar_t *text) {
  size_t length = wcslen(text);
  auto *copy = static_cast<wchar_t *>(heap_alloc_zero((length + 1) * sizeof(wchar_t)));
  if (copy) wmemcpy(copy, text, length);
  return copy;
}

void unquote_text(wchar_t *text) {
  size_t length = wcslen(text);
  if (length < 2 || text[0] != L'"' || text[length - 1] != L'"') return;
  wmemmove(text, text + 1, length - 2);
  text[length - 2] = L'\0';
}

// A separator at position 0 is not looked at, so "/app" and "\app" leave nothing.
void cut_to_directory(wchar_t *path) {
  size_t length = wcslen(path);
  for (size_t p = length; p-- > 1;) {
    if (path[p] != L'\\' && path[p] != L'/') continue;
    if (path[p - 1] == L':')
      path[p + 1] = L'\0';
    else
      path[p] = L'\0';
    return;
  }
  path[0] = L'\0';
}

const wchar_t *file_name_of(const wchar_t *path) {
  const wchar_t *name = path;
  for (const wchar_t *p = path; *p; ++p)
    if (*p == L'\\' || *p == L'/') name = p + 1;
  return name;
}

// Written out rather than taken from shlwapi, which would bring user32 into every process.
const wchar_t *file_extension(const wchar_t *path) {
  const wchar_t *dot = nullptr;
  for (; *path; ++path) {
    if (*path == L'\\' || *path == L' ')
      dot = nullptr;
    else if (*path == L'.')
      dot = path;
  }
  return dot ? dot : path;
}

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

format_result format_text(wchar_t *buffer, size_t capacity, const wchar_t *format, ...) {
  if (!buffer || !capacity) return format_result::too_long;
  va_list inserts;
  va_start(inserts, format);
  // _vsnwprintf gives -1 when the text and its terminator do not fit in capacity - 1 characters.
  int written = _vsnwprintf(buffer, capacity - 1, format, inserts);
  va_end(inserts);
  buffer[capacity - 1] = L'\0';
  return written < 0 ? format_result::too_long : format_result::formatted;
}

size_t list_length(const wchar_t *list) {
  if (!list) return 0;
  const wchar_t *entry = list;
  while (*entry) entry = next_list_entry(entry);
  return static_cast<size_t>(entry - list) + 1;
}

bool is_calendar_time(const SYSTEMTIME &time) {
  bool leap = time.wYear % 4 == 0 && (time.wYear % 100 != 0 || time.wYear % 400 == 0);
  static constexpr WORD month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return time.wYear >= 1601 && time.wMonth >= 1 && time.wMonth <= 12 && time.wDay >= 1 &&
      time.wDay <= month_days[time.wMonth - 1] + (time.wMonth == 2 && leap ? 1 : 0) && time.wHour <= 23 &&
      time.wMinute <= 59 && time.wSecond <= 59 && time.wMilliseconds <= 999;
}
