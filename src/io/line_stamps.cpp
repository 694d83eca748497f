// Time stamps in front of the lines of an application's output, put in by the logging thread as
// the output passes from the pipe to the file.
#include "base.h"
#include "redirection.h"

#include <cstring>

namespace {

using precise_time_fn = VOID(WINAPI *)(LPFILETIME);

// Windows 8 and later keep the time to the microsecond; before them the clock moves in steps of
// up to 16 ms, which the milliseconds of a stamp would show.
precise_time_fn precise_time() {
  static const precise_time_fn function =
      system_function_as<precise_time_fn>(L"kernel32.dll", "GetSystemTimePreciseAsFileTime");
  return function;
}

constexpr uint64_t TICKS_PER_SECOND = 10000000;
constexpr uint64_t TICKS_PER_MINUTE = 60 * TICKS_PER_SECOND;

uint64_t ticks_of(const FILETIME &time) {
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Writes `digits` decimal digits of `value`, zero-padded.
char *put_digits(char *out, unsigned value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + digits;
}

// Copies the stamp into the output in the output's encoding.
size_t put_stamp(const line_stamper *stamper, unsigned char *out) {
  if (!stamper->utf16) {
    std::memcpy(out, stamper->text, stamper->text_length);
    return stamper->text_length;
  }
  for (size_t i = 0; i < stamper->text_length; ++i) {
    out[2 * i] = static_cast<unsigned char>(stamper->text[i]);
    out[2 * i + 1] = 0;
  }
  return 2 * stamper->text_length;
}

// Results: the length of the byte-order mark the data starts with in the stamper's encoding, 0
// when it has none.
size_t leading_mark(const line_stamper *stamper, const unsigned char *data, size_t length) {
  static constexpr unsigned char UTF16_MARK[] = {0xFF, 0xFE}, UTF8_MARK[] = {0xEF, 0xBB, 0xBF};
  const unsigned char *mark = stamper->utf16 ? UTF16_MARK : UTF8_MARK;
  size_t mark_length = stamper->utf16 ? sizeof UTF16_MARK : sizeof UTF8_MARK;
  return length >= mark_length && std::memcmp(data, mark, mark_length) == 0 ? mark_length : 0;
}

// Results: the number of bytes up to and including the first line feed, or `length` when there
// is none. In UTF-16 only a whole code unit 000A counts, and `length` is even.
size_t line_part(const line_stamper *stamper, const unsigned char *data, size_t length) {
  if (!stamper->utf16) {
    const void *line_feed = std::memchr(data, '\n', length);
    return line_feed ? static_cast<size_t>(static_cast<const unsigned char *>(line_feed) - data) + 1 : length;
  }
  for (size_t i = 0; i + 1 < length; i += 2)
    if (data[i] == '\n' && data[i + 1] == 0) return i + 2;
  return length;
}

// Whether the code unit at `at` is the character `c`.
bool is_unit(const line_stamper *stamper, const unsigned char *at, char c) {
  return at[0] == static_cast<unsigned char>(c) && (!stamper->utf16 || at[1] == 0);
}

}  // namespace

size_t format_line_stamp(const SYSTEMTIME &time, int offset_minutes, bool utc, char *text) {
  char *out = text;
  out = put_digits(out, time.wYear, 4);
  *out++ = '-';
  out = put_digits(out, time.wMonth, 2);
  *out++ = '-';
  out = put_digits(out, time.wDay, 2);
  *out++ = 'T';
  out = put_digits(out, time.wHour, 2);
  *out++ = ':';
  out = put_digits(out, time.wMinute, 2);
  *out++ = ':';
  out = put_digits(out, time.wSecond, 2);
  *out++ = '.';
  out = put_digits(out, time.wMilliseconds, 3);
  if (utc) {
    *out++ = 'Z';
  } else {
    *out++ = offset_minutes < 0 ? '-' : '+';
    unsigned minutes = static_cast<unsigned>(offset_minutes < 0 ? -offset_minutes : offset_minutes);
    out = put_digits(out, minutes / 60, 2);
    *out++ = ':';
    out = put_digits(out, minutes % 60, 2);
  }
  *out++ = ' ';
  return static_cast<size_t>(out - text);
}

void line_stamper_start(line_stamper *stamper, DWORD mode, bool utf16) {
  *stamper = {};
  stamper->utc = mode == TIMESTAMP_LINES_UTC;
  stamper->utf16 = utf16;
  stamper->at_line_start = true;
  stamper->second = UINT64_MAX;
}

void line_stamper_clock(line_stamper *stamper, const FILETIME *now) {
  FILETIME time = {};
  if (now) {
    time = *now;
  } else if (precise_time_fn precise = precise_time()) {
    precise(&time);
  } else {
    GetSystemTimeAsFileTime(&time);
  }
  uint64_t ticks = ticks_of(time);
  uint64_t millisecond = ticks / 10000;
  if (millisecond == stamper->millisecond && stamper->text_length) return;
  stamper->millisecond = millisecond;
  // The calendar and the zone's offset change at most once a second: the whole text is made
  // again only then, and only the milliseconds in between.
  uint64_t second = ticks / TICKS_PER_SECOND;
  if (second != stamper->second || !stamper->text_length) {
    stamper->second = second;
    FILETIME shown = time;
    int offset = 0;
    FILETIME local = {};
    if (!stamper->utc && FileTimeToLocalFileTime(&time, &local)) {
      shown = local;
      // Local time is UTC moved by whole minutes.
      int64_t difference = static_cast<int64_t>(ticks_of(local)) - static_cast<int64_t>(ticks);
      offset = static_cast<int>(difference / static_cast<int64_t>(TICKS_PER_MINUTE));
    }
    SYSTEMTIME calendar = {};
    FileTimeToSystemTime(&shown, &calendar);
    stamper->text_length = format_line_stamp(calendar, offset, stamper->utc, stamper->text);
  }
  // "YYYY-MM-DDThh:mm:ss." comes before the milliseconds.
  put_digits(stamper->text + 20, static_cast<unsigned>(millisecond % 1000), 3);
}

size_t stamp_lines(line_stamper *stamper, const unsigned char *data, size_t length, unsigned char *out, size_t capacity,
                   size_t *consumed) {
  *consumed = 0;
  // A UTF-16 code unit split between two reads waits for its second byte.
  if (stamper->utf16) length &= ~static_cast<size_t>(1);
  size_t produced = 0;
  if (!stamper->started && length) {
    // A byte-order mark that the application puts at the start of its output comes before the
    // first line's stamp, where a reader of the file looks for it.
    size_t mark = leading_mark(stamper, data, length);
    std::memcpy(out, data, mark);
    produced = *consumed = mark;
    stamper->started = true;
  }
  size_t stamp_size = stamper->utf16 ? 2 * stamper->text_length : stamper->text_length;
  while (*consumed < length) {
    if (stamper->at_line_start) {
      // The stamp and at least one unit of its line, or the output is handed on first.
      if (produced + stamp_size + 2 > capacity) break;
      produced += put_stamp(stamper, out + produced);
      stamper->at_line_start = false;
    }
    size_t room = capacity - produced;
    if (!room) break;
    // Only as far as the room goes: a long line is looked through once.
    size_t span = length - *consumed;
    if (span > room) span = stamper->utf16 ? room & ~static_cast<size_t>(1) : room;
    if (!span) break;
    size_t part = line_part(stamper, data + *consumed, span);
    std::memcpy(out + produced, data + *consumed, part);
    produced += part;
    *consumed += part;
    // A line ends with its line feed; the next one is stamped when its first byte arrives.
    size_t unit = stamper->utf16 ? 2 : 1;
    const unsigned char *last = data + *consumed - unit;
    if (is_unit(stamper, last, '\n')) {
      stamper->at_line_start = true;
      bool carriage_return = part >= 2 * unit ? is_unit(stamper, last - unit, '\r') : stamper->after_carriage_return;
      stamper->bare_line_feed = !carriage_return;
    }
    stamper->after_carriage_return = is_unit(stamper, last, '\r');
  }
  return produced;
}

size_t line_stamper_finish(line_stamper *stamper, unsigned char *out) {
  if (!stamper->started || stamper->at_line_start) return 0;
  size_t length = 0;
  // A line whose carriage return has been written already needs only its line feed.
  for (char c : {'\r', '\n'}) {
    if (c == '\r' && (stamper->bare_line_feed || stamper->after_carriage_return)) continue;
    out[length++] = static_cast<unsigned char>(c);
    if (stamper->utf16) out[length++] = 0;
  }
  stamper->at_line_start = true;
  stamper->after_carriage_return = false;
  return length;
}
