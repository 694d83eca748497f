// AppRotateKeep: which names count as rotated copies of a file, and which of them a rotation
// deletes, in a scratch folder that also holds files it must leave alone.
#include <gtest/gtest.h>

#include "harness/events.h"
#include "harness/harness.h"
#include "harness/rotation.h"
#include "owned.h"
#include "redirection.h"
#include "catalogue.h"

#include <algorithm>
#include <string>
#include <vector>

TEST(rotated_copy_kind, takes_only_the_names_rotation_and_compression_give) {
  using enum rotated_copy;
  struct row {
    const wchar_t *path, *name;
    rotated_copy kind;
  };
  const row rows[] = {
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.log", plain},
      {L"C:\\logs\\out.log", L"OUT-20250304T050607.089.LOG", plain},
      {L"out.log", L"out-20250304T050607.089.log", plain},
      {L"C:\\logs\\out", L"out-20250304T050607.089", plain},
      {L"C:/logs/a.b.txt", L"a.b-20250304T050607.089.txt", plain},
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.log.gz", compressed},
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.log.GZ", compressed},
      {L"C:\\logs\\out", L"out-20250304T050607.089.gz", compressed},
      {L"C:\\logs\\out.log", L"out.log", none},
      {L"C:\\logs\\out.log", L"out.log.gz", none},
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.log.bak", none},
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.log.gz.gz", none},
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.log.g", none},
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.gz", none},
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.txt", none},
      {L"C:\\logs\\out.log", L"out-notes.log", none},
      {L"C:\\logs\\out.log", L"out-2025034T050607.089.log", none},
      {L"C:\\logs\\out.log", L"out-20250304T0506070.89.log", none},
      {L"C:\\logs\\out.log", L"out-20250304t050607.089.log", none},
      {L"C:\\logs\\out.log", L"out_20250304T050607.089.log", none},
      {L"C:\\logs\\out.log", L"xout-20250304T050607.089.log", none},
      {L"C:\\logs\\out.log", L"err-20250304T050607.089.log", none},
      {L"C:\\logs\\out", L"out-20250304T050607.089.log", none},
      {L"C:\\logs\\out.log", L"out-20240229T235959.999.log", plain},
      {L"C:\\logs\\out.log", L"out-20261301T000000.000.log", none},
      {L"C:\\logs\\out.log", L"out-20260001T000000.000.log", none},
      {L"C:\\logs\\out.log", L"out-20260230T000000.000.log", none},
      {L"C:\\logs\\out.log", L"out-20230229T000000.000.log.gz", none},
      {L"C:\\logs\\out.log", L"out-20260100T000000.000.log", none},
      {L"C:\\logs\\out.log", L"out-20260101T250000.000.log", none},
      {L"C:\\logs\\out.log", L"out-20260101T006100.000.log", none},
      {L"C:\\logs\\out.log", L"out-20260101T000060.000.log", none},
      {L"C:\\logs\\out.log", L"out-00000101T000000.000.log", none},
  };
  for (const row &r : rows) {
    EXPECT_EQ(rotated_copy_kind(r.path, r.name), r.kind) << utf8(r.name);
    EXPECT_EQ(is_rotated_file_name(r.path, r.name), r.kind == plain) << utf8(r.name);
  }
}

namespace {

// A scratch folder holding exactly the named files, each with its own name as its content.
struct named_folder {
  std::wstring directory;
  std::wstring path = directory + L"\\out.log";

  explicit named_folder(const std::vector<std::wstring> &names, const wchar_t *prefix = L"koviprune")
      : directory(scratch_directory(prefix)) {
    for (const std::wstring &name : names) write_file_bytes(directory + L"\\" + name, utf8(name));
  }
  ~named_folder() {
    for (const output_file &file : files_in(directory)) DeleteFileW((directory + L"\\" + file.name).c_str());
    RemoveDirectoryW(directory.c_str());
  }
  named_folder(const named_folder &) = delete;
  named_folder &operator=(const named_folder &) = delete;

