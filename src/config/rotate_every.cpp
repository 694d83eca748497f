// AppRotateEvery: the moments of the local wall clock at which the output files are rotated while
// the application runs.
#include "config.h"

#include <cwchar>

namespace {

constexpr uint64_t SECONDS_PER_DAY = 86400;
// 1601-01-01, day 0 of the count below, was a Monday.
constexpr uint64_t DAYS_PER_WEEK = 7;

// The local calendar day as a count of days since 1601-01-01: the fields as they stand, so that a
// day is a day of the wall clock whatever its length.
uint64_t day_of(const SYSTEMTIME &local) {
  SYSTEMTIME midnight = {};
  midnight.wYear = local.wYear;
  midnight.wMonth = local.wMonth;
  midnight.wDay = local.wDay;
  FILETIME time = {};
  if (!SystemTimeToFileTime(&midnight, &time)) return 0;
  return ((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000000 / SECONDS_PER_DAY;
}

}  // namespace

bool parse_rotate_every(const wchar_t *text, rotate_schedule *schedule) {
  *schedule = {};
  if (!text || !text[0]) return true;
  static constexpr struct {
    const wchar_t *word;
    rotate_every kind;
  } words[] = {{L"hourly", rotate_every::hourly}, {L"daily", rotate_every::daily}, {L"weekly", rotate_every::weekly}};
  for (const auto &w : words) {
    if (!names_equal(text, w.word)) continue;
    schedule->kind = w.kind;
    return true;
  }
  DWORD minutes = 0;
  if (wcschr(text, L':')) {
    if (!parse_time_of_day(text, &minutes)) return false;
    schedule->kind = rotate_every::time_of_day;
    schedule->value = minutes;
    return true;
  }
  unsigned long seconds = 0;
  if (parse_unsigned(text, &seconds) != number_parse::parsed || seconds < 1 || seconds > SECONDS_PER_DAY) return false;
  schedule->kind = rotate_every::seconds;
  schedule->value = static_cast<DWORD>(seconds);
  return true;
}

uint64_t rotate_period(const rotate_schedule &schedule, const SYSTEMTIME &local) {
  uint64_t day = day_of(local);
  uint64_t second = static_cast<uint64_t>(local.wHour) * 3600 + local.wMinute * 60u + local.wSecond;
  switch (schedule.kind) {
    case rotate_every::none: return 0;
    case rotate_every::hourly: return day * 24 + local.wHour;
    case rotate_every::daily: return day;
    case rotate_every::weekly: return day / DAYS_PER_WEEK;
    // The day that began at the last HH:MM.
    case rotate_every::time_of_day: return second / 60 < schedule.value ? day - 1 : day;
    // A day holds at most SECONDS_PER_DAY periods; its last one ends at midnight.
    case rotate_every::seconds: return day * (SECONDS_PER_DAY + 1) + second / schedule.value;
  }
  return 0;
}
