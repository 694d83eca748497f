// The times `kovi logs` compares: --since, the stamps of the lines, the stamps of the copies.
#include "base.h"
#include "logs.h"

#include <cwchar>

namespace {

constexpr log_instant MS_PER_SECOND = 1000;
constexpr log_instant MS_PER_MINUTE = 60 * MS_PER_SECOND;

// A FILETIME counts 100-nanosecond ticks in two 32-bit halves. Dividing by 10000 gives whole
// milliseconds, and what is left below one millisecond is dropped.
log_instant instant_of(const FILETIME &time) {
  return ((static_cast<log_instant>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000;
}

// Reads exactly `digits` decimal digits.
bool read_digits(const wchar_t *&text, int digits, unsigned *value) {
  unsigned result = 0;
  for (int i = 0; i < digits; ++i, ++text) {
    // The terminating null is no digit either, so a text that is too short ends here and is not
    // read past its end. `text` has then already moved over the digits before it; the callers give
    // up on false and do not try another form from there.
    if (*text < L'0' || *text > L'9') return false;
    result = result * 10 + static_cast<unsigned>(*text - L'0');
  }
  *value = result;
  return true;
}

bool read_char(const wchar_t *&text, wchar_t expected) {
  if (*text != expected) return false;
  ++text;
  return true;
}

// The calendar fields, checked by the system: 30 February or hour 25 is no time.
bool instant_of_fields(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                       unsigned millisecond, SYSTEMTIME *fields, log_instant *at) {
  *fields = {};
  // The narrowing loses nothing: the callers read at most four digits for a field.
  fields->wYear = static_cast<WORD>(year);
  fields->wMonth = static_cast<WORD>(month);
  fields->wDay = static_cast<WORD>(day);
  fields->wHour = static_cast<WORD>(hour);
  fields->wMinute = static_cast<WORD>(minute);
  fields->wSecond = static_cast<WORD>(second);
  fields->wMilliseconds = static_cast<WORD>(millisecond);
  FILETIME time = {};
  if (!is_calendar_time(*fields) || !SystemTimeToFileTime(fields, &time)) return false;
  *at = instant_of(time);
  return true;
}

// "-<number><unit>" with the units s, m, h and d.
bool parse_relative(const wchar_t *text, log_instant now, log_instant *since) {
  if (!read_char(text, L'-') || !*text) return false;
  log_instant amount = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    amount = amount * 10 + static_cast<log_instant>(*text - L'0');
    // Checked at each digit, so the next multiplication can't overflow. Even the largest amount in
    // days, 100000000 * 86400000 ms = 8.64e15, fits in 64 bits.
    if (amount > 100000000) return false;
  }
  log_instant unit = 0;
  switch (*text) {
    case L's': unit = MS_PER_SECOND; break;
    case L'm': unit = MS_PER_MINUTE; break;
    case L'h': unit = 60 * MS_PER_MINUTE; break;
    case L'd': unit = 24 * 60 * MS_PER_MINUTE; break;
    default: return false;
  }
  // The unit must be the last character: "-15m" passes, "-15min" does not.
  if (text[1]) return false;
  // "-2h" gives 2 * 3600000 = 7200000 ms. The type is unsigned, so a span that reaches back before
  // 1601 gives 0 instead of wrapping round to a far future instant.
  log_instant span = amount * unit;
  *since = span > now ? 0 : now - span;
  return true;
}

// "+hh:mm", "+hhmm", "+hh" or the same with "-": minutes east of UTC.
bool read_offset(const wchar_t *&text, int *minutes) {
  int sign = *text == L'+' ? 1 : *text == L'-' ? -1 : 0;
  if (!sign) return false;
  ++text;
  unsigned hours = 0, mins = 0;
  if (!read_digits(text, 2, &hours)) return false;
  if (*text == L':') ++text;
  // "+hh" ends here and keeps 0 minutes. "+05:30" goes on and gives 5 * 60 + 30 = 330, "-05:30"
  // gives -330.
  if (*text && !read_digits(text, 2, &mins)) return false;
  if (hours > 23 || mins > 59) return false;
  *minutes = sign * static_cast<int>(hours * 60 + mins);
  return true;
}

}  // namespace

log_instant log_now() {
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  return instant_of(now);
}

bool parse_since(const wchar_t *text, log_instant now, log_instant *since) {
  if (!text || !*text) return false;
  // A date starts with a digit, so a leading minus can only mean a relative time.
  if (*text == L'-') return parse_relative(text, now, since);
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  if (!read_digits(text, 4, &year) || !read_char(text, L'-') || !read_digits(text, 2, &month) ||
      !read_char(text, L'-') || !read_digits(text, 2, &day))
    return false;
  if (*text == L'T' || *text == L't' || *text == L' ') {
    ++text;
    if (!read_digits(text, 2, &hour) || !read_char(text, L':') || !read_digits(text, 2, &minute)) return false;
    if (*text == L':') {
      ++text;
      if (!read_digits(text, 2, &second)) return false;
      if (*text == L'.' || *text == L',') {
        ++text;
        // Milliseconds: the first three digits count, the rest are read over.
        unsigned scale = 100;
        if (*text < L'0' || *text > L'9') return false;
        // The scale runs 100, 10, 1 and then 0: ".5" is 500 ms, and in ".2506" the 6 is multiplied
        // by 0.
        for (; *text >= L'0' && *text <= L'9'; ++text, scale /= 10)
          millisecond += static_cast<unsigned>(*text - L'0') * scale;
      }
    }
  }
  bool zoned = false;
  int offset = 0;
  if (*text == L'Z' || *text == L'z') {
    ++text;
    zoned = true;
  } else if (*text == L'+' || *text == L'-') {
    if (!read_offset(text, &offset)) return false;
    zoned = true;
  }
  // Anything left over makes the whole text invalid.
  if (*text) return false;
  SYSTEMTIME fields = {};
  log_instant at = 0;
  // The fields are checked here for both cases, but `at` takes them as UTC, so it is used only
  // when a zone was given.
  if (!instant_of_fields(year, month, day, hour, minute, second, millisecond, &fields, &at)) return false;
  if (zoned) {
    // East of UTC the local clock is ahead, so its offset is taken off: 14:30+01:00 is 13:30 UTC.
    // The sign is handled apart because instants are unsigned.
    log_instant shift = static_cast<log_instant>(offset < 0 ? -offset : offset) * MS_PER_MINUTE;
    *since = offset < 0 ? at + shift : at - shift;
    return true;
  }
  // A time without a zone is the local time of this machine, with the rules in force on that day.
  SYSTEMTIME utc = {};
  FILETIME time = {};
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &fields, &utc) || !SystemTimeToFileTime(&utc, &time)) return false;
  *since = instant_of(time);
  return true;
}