  std::vector<std::wstring> names() const {
    std::vector<std::wstring> found;
    for (const output_file &file : files_in(directory)) found.push_back(file.name);
    return found;
  }
};

std::vector<std::wstring> sorted(std::vector<std::wstring> names) {
  std::sort(names.begin(), names.end());
  return names;
}

// Rotated copies, oldest first.
const std::vector<std::wstring> ROTATED = {L"out-20240101T000000.000.log", L"out-20240101T000000.001.log",
                                           L"OUT-20240615T120000.500.LOG", L"out-20241231T235959.999.log",
                                           L"out-20250101T000000.000.log", L"out-20250304T050607.089.log"};
// Files that only look like them (also with a stamp that is no time of the calendar), and the
// current file.
const std::vector<std::wstring> OTHERS = {L"out.log",
                                          L"out-notes.log",
                                          L"out-20200101T000000.000.log.bak",
                                          L"err-20200101T000000.000.log",
                                          L"out-2020010T000000.000.log",
                                          L"out-20261301T000000.000.log",
                                          L"out-20260230T000000.000.log",
                                          L"out-20260101T250000.000.log",
                                          L"out-20260101T006100.000.log"};

// The current file, rotated copies written in no particular order, and files that only look like
// them.
struct keep_folder : named_folder {
  const std::vector<std::wstring> &rotated = ROTATED;
  const std::vector<std::wstring> &others = OTHERS;

  keep_folder()
      : named_folder({ROTATED[3], ROTATED[0], ROTATED[5], ROTATED[1], ROTATED[4], ROTATED[2], OTHERS[0], OTHERS[1],
                      OTHERS[2], OTHERS[3], OTHERS[4], OTHERS[5], OTHERS[6], OTHERS[7], OTHERS[8]},
                     L"kovikeep") {
    // A folder with a rotated name is no rotated file.
    CreateDirectoryW((directory + L"\\out-20000101T000000.000.log").c_str(), nullptr);
  }
  ~keep_folder() { RemoveDirectoryW((directory + L"\\out-20000101T000000.000.log").c_str()); }
  keep_folder(const keep_folder &) = delete;
  keep_folder &operator=(const keep_folder &) = delete;

  std::vector<std::wstring> expected(size_t kept) const {
    std::vector<std::wstring> all = others;
    all.insert(all.end(), rotated.end() - static_cast<std::ptrdiff_t>(kept), rotated.end());
    std::sort(all.begin(), all.end());
    return all;
  }
};

}  // namespace

TEST(prune_rotated_files, keeps_the_newest_rotated_copies_and_nothing_else_is_touched) {
  keep_folder folder;
  bool reported = false;
  prune_rotated_files(L"svc", folder.path.c_str(), {0, 0}, nullptr, &reported);
  EXPECT_EQ(folder.names(), folder.expected(6)) << "0 keeps them all";
  prune_rotated_files(L"svc", folder.path.c_str(), {10, 0}, nullptr, &reported);
  EXPECT_EQ(folder.names(), folder.expected(6));
  prune_rotated_files(L"svc", folder.path.c_str(), {3, 0}, nullptr, &reported);
  EXPECT_EQ(folder.names(), folder.expected(3));
  prune_rotated_files(L"svc", folder.path.c_str(), {1, 0}, nullptr, &reported);
  EXPECT_EQ(folder.names(), folder.expected(1));
  EXPECT_FALSE(reported);
}

