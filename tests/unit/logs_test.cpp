// The pure parts of kovi logs: the --since forms, the stamps of lines and copies, and where the
// last lines of a stream's bytes begin.
#include <gtest/gtest.h>

#include <string>

#include "logs.h"
#include "redirection.h"

namespace {

// Milliseconds since 1601 of a UTC time.
log_instant utc(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0, WORD ms = 0) {
  SYSTEMTIME fields = {};
  fields.wYear = year;
  fields.wMonth = month;
  fields.wDay = day;
  fields.wHour = hour;
  fields.wMinute = minute;
  fields.wSecond = second;
  fields.wMilliseconds = ms;
  FILETIME time = {};
  SystemTimeToFileTime(&fields, &time);
  return ((static_cast<log_instant>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000;
}

// The local time `fields` names, as the system converts it.
log_instant local(WORD year, WORD month, WORD day, WORD hour, WORD minute) {
  SYSTEMTIME fields = {}, converted = {};
  fields.wYear = year;
  fields.wMonth = month;
  fields.wDay = day;
  fields.wHour = hour;
  fields.wMinute = minute;
  TzSpecificLocalTimeToSystemTime(nullptr, &fields, &converted);
  return utc(converted.wYear, converted.wMonth, converted.wDay, converted.wHour, converted.wMinute);
}

std::string utf16le(const std::string &ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

}  // namespace

TEST(logs_since, reads_spans_before_now_and_iso_times) {
  const log_instant now = utc(2027, 1, 5, 12);
  struct row {
    const wchar_t *text;
    log_instant expected;
  } rows[] = {
      {L"-30s", now - 30 * 1000},
      {L"-15m", now - 15 * 60 * 1000},
      {L"-2h", now - 2 * 3600 * 1000},
      {L"-7d", now - 7ULL * 24 * 3600 * 1000},
      {L"2027-01-05T14:30Z", utc(2027, 1, 5, 14, 30)},
      {L"2027-01-05 14:30:15.25Z", utc(2027, 1, 5, 14, 30, 15, 250)},
      {L"2027-01-05T14:30:15,123456Z", utc(2027, 1, 5, 14, 30, 15, 123)},
      {L"2027-01-05T14:30+01:00", utc(2027, 1, 5, 13, 30)},
      {L"2027-01-05T14:30-0230", utc(2027, 1, 5, 17, 0)},
      {L"2027-01-05T00:30+01", utc(2027, 1, 4, 23, 30)},
      {L"2027-01-05Z", utc(2027, 1, 5)},
      {L"2027-01-05T14:30", local(2027, 1, 5, 14, 30)},
      {L"2027-07-05T14:30", local(2027, 7, 5, 14, 30)},
  };
  for (const row &r : rows) {
    log_instant since = 0;
    EXPECT_TRUE(parse_since(r.text, now, &since)) << r.text;
    EXPECT_EQ(since, r.expected) << r.text;
  }
}

TEST(logs_since, refuses_what_is_no_time) {
  for (const wchar_t *text : {L"", L"yesterday", L"-", L"-5", L"-5w", L"-5hours", L"2027-13-01", L"2027-02-30",
                              L"2027-01-05T25:00", L"2027-01-05T14:61", L"2027-01-05T14", L"2027-1-5",
                              L"2027-01-05T14:30+25:00", L"2027-01-05T14:30Q", L"1600-01-01", L"2023-02-29"}) {
    log_instant since = 0;
    EXPECT_FALSE(parse_since(text, utc(2027, 1, 5), &since)) << text;
  }
}

TEST(logs_stamps, line_stamps_in_both_encodings_and_copy_stamps) {
  struct row {
    const char *line;
    bool stamped;
    log_instant at;
  } rows[] = {
      {"2027-01-05T14:30:15.250Z hello\n", true, utc(2027, 1, 5, 14, 30, 15, 250)},
      {"2027-01-05T14:30:15.250+01:00 hello\n", true, utc(2027, 1, 5, 13, 30, 15, 250)},
      {"2027-01-05T14:30:15.250-05:30 x", true, utc(2027, 1, 5, 20, 0, 15, 250)},
      {"2027-01-05T14:30:15.250Zhello\n", false, 0},
      {"2027-01-05T14:30:15Z hello\n", false, 0},
      {"2027-02-30T14:30:15.250Z hello\n", false, 0},
      {"hello\n", false, 0},
      {"", false, 0},
  };
  for (const row &r : rows) {
    std::string bytes = r.line;
    for (bool wide : {false, true}) {
      std::string data = wide ? utf16le(bytes) : bytes;
      log_instant at = 0;
      EXPECT_EQ(parse_line_stamp(reinterpret_cast<const unsigned char *>(data.data()), data.size(), wide, &at),
                r.stamped)
          << r.line << " utf16 " << wide;
      if (r.stamped) { EXPECT_EQ(at, r.at) << r.line; }
    }
  }
  // The copies' stamps are read by the listing's own reader, in 100 ns units.
  EXPECT_EQ(rotated_copy_time(L"-20270105T143015.250") / 10000, utc(2027, 1, 5, 14, 30, 15, 250));
  for (const wchar_t *stamp : {L"-20271305T143015.250", L"-20270230T000000.000", L"-20270101T250000.000",
                               L"-20270101T006100.000", L"-20230229T000000.000"})
    EXPECT_EQ(rotated_copy_time(stamp), 0u) << testing::PrintToString(std::wstring(stamp));
}

TEST(logs_lines, the_last_lines_begin_after_the_right_line_feed) {
  struct row {
    const char *data;
    size_t wanted;
    size_t start;
    size_t found;
  } rows[] = {
      {"a\nb\nc\n", 2, 2, 2}, {"a\nb\nc", 2, 2, 2},   {"a\nb\nc\n", 3, 0, 3},
      {"a\nb\nc\n", 9, 0, 3}, {"a\nb\nc\n", 1, 4, 1}, {"a\n\n", 1, 2, 1},
      {"\n", 1, 0, 1},        {"", 5, 0, 0},          {"a\nb\n", 0, 4, 0},
  };
  for (const row &r : rows) {
    std::string bytes = r.data;
    for (bool wide : {false, true}) {
      std::string data = wide ? utf16le(bytes) : bytes;
      size_t found = 99;
      size_t start =
          last_lines_start(reinterpret_cast<const unsigned char *>(data.data()), data.size(), wide, r.wanted, &found);
      EXPECT_EQ(start, wide ? 2 * r.start : r.start) << r.data << " " << r.wanted << " utf16 " << wide;
      EXPECT_EQ(found, r.found) << r.data << " " << r.wanted << " utf16 " << wide;
    }
  }
  // In UTF-16 a byte 0A that is half of another character ends no line.
  std::string data("\x0A\x01\x0A\x00", 4);
  size_t found = 0;
  EXPECT_EQ(last_lines_start(reinterpret_cast<const unsigned char *>(data.data()), data.size(), true, 5, &found), 0u);
  EXPECT_EQ(found, 1u);
}