bool parse_line_stamp(const unsigned char *bytes, size_t length, bool utf16, log_instant *at) {
  // "YYYY-MM-DDThh:mm:ss.mmm" and "Z" or "+hh:mm", then a blank.
  wchar_t text[32] = {};
  size_t units = utf16 ? length / 2 : length;
  size_t i = 0;
  // One element stays free, so `text` keeps its terminating null from the initialisation. The
  // longest stamp, with "+hh:mm", has 29 characters and fits.
  for (; i < units && i + 1 < std::size(text); ++i) {
    unsigned unit = utf16 ? bytes[2 * i] | static_cast<unsigned>(bytes[2 * i + 1]) << 8 : bytes[i];
    if (unit == L' ' || unit > 0x7F) break;
    text[i] = static_cast<wchar_t>(unit);
  }
  // The copy must have stopped at a blank, not at the end of the data, a non-ASCII unit or a full
  // buffer. The bound is tested first, as there is no unit to read at `units`.
  if (i >= units || (utf16 ? bytes[2 * i] | bytes[2 * i + 1] << 8 : bytes[i]) != L' ') return false;
  const wchar_t *p = text;
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  if (!read_digits(p, 4, &year) || !read_char(p, L'-') || !read_digits(p, 2, &month) || !read_char(p, L'-') ||
      !read_digits(p, 2, &day) || !read_char(p, L'T') || !read_digits(p, 2, &hour) || !read_char(p, L':') ||
      !read_digits(p, 2, &minute) || !read_char(p, L':') || !read_digits(p, 2, &second) || !read_char(p, L'.') ||
      !read_digits(p, 3, &millisecond))
    return false;
  int offset = 0;
  if (!read_char(p, L'Z') && !read_offset(p, &offset)) return false;
  // The blank was not copied, so a whole stamp ends exactly at the null.
  if (*p) return false;
  SYSTEMTIME fields = {};
  log_instant local = 0;
  if (!instant_of_fields(year, month, day, hour, minute, second, millisecond, &fields, &local)) return false;
  log_instant shift = static_cast<log_instant>(offset < 0 ? -offset : offset) * MS_PER_MINUTE;
  *at = offset < 0 ? local + shift : local - shift;
  return true;
}