TEST(prune_rotated_files, reports_the_first_file_it_cannot_delete_once_and_deletes_the_others) {
  keep_folder folder;
  // The two oldest are held open without delete sharing.
  std::vector<owned_file> held;
  for (size_t i : {0u, 1u})
    held.emplace_back(CreateFileW((folder.directory + L"\\" + folder.rotated[i]).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
  for (const owned_file &file : held) ASSERT_TRUE(file);
  event_mark mark = mark_events();
  bool reported = false;
  prune_rotated_files(L"svc", folder.path.c_str(), {2, 0}, nullptr, &reported);
  EXPECT_TRUE(reported);
  std::vector<std::wstring> left = folder.expected(2);
  left.push_back(folder.rotated[0]);
  left.push_back(folder.rotated[1]);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(folder.names(), left);
  std::vector<logged_event> failed = all_events(mark, EVT_ROTATE_KEEP_DELETE_FAILED, GetCurrentProcessId());
  ASSERT_EQ(failed.size(), 1u) << describe(own_events(mark));
  expect_event(failed[0], EVT_ROTATE_KEEP_DELETE_FAILED,
               {L"svc", folder.directory + L"\\" + folder.rotated[0], error_text(ERROR_SHARING_VIOLATION)});
  // Once reported, a later failure stays silent.
  prune_rotated_files(L"svc", folder.path.c_str(), {2, 0}, nullptr, &reported);
  EXPECT_EQ(all_events(mark, EVT_ROTATE_KEEP_DELETE_FAILED, GetCurrentProcessId()).size(), 1u);
  held.clear();
  prune_rotated_files(L"svc", folder.path.c_str(), {2, 0}, nullptr, &reported);
  EXPECT_EQ(folder.names(), folder.expected(2));
}

TEST(rotate_file, keeps_the_newest_copies_after_the_rotation_at_start) {
  keep_folder folder;
  ASSERT_TRUE(set_last_write_time(folder.path, {2025, 6, 0, 1, 0, 0, 0, 0}));
  rotate_file(L"svc", folder.path.c_str(), 0, 0, 0, {2, 0});
  // The file just rotated is the newest copy; one older one stays with it.
  std::vector<std::wstring> expected = folder.expected(1);
  expected.erase(std::find(expected.begin(), expected.end(), L"out.log"));
  expected.push_back(L"out-20250601T000000.000.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder.names(), expected);
}

namespace {

// The rotated name of out.log for a time `days` days before now (negative: after it).
std::wstring aged(double days, const wchar_t *suffix = L"") {
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  ticks -= static_cast<uint64_t>(static_cast<int64_t>(days * 864000000000.0));
  FILETIME then = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME time = {};
  FileTimeToSystemTime(&then, &time);
  wchar_t name[64] = {};
  rotated_name(L"out.log", name, std::size(name), &time);
  return name + std::wstring(suffix);
}

}  // namespace

TEST(prune_rotated_files, keeps_what_the_count_and_the_age_allow_and_always_the_copy_just_made) {
  struct prune_case {
    const char *what;
    std::vector<std::wstring> present;
    keep_rules keep;
    // A file name in the folder, or empty for a pruning after no rotation.
    std::wstring newest;
    std::vector<std::wstring> left;
  };
  const std::wstring y2097 = L"out-20970101T000000.000.log", y2098 = L"out-20980101T000000.000.log",
                     y2099 = L"out-20990101T000000.000.log", now = L"out-20270103T140509.123.log",
                     before = L"out-20270102T000000.000.log";
  const std::wstring day1 = aged(1), day6 = aged(6.9), day8 = aged(7.1), day30 = aged(30), day2gz = aged(2, L".gz"),
                     day10gz = aged(10, L".gz"), day40 = aged(40), ahead = aged(-3);
  const prune_case cases[] = {
      {"copies stamped in the future sort after the new one, which stays all the same",
       {y2097, y2098, y2099, now, L"out.log"},
       {3, 0},
       now,
       {y2098, y2099, now, L"out.log"}},
      {"with one place it is the new copy's", {y2097, y2098, y2099, now}, {1, 0}, now, {now}},
      {"the new copy compressed already", {y2098, y2099, now + L".gz"}, {2, 0}, now, {y2099, now + L".gz"}},
      {"a new copy that is not there takes no place", {y2097, y2098, y2099}, {2, 0}, now, {y2098, y2099}},
      {"without a new copy the stamps alone decide", {before, now, y2099}, {2, 0}, L"", {now, y2099}},
      {"a compressed copy counts as one",
       {L"out-20240101T000000.000.log.gz", L"out-20240102T000000.000.log", L"out-20240103T000000.000.log.gz",
        L"out-20240104T000000.000.log"},
       {3, 0},
       L"",
       {L"out-20240102T000000.000.log", L"out-20240103T000000.000.log.gz", L"out-20240104T000000.000.log"}},
      {"a copy beside its compressed form is one copy, and both go together",
       {L"out-20240101T000000.000.log", L"out-20240101T000000.000.log.gz", L"out-20240102T000000.000.log",
        L"out-20240102T000000.000.log.gz", L"out-20240103T000000.000.log.gz"},
       {2, 0},
       L"",
       {L"out-20240102T000000.000.log", L"out-20240102T000000.000.log.gz", L"out-20240103T000000.000.log.gz"}},
      {"0 keeps them all, the future ones too", {y2097, y2098, now}, {0, 0}, now, {y2097, y2098, now}},
      {"copies older than the days go, plain or compressed",
       {day30, day10gz, day8, day6, day2gz, day1, L"out.log", L"out-notes.log"},
       {0, 7},
       L"",
       {day6, day2gz, day1, L"out.log", L"out-notes.log"}},
      {"the count and the age each delete what they do not keep",
       {day30, day8, day6, day2gz, day1},
       {2, 7},
       L"",
       {day2gz, day1}},
      {"the count alone keeps old copies", {day40, day30, day8}, {3, 0}, L"", {day40, day30, day8}},
      {"a copy just made is new whatever its name says", {day40, day30, day8, day1}, {0, 7}, day40, {day40, day1}},
      {"copies stamped ahead of the clock are not old", {day30, ahead, y2099}, {0, 7}, L"", {ahead, y2099}},
      {"more days than the calendar has had keep everything", {day30, day8}, {0, 0xFFFFFFFF}, L"", {day30, day8}},
      {"a stamp that is no date is not old",
       {L"out-20241345T996199.000.log", day30},
       {0, 7},
       L"",
       {L"out-20241345T996199.000.log"}},
  };
  for (const prune_case &c : cases) {
    named_folder folder(c.present);
    // The age is in the name: the files' own times say nothing here.
    for (const std::wstring &name : c.present)
      EXPECT_TRUE(set_last_write_time(folder.directory + L"\\" + name, {2000, 1, 0, 1, 0, 0, 0, 0}));
    bool reported = false;
    std::wstring newest = c.newest.empty() ? L"" : folder.directory + L"\\" + c.newest;
    prune_rotated_files(L"svc", folder.path.c_str(), c.keep, c.newest.empty() ? nullptr : newest.c_str(), &reported);
    EXPECT_EQ(folder.names(), sorted(c.left)) << c.what;
    EXPECT_FALSE(reported) << c.what;
  }
}

TEST(prune_rotated_files, reports_a_copy_too_old_to_keep_that_cannot_be_deleted_once) {
  const std::wstring day20 = aged(20), day9 = aged(9);
  named_folder folder({day20, day9});
  owned_file held(CreateFileW((folder.directory + L"\\" + day20).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held);
  event_mark mark = mark_events();
  bool reported = false;
  prune_rotated_files(L"svc", folder.path.c_str(), {0, 7}, nullptr, &reported);
  EXPECT_TRUE(reported);
  EXPECT_EQ(folder.names(), sorted({day20}));
  std::vector<logged_event> failed = all_events(mark, EVT_ROTATE_KEEP_DAYS_DELETE_FAILED, GetCurrentProcessId());
  ASSERT_EQ(failed.size(), 1u) << describe(own_events(mark));
  expect_event(failed[0], EVT_ROTATE_KEEP_DAYS_DELETE_FAILED,
               {L"svc", folder.directory + L"\\" + day20, L"7", error_text(ERROR_SHARING_VIOLATION)});
  held.reset();
  prune_rotated_files(L"svc", folder.path.c_str(), {0, 7}, nullptr, &reported);
  EXPECT_EQ(folder.names(), std::vector<std::wstring>{});
}

TEST(rotate_file, prunes_by_age_at_every_start_also_when_the_file_is_too_young_to_rotate) {
  const std::wstring day3 = aged(3), day12 = aged(12);
  named_folder folder({day12, day3, L"out.log"});
  // One hour old, and the rotation wants a day.
  rotate_file(L"svc", folder.path.c_str(), 86400, 0, 0, {0, 10});
  EXPECT_EQ(folder.names(), sorted({day3, L"out.log"}));
}

TEST(rotate_file, three_starts_beside_copies_stamped_in_the_future_each_keep_their_own_copy) {
  const std::wstring y2097 = L"out-20970101T000000.000.log", y2098 = L"out-20980101T000000.000.log",
                     y2099 = L"out-20990101T000000.000.log";
  named_folder folder({y2097, y2098, y2099});
  for (WORD run = 1; run <= 3; ++run) {
    const std::string bytes = "run " + std::to_string(run) + "\n";
    write_file_bytes(folder.path, bytes);
    // Each run's file was last written on a day of its own, which names its copy.
    ASSERT_TRUE(set_last_write_time(folder.path, {2027, 1, 0, run, 14, 5, 9, 123}));
    rotate_file(L"svc", folder.path.c_str(), 0, 0, 0, {3, 0});
    const std::wstring copy = L"out-2027010" + std::to_wstring(run) + L"T140509.123.log";
    EXPECT_EQ(folder.names(), sorted({copy, y2098, y2099})) << "run " << run;
    EXPECT_EQ(read_file_bytes(folder.directory + L"\\" + copy), bytes);
  }
}
