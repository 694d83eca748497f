// Rotation of an output file before the application starts: the rotated name, and the age and
// size thresholds.
#include <gtest/gtest.h>

#include "harness/events.h"
#include "harness/harness.h"
#include "harness/rotation.h"
#include "redirection.h"
#include "catalogue.h"

#include <cwchar>
#include <string>

namespace {

// The third field is the weekday, 2 for Tuesday; the day of the month follows it. The names
// expected below are this time written out: 20250304T050607.089.
const SYSTEMTIME MARCH_4 = {2025, 3, 2, 4, 5, 6, 7, 89};

// Returns void because ASSERT_NE may only be used in a function that does. When it fails it ends
// this helper, not the test that called it.
void set_last_write(const std::wstring &path, const FILETIME &time) {
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
  CloseHandle(file);
}

// A FILETIME counts units of 100 nanoseconds, 10,000,000 to the second, so 3600 seconds are
// 36,000,000,000 units. That exceeds 32 bits, hence the subtraction on the joined 64-bit value
// rather than on the two halves.
FILETIME seconds_ago(uint64_t seconds) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER value = {{now.dwLowDateTime, now.dwHighDateTime}};
  value.QuadPart -= seconds * 10000000ULL;
  return {value.LowPart, value.HighPart};
}

// The name a rotation must give to a file last written at this time, in UTC. It relies on
// rotated_name() itself, whose format the tests of that function check against fixed texts.
std::wstring name_for(const std::wstring &path, const FILETIME &written) {
  SYSTEMTIME time;
  FileTimeToSystemTime(&written, &time);
  wchar_t name[MAX_PATH];
  rotated_name(path.c_str(), name, std::size(name), &time);
  return name;
}

bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

TEST(rotated_name, inserts_the_utc_time_before_the_extension) {
  struct row {
    const wchar_t *path, *name;
  };
  // Only the last dot of the file name starts the extension, as in a.b.txt. A dot in a folder name
  // does not count, so logs.d\out gets the time at its very end.
  const row rows[] = {
      {L"log\\service.log", L"log\\service-20250304T050607.089.log"},
      {L"out", L"out-20250304T050607.089"},
      {L"C:\\logs.d\\out", L"C:\\logs.d\\out-20250304T050607.089"},
      {L"C:\\x\\a.b.txt", L"C:\\x\\a.b-20250304T050607.089.txt"},
  };
  for (const row &r : rows) {
    wchar_t name[128];
    rotated_name(r.path, name, std::size(name), &MARCH_4);
    EXPECT_STREQ(name, r.name);
  }
}

TEST(rotated_name, is_cut_at_its_capacity_and_takes_the_current_time_when_none_is_given) {
  // The capacity includes the terminator: 12 leaves 11 characters, the 8 of "service-" and the
  // first 3 digits of the year.
  wchar_t name[12];
  rotated_name(L"service.log", name, std::size(name), &MARCH_4);
  EXPECT_STREQ(name, L"service-202");
  wchar_t now[64];
  SYSTEMTIME before;
  GetSystemTime(&before);
  rotated_name(L"a.log", now, std::size(now), nullptr);
  std::wstring text = now;
  // Every field has a fixed width, so any time of day gives the same length as this sample.
  ASSERT_EQ(text.size(), std::wstring(L"a-20250304T050607.089.log").size()) << utf8(text);
  // Only the year is compared, since the milliseconds will have moved on between the two readings
  // of the clock.
  EXPECT_EQ(text.substr(0, 6), L"a-" + std::to_wstring(before.wYear));
  EXPECT_EQ(text.substr(text.size() - 4), L".log");
}

namespace {

struct rotation_fixture : testing::Test {
  std::wstring directory = scratch_directory(L"rotation");
  std::wstring path = directory + L"\\service.log";
  event_mark mark = mark_events();
  std::vector<logged_event> logged() { return events_since(mark, GetCurrentProcessId()); }
  // A file of `size` bytes last written `age` seconds ago.
  void make(size_t size, uint64_t age) {
    write_file_bytes(path, std::string(size, 'x'));
    set_last_write(path, seconds_ago(age));
  }
  // The name the file's rotated copy gets, from the last write the file system kept.
  std::wstring copy_name() {
    FILETIME written = {};
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    GetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
    return name_for(path, written);
  }
};

}  // namespace

TEST_F(rotation_fixture, a_missing_file_is_skipped_silently) {
  rotate_file(L"svc", path.c_str(), 0, 0, 0);
  EXPECT_TRUE(logged().empty()) << describe(logged());
}

