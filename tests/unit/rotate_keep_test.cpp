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

TEST(is_rotated_file_name, takes_only_the_names_rotation_gives) {
  struct row {
    const wchar_t *path, *name;
    bool rotated;
  };
  const row rows[] = {
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.log", true},
      {L"C:\\logs\\out.log", L"OUT-20250304T050607.089.LOG", true},
      {L"out.log", L"out-20250304T050607.089.log", true},
      {L"C:\\logs\\out", L"out-20250304T050607.089", true},
      {L"C:/logs/a.b.txt", L"a.b-20250304T050607.089.txt", true},
      {L"C:\\logs\\out.log", L"out.log", false},
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.log.bak", false},
      {L"C:\\logs\\out.log", L"out-20250304T050607.089.txt", false},
      {L"C:\\logs\\out.log", L"out-notes.log", false},
      {L"C:\\logs\\out.log", L"out-2025034T050607.089.log", false},
      {L"C:\\logs\\out.log", L"out-20250304T0506070.89.log", false},
      {L"C:\\logs\\out.log", L"out-20250304t050607.089.log", false},
      {L"C:\\logs\\out.log", L"out_20250304T050607.089.log", false},
      {L"C:\\logs\\out.log", L"xout-20250304T050607.089.log", false},
      {L"C:\\logs\\out.log", L"err-20250304T050607.089.log", false},
      {L"C:\\logs\\out", L"out-20250304T050607.089.log", false},
  };
  for (const row &r : rows) EXPECT_EQ(is_rotated_file_name(r.path, r.name), r.rotated) << utf8(r.name);
}

namespace {

// A scratch folder with the current file, rotated copies written in no particular order, and
// files that only look like them.
struct keep_folder {
  std::wstring directory = scratch_directory(L"kovikeep");
  std::wstring path = directory + L"\\out.log";
  // Oldest first.
  std::vector<std::wstring> rotated = {L"out-20240101T000000.000.log", L"out-20240101T000000.001.log",
                                       L"OUT-20240615T120000.500.LOG", L"out-20241231T235959.999.log",
                                       L"out-20250101T000000.000.log", L"out-20250304T050607.089.log"};
  std::vector<std::wstring> others = {L"out.log", L"out-notes.log", L"out-20200101T000000.000.log.bak",
                                      L"err-20200101T000000.000.log", L"out-2020010T000000.000.log"};

  keep_folder() {
    for (const output_file &file : files_in(directory)) DeleteFileW((directory + L"\\" + file.name).c_str());
    for (size_t i : {3u, 0u, 5u, 1u, 4u, 2u}) write_file_bytes(directory + L"\\" + rotated[i], "rotated\n");
    for (const std::wstring &name : others) write_file_bytes(directory + L"\\" + name, "other\n");
    // A folder with a rotated name is no rotated file.
    CreateDirectoryW((directory + L"\\out-20000101T000000.000.log").c_str(), nullptr);
  }
  ~keep_folder() {
    for (const output_file &file : files_in(directory)) DeleteFileW((directory + L"\\" + file.name).c_str());
    RemoveDirectoryW((directory + L"\\out-20000101T000000.000.log").c_str());
    RemoveDirectoryW(directory.c_str());
  }
  keep_folder(const keep_folder &) = delete;
  keep_folder &operator=(const keep_folder &) = delete;

  std::vector<std::wstring> names() const {
    std::vector<std::wstring> found;
    for (const output_file &file : files_in(directory)) found.push_back(file.name);
    return found;
  }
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
  prune_rotated_files(L"svc", folder.path.c_str(), 0, &reported);
  EXPECT_EQ(folder.names(), folder.expected(6)) << "0 keeps them all";
  prune_rotated_files(L"svc", folder.path.c_str(), 10, &reported);
  EXPECT_EQ(folder.names(), folder.expected(6));
  prune_rotated_files(L"svc", folder.path.c_str(), 3, &reported);
  EXPECT_EQ(folder.names(), folder.expected(3));
  prune_rotated_files(L"svc", folder.path.c_str(), 1, &reported);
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
  prune_rotated_files(L"svc", folder.path.c_str(), 2, &reported);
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
  prune_rotated_files(L"svc", folder.path.c_str(), 2, &reported);
  EXPECT_EQ(all_events(mark, EVT_ROTATE_KEEP_DELETE_FAILED, GetCurrentProcessId()).size(), 1u);
  held.clear();
  prune_rotated_files(L"svc", folder.path.c_str(), 2, &reported);
  EXPECT_EQ(folder.names(), folder.expected(2));
}

TEST(rotate_file, keeps_the_newest_copies_after_the_rotation_at_start) {
  keep_folder folder;
  FILETIME written = {};
  SYSTEMTIME time = {2025, 6, 0, 1, 0, 0, 0, 0};
  SystemTimeToFileTime(&time, &written);
  owned_file file(CreateFileW(folder.path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file);
  ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &written));
  file.reset();
  rotate_file(L"svc", folder.path.c_str(), 0, 0, 0, 2);
  // The file just rotated is the newest copy; one older one stays with it.
  std::vector<std::wstring> expected = folder.expected(1);
  expected.erase(std::find(expected.begin(), expected.end(), L"out.log"));
  expected.push_back(L"out-20250601T000000.000.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder.names(), expected);
}
