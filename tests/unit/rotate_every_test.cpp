// AppRotateEvery's forms and the periods of the local wall clock they cut the output into.
#include <gtest/gtest.h>

#include "config.h"

namespace {

SYSTEMTIME at(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
  SYSTEMTIME time = {};
  time.wYear = year;
  time.wMonth = month;
  time.wDay = day;
  time.wHour = hour;
  time.wMinute = minute;
  time.wSecond = second;
  return time;
}

rotate_schedule schedule_of(const wchar_t *text) {
  rotate_schedule schedule = {};
  EXPECT_TRUE(parse_rotate_every(text, &schedule)) << testing::PrintToString(std::wstring(text));
  return schedule;
}

}  // namespace

TEST(rotate_every, reads_the_words_a_time_of_day_and_a_number_of_seconds) {
  struct row {
    const wchar_t *text;
    bool valid;
    rotate_every kind;
    DWORD value;
  } rows[] = {
      {L"", true, rotate_every::none, 0},
      {L"hourly", true, rotate_every::hourly, 0},
      {L"DAILY", true, rotate_every::daily, 0},
      {L"Weekly", true, rotate_every::weekly, 0},
      {L"00:00", true, rotate_every::time_of_day, 0},
      {L"4:30", true, rotate_every::time_of_day, 270},
      {L"23:59", true, rotate_every::time_of_day, 1439},
      {L"1", true, rotate_every::seconds, 1},
      {L"900", true, rotate_every::seconds, 900},
      {L"86400", true, rotate_every::seconds, 86400},
      {L"0", false},
      {L"86401", false},
      {L"-5", false},
      {L"1.5", false},
      {L"24:00", false},
      {L"12:60", false},
      {L"daily ", false},
      {L"monthly", false},
      // Numbers are read as every number of a setting is: decimal, or hexadecimal after 0x.
      {L"0x10", true, rotate_every::seconds, 16},
  };
  for (const row &r : rows) {
    rotate_schedule schedule = {rotate_every::daily, 99};
    EXPECT_EQ(parse_rotate_every(r.text, &schedule), r.valid) << testing::PrintToString(std::wstring(r.text));
    if (!r.valid) continue;
    EXPECT_EQ(schedule.kind, r.kind) << testing::PrintToString(std::wstring(r.text));
    EXPECT_EQ(schedule.value, r.value) << testing::PrintToString(std::wstring(r.text));
  }
}

TEST(rotate_every, a_rotation_is_due_when_the_wall_clock_enters_another_period) {
  struct row {
    const wchar_t *schedule;
    SYSTEMTIME before, after;
    bool rotates;
  } rows[] = {
      {L"hourly", at(2027, 1, 5, 10, 59, 59), at(2027, 1, 5, 11, 0, 0), true},
      {L"hourly", at(2027, 1, 5, 10, 0, 0), at(2027, 1, 5, 10, 59, 59), false},
      {L"daily", at(2027, 1, 5, 23, 59, 59), at(2027, 1, 6, 0, 0, 0), true},
      {L"daily", at(2027, 1, 5, 0, 0, 0), at(2027, 1, 5, 23, 59, 59), false},
      // 2027-01-10 is a Sunday, 2027-01-11 a Monday.
      {L"weekly", at(2027, 1, 10, 23, 59, 59), at(2027, 1, 11, 0, 0, 0), true},
      {L"weekly", at(2027, 1, 11, 0, 0, 0), at(2027, 1, 17, 23, 59, 59), false},
      {L"04:30", at(2027, 1, 5, 4, 29, 59), at(2027, 1, 5, 4, 30, 0), true},
      {L"04:30", at(2027, 1, 5, 4, 30, 0), at(2027, 1, 6, 4, 29, 59), false},
      {L"04:30", at(2027, 1, 5, 23, 59, 59), at(2027, 1, 6, 0, 0, 0), false},
      {L"900", at(2027, 1, 5, 0, 14, 59), at(2027, 1, 5, 0, 15, 0), true},
      {L"900", at(2027, 1, 5, 0, 15, 0), at(2027, 1, 5, 0, 29, 59), false},
      // A number that does not divide the day: its last period ends at midnight.
      {L"7", at(2027, 1, 5, 23, 59, 58), at(2027, 1, 6, 0, 0, 1), true},
      // The wall clock jumps forward an hour at the start of summer time, and back at its end:
      // the hour it shows twice is one period.
      {L"hourly", at(2027, 3, 28, 1, 59, 59), at(2027, 3, 28, 3, 0, 0), true},
      {L"hourly", at(2027, 10, 31, 2, 59, 59), at(2027, 10, 31, 2, 0, 0), false},
      {L"daily", at(2027, 10, 31, 2, 59, 59), at(2027, 10, 31, 2, 0, 0), false},
      // A clock set back across midnight is another period too.
      {L"daily", at(2027, 1, 6, 0, 0, 5), at(2027, 1, 5, 23, 59, 58), true},
  };
  for (const row &r : rows) {
    rotate_schedule schedule = schedule_of(r.schedule);
    EXPECT_EQ(rotate_period(schedule, r.before) != rotate_period(schedule, r.after), r.rotates)
        << testing::PrintToString(std::wstring(r.schedule)) << " " << r.before.wDay << " " << r.before.wHour << ":"
        << r.before.wMinute << ":" << r.before.wSecond;
  }
}