TEST_F(rotation_fixture, rotates_only_files_old_enough_and_large_enough) {
  struct row {
    size_t size;
    uint64_t age;
    DWORD seconds, low, high;
    bool rotated;
  };
  const row rows[] = {
      {10, 3600, 86400, 0, 0, false},  // an hour old, a day needed
      {10, 2 * 86400, 86400, 0, 0, true},  // two days old
      {1048575, 0, 0, 1048576, 0, false},  // one byte short
      {1048576, 0, 0, 1048576, 0, true},  // exactly the threshold
      {100, 2 * 86400, 86400, 1000, 0, false},  // old but small
      {2000, 3600, 86400, 1000, 0, false},  // large but young
      {2000, 2 * 86400, 86400, 1000, 0, true},  // both
      {2000, 0, 0, 0, 1, false},  // the high part counts first
      {0, 0, 0, 0, 0, true},  // no thresholds: any file
  };
  for (const row &r : rows) {
    SCOPED_TRACE(std::to_string(r.size) + " bytes, " + std::to_string(r.age) + " s old");
    make(r.size, r.age);
    FILETIME written = seconds_ago(r.age);
    // Read back what the file system kept, to name the expected copy exactly.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    GetFileTime(file, nullptr, nullptr, &written);
    CloseHandle(file);
    std::wstring rotated = name_for(path, written);
    mark = mark_events();
    rotate_file(L"svc", path.c_str(), r.seconds, r.low, r.high);
    EXPECT_EQ(exists(rotated), r.rotated);
    EXPECT_EQ(exists(path), !r.rotated);
    std::vector<logged_event> events = logged();
    if (r.rotated) {
      ASSERT_EQ(events.size(), 1u) << describe(events);
      EXPECT_EQ(events[0].id, EVT_ROTATED);
      EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
      EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{L"svc", path, rotated}));
      EXPECT_EQ(read_file_bytes(rotated).size(), r.size);
      DeleteFileW(rotated.c_str());
    } else {
      EXPECT_TRUE(events.empty()) << describe(events);
      DeleteFileW(path.c_str());
    }
  }
}

TEST_F(rotation_fixture, a_taken_rotated_name_is_reported_and_the_file_stays) {
  make(5, 100);
  std::wstring taken = copy_name();
  write_file_bytes(taken, "taken");
  rotate_file(L"svc", path.c_str(), 0, 0, 0);
  std::vector<logged_event> events = logged();
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(events[0].id, EVT_ROTATE_FAILED);
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].inserts,
            (std::vector<std::wstring>{L"svc", path, L"MoveFile()", taken, error_text(ERROR_ALREADY_EXISTS)}));
  EXPECT_EQ(read_file_bytes(path), "xxxxx");
  EXPECT_EQ(read_file_bytes(taken), "taken");
}

// A scanner or a log reader holding the file for a moment delays the rotation; one holding it
// for longer than the retries last leaves the file in place. Either way the event counts them.
TEST_F(rotation_fixture, a_file_held_without_share_delete_is_renamed_once_let_go) {
  struct row {
    DWORD hold_ms;
    bool rotated;
  };
  const row rows[] = {{100, true}, {INFINITE, false}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.rotated ? "let go after 100 ms" : "held throughout");
    make(5, 100);
    std::wstring rotated = copy_name();
    mark = mark_events();
    {
      held_file holder(path, r.hold_ms);
      ASSERT_TRUE(holder.held());
      rotate_file(L"svc", path.c_str(), 0, 0, 0);
    }
    EXPECT_EQ(exists(rotated), r.rotated);
    EXPECT_EQ(exists(path), !r.rotated);
    std::vector<logged_event> events = logged();
    ASSERT_EQ(events.size(), 1u) << describe(events);
    ASSERT_GE(events[0].inserts.size(), 4u);
    EXPECT_EQ(std::vector<std::wstring>(events[0].inserts.begin(), events[0].inserts.begin() + 3),
              (std::vector<std::wstring>{L"svc", path, rotated}));
    unsigned long retries = std::wcstoul(events[0].inserts[3].c_str(), nullptr, 10);
    if (r.rotated) {
      EXPECT_EQ(events[0].id, EVT_ROTATED_AFTER_RETRIES);
      EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
      EXPECT_GE(retries, 1u);
      EXPECT_LT(retries, RENAME_RETRIES);
      EXPECT_EQ(read_file_bytes(rotated), "xxxxx");
      DeleteFileW(rotated.c_str());
    } else {
      EXPECT_EQ(events[0].id, EVT_ROTATE_FAILED_AFTER_RETRIES);
      EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
      EXPECT_EQ(retries, RENAME_RETRIES);
      EXPECT_EQ(events[0].inserts,
                (std::vector<std::wstring>{L"svc", path, rotated, events[0].inserts[3],
                                           error_text(ERROR_SHARING_VIOLATION)}));
      EXPECT_EQ(read_file_bytes(path), "xxxxx");
      DeleteFileW(path.c_str());
    }
  }
}
