// AppRotateCompress: the gzip form of one rotated copy, and the housekeeper's thread that
// compresses and prunes the copies of a folder.
#include <gtest/gtest.h>

#include "harness/events.h"
#include "harness/harness.h"
#include "harness/rotation.h"
#include "owned.h"
#include "redirection.h"
#include "catalogue.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Bytes that compress a little, like a log with numbers in it, from a seed of their own.
std::string log_like(size_t size, uint32_t seed) {
  std::string bytes;
  bytes.reserve(size);
  uint32_t state = seed * 2654435761u + 1;
  while (bytes.size() < size) {
    state = state * 1664525u + 1013904223u;
    bytes += "line " + std::to_string(state % 100000) + (state & 0x100 ? " GET /index.html\n" : " POST /api\n");
  }
  bytes.resize(size);
  return bytes;
}

struct copy_folder {
  std::wstring directory = scratch_directory(L"kovigz");
  std::wstring path = directory + L"\\out.log";
  ~copy_folder() {
    for (const output_file &file : files_in(directory)) DeleteFileW((directory + L"\\" + file.name).c_str());
    RemoveDirectoryW(directory.c_str());
  }
  std::wstring at(const std::wstring &name) const { return directory + L"\\" + name; }
  std::vector<std::wstring> names() const {
    std::vector<std::wstring> found;
    for (const output_file &file : files_in(directory)) found.push_back(file.name);
    return found;
  }
};

FILETIME last_write(const std::wstring &path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  return data.ftLastWriteTime;
}

bool same_time(const FILETIME &a, const FILETIME &b) {
  return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

}  // namespace

TEST(compress_rotated_copy, replaces_the_copy_by_a_gzip_file_that_holds_exactly_its_bytes) {
  struct content_case {
    const char *what;
    std::string bytes;
  };
  const content_case cases[] = {
      {"an empty copy", ""},
      {"one line", "one line\n"},
      {"more than a block of log lines", log_like(3 * 65536 + 17, 1)},
      {"bytes of every value", noise(200000, 7)},
      {"UTF-16 text", std::string("\xFF\xFEh\0i\0\n\0", 8)},
  };
  for (const content_case &c : cases) {
    copy_folder folder;
    const std::wstring plain = folder.at(L"out-20270103T140509.123.log");
    write_file_bytes(plain, c.bytes);
    ASSERT_TRUE(set_last_write_time(plain, {2027, 1, 0, 3, 14, 5, 9, 123}));
    FILETIME written = last_write(plain);
    wchar_t compressed[PATH_CAPACITY] = {};
    compress_failure failure = {};
    ASSERT_EQ(compress_rotated_copy(plain.c_str(), compressed, nullptr, &failure), compress_result::compressed)
        << c.what << ": " << utf8(failure.step ? failure.step : L"") << " " << failure.error;
    EXPECT_EQ(std::wstring(compressed), plain + L".gz");
    EXPECT_EQ(folder.names(), std::vector<std::wstring>{L"out-20270103T140509.123.log.gz"}) << c.what;
    std::string unpacked;
    EXPECT_TRUE(gunzip(read_file_bytes(compressed), &unpacked)) << c.what;
    EXPECT_TRUE(unpacked == c.bytes) << c.what;
    EXPECT_TRUE(same_time(last_write(compressed), written)) << c.what << ": the copy's own time";
  }
}

TEST(compress_rotated_copy, leaves_the_plain_copy_whole_whatever_stops_it) {
  const std::string bytes = log_like(300000, 2);
  const wchar_t NAME[] = L"out-20270103T140509.123.log";
  struct stop_case {
    const char *what;
    // Prepares the folder; returns what must be released afterwards.
    std::function<std::vector<owned_file>(copy_folder &)> prepare;
    bool cancel;
    compress_result result;
    std::vector<std::wstring> left;
  };
  const stop_case cases[] = {
      {"a half-written compressed file of an earlier run is made again",
       [&](copy_folder &f) {
         write_file_bytes(f.at(NAME) + L".gz", "\x1f\x8b half");
         return std::vector<owned_file>{};
       },
       false,
       compress_result::compressed,
       {std::wstring(NAME) + L".gz"}},
      {"a cancel", [](copy_folder &) { return std::vector<owned_file>{}; }, true, compress_result::cancelled, {NAME}},
      {"a compressed name that is a folder",
       [&](copy_folder &f) {
         CreateDirectoryW((f.at(NAME) + L".gz").c_str(), nullptr);
         return std::vector<owned_file>{};
       },
       false,
       compress_result::failed,
       {NAME}},
      {"a copy held open without delete sharing: compressed, but both stay",
       [&](copy_folder &f) {
         std::vector<owned_file> held;
         held.emplace_back(CreateFileW(f.at(NAME).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr));
         return held;
       },
       false,
       compress_result::plain_kept,
       {NAME, std::wstring(NAME) + L".gz"}},
      {"a copy that is gone",
       [&](copy_folder &f) {
         DeleteFileW(f.at(NAME).c_str());
         return std::vector<owned_file>{};
       },
       false,
       compress_result::no_copy,
       {}},
  };
  for (const stop_case &c : cases) {
    copy_folder folder;
    write_file_bytes(folder.at(NAME), bytes);
    std::vector<owned_file> held = c.prepare(folder);
    alignas(4) volatile LONG cancel = c.cancel ? 1 : 0;
    wchar_t compressed[PATH_CAPACITY] = {};
    compress_failure failure = {};
    EXPECT_EQ(compress_rotated_copy(folder.at(NAME).c_str(), compressed, &cancel, &failure), c.result) << c.what;
    held.clear();
    RemoveDirectoryW((folder.at(NAME) + L".gz").c_str());
    EXPECT_EQ(folder.names(), c.left) << c.what;
    if (!c.left.empty() && c.left[0] == NAME) { EXPECT_TRUE(read_file_bytes(folder.at(NAME)) == bytes) << c.what; }
    if (c.result == compress_result::plain_kept) {
      std::string unpacked;
      EXPECT_TRUE(gunzip(read_file_bytes(folder.at(NAME) + L".gz"), &unpacked) && unpacked == bytes) << c.what;
      EXPECT_STREQ(failure.step, L"DeleteFile()");
    }
  }
}

namespace {

// A housekeeper of the test's own, ended with the test.
struct test_keeper {
  housekeeper *keeper = start_housekeeper(L"svc");
  ~test_keeper() { EXPECT_TRUE(end_housekeeper(keeper, 20000)); }
  // Waits until the queue is worked off.
  bool settled() {
    return wait_until(20000, [&] {
      EnterCriticalSection(&keeper->lock);
      bool settled = !keeper->first && !keeper->busy;
      LeaveCriticalSection(&keeper->lock);
      return settled;
    });
  }
};

}  // namespace

TEST(housekeeper, compresses_each_new_copy_and_prunes_with_compressed_copies_counted) {
  copy_folder folder;
  test_keeper keeper;
  ASSERT_TRUE(keeper.keeper);
  event_mark mark = mark_events();
  std::vector<std::wstring> copies;
  for (int i = 0; i < 5; ++i) {
    std::wstring name = L"out-2027010" + std::to_wstring(i + 1) + L"T000000.000.log";
    // As a rotation makes its copy: the housekeeper sees it only with its job.
    rotation_guard guard(keeper.keeper);
    write_file_bytes(folder.at(name), log_like(50000, static_cast<uint32_t>(i)));
    ASSERT_TRUE(queue_housekeeping(keeper.keeper, folder.path.c_str(), folder.at(name).c_str(), {3, 0}, true, false));
    copies.push_back(name);
  }
  ASSERT_TRUE(keeper.settled());
  EXPECT_EQ(folder.names(), (std::vector<std::wstring>{copies[2] + L".gz", copies[3] + L".gz", copies[4] + L".gz"}));
  for (size_t i = 2; i < 5; ++i) {
    std::string unpacked;
    EXPECT_TRUE(gunzip(read_file_bytes(folder.at(copies[i] + L".gz")), &unpacked));
    EXPECT_TRUE(unpacked == log_like(50000, static_cast<uint32_t>(i)));
  }
  // Each copy left was compressed once and said so; a copy pruned before its turn never was.
  std::vector<logged_event> compressed = all_events(mark, EVT_COMPRESSED, GetCurrentProcessId());
  for (size_t i = 2; i < 5; ++i) {
    std::vector<std::wstring> inserts = {L"svc", folder.at(copies[i]), folder.at(copies[i]) + L".gz"};
    EXPECT_EQ(std::count_if(compressed.begin(), compressed.end(),
                            [&](const logged_event &event) { return event.inserts == inserts; }),
              1)
        << describe(own_events(mark));
  }
}

TEST(housekeeper, at_a_start_compresses_every_plain_copy_and_makes_half_written_ones_again) {
  copy_folder folder;
  const std::wstring done = L"out-20270101T000000.000.log", half = L"out-20270102T000000.000.log",
                     plain = L"out-20270103T000000.000.log";
  write_file_bytes(folder.at(done + L".gz"), "already compressed, and left alone");
  write_file_bytes(folder.at(half), log_like(80000, 3));
  write_file_bytes(folder.at(half + L".gz"), "\x1f\x8b\x08 cut short");
  write_file_bytes(folder.at(plain), log_like(80000, 4));
  write_file_bytes(folder.path, "current\n");
  test_keeper keeper;
  event_mark mark = mark_events();
  ASSERT_TRUE(queue_housekeeping(keeper.keeper, folder.path.c_str(), nullptr, {}, true, true));
  ASSERT_TRUE(keeper.settled());
  EXPECT_EQ(folder.names(), (std::vector<std::wstring>{done + L".gz", half + L".gz", plain + L".gz", L"out.log"}));
  EXPECT_EQ(read_file_bytes(folder.at(done + L".gz")), "already compressed, and left alone");
  for (const auto &[name, seed] : {std::pair{half, 3u}, std::pair{plain, 4u}}) {
    std::string unpacked;
    EXPECT_TRUE(gunzip(read_file_bytes(folder.at(name + L".gz")), &unpacked));
    EXPECT_TRUE(unpacked == log_like(80000, seed)) << utf8(name);
  }
  std::vector<logged_event> redone = all_events(mark, EVT_COMPRESS_REDONE, GetCurrentProcessId());
  ASSERT_EQ(redone.size(), 1u) << describe(own_events(mark));
  expect_event(redone[0], EVT_COMPRESS_REDONE, {L"svc", folder.at(half + L".gz"), folder.at(half)});
  EXPECT_EQ(all_events(mark, EVT_COMPRESSED, GetCurrentProcessId()).size(), 2u);
}

TEST(housekeeper, reports_the_first_failure_to_compress_once_and_keeps_those_copies_plain) {
  copy_folder folder;
  test_keeper keeper;
  event_mark mark = mark_events();
  std::vector<std::wstring> names = {L"out-20270101T000000.000.log", L"out-20270102T000000.000.log"};
  for (const std::wstring &name : names) {
    write_file_bytes(folder.at(name), "copy\n");
    CreateDirectoryW((folder.at(name) + L".gz").c_str(), nullptr);
    ASSERT_TRUE(queue_housekeeping(keeper.keeper, folder.path.c_str(), folder.at(name).c_str(), {}, true, false));
  }
  ASSERT_TRUE(keeper.settled());
  for (const std::wstring &name : names) RemoveDirectoryW((folder.at(name) + L".gz").c_str());
  EXPECT_EQ(folder.names(), names);
  std::vector<logged_event> failed = all_events(mark, EVT_COMPRESS_FAILED, GetCurrentProcessId());
  ASSERT_EQ(failed.size(), 1u) << describe(own_events(mark));
  EXPECT_EQ(failed[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(failed[0].inserts.at(0), L"svc");
  EXPECT_EQ(failed[0].inserts.at(1), folder.at(names[0]));
  EXPECT_EQ(failed[0].inserts.at(2), L"CreateFile()");
  EXPECT_EQ(failed[0].inserts.at(3), folder.at(names[0]) + L".gz");
}

TEST(housekeeper, a_stop_waits_a_bounded_time_stops_the_compression_under_way_and_leaves_the_rest) {
  copy_folder folder;
  // Far more than the wait allows: noise compresses slowest.
  const std::string big = noise(96u << 20, 11);
  const std::wstring first = L"out-20270101T000000.000.log", second = L"out-20270102T000000.000.log";
  write_file_bytes(folder.at(first), big);
  write_file_bytes(folder.at(second), "second\n");
  test_keeper keeper;
  event_mark mark = mark_events();
  ASSERT_TRUE(queue_housekeeping(keeper.keeper, folder.path.c_str(), folder.at(first).c_str(), {}, true, false));
  ASSERT_TRUE(queue_housekeeping(keeper.keeper, folder.path.c_str(), folder.at(second).c_str(), {}, true, false));
  ASSERT_TRUE(wait_until(
      20000, [&] { return GetFileAttributesW((folder.at(first) + L".gz").c_str()) != INVALID_FILE_ATTRIBUTES; }));
  ULONGLONG before = GetTickCount64();
  // Whether the cut compression let go within the bound depends on the machine; the bound is checked.
  static_cast<void>(finish_housekeeping(keeper.keeper, 1000));
  ULONGLONG waited = GetTickCount64() - before;
  EXPECT_LE(waited, 1500u) << "the stop's wait is bounded";
  // The thread ends once its compression has let go of the half-written file.
  ASSERT_TRUE(end_housekeeper(keeper.keeper, 20000));
  keeper.keeper = nullptr;
  EXPECT_EQ(folder.names(), (std::vector<std::wstring>{first, second}));
  EXPECT_TRUE(read_file_bytes(folder.at(first)) == big);
  std::vector<logged_event> left = all_events(mark, EVT_COMPRESS_LEFT, GetCurrentProcessId());
  ASSERT_EQ(left.size(), 1u) << describe(own_events(mark));
  expect_event(left[0], EVT_COMPRESS_LEFT, {L"svc", folder.at(first)});
  EXPECT_TRUE(all_events(mark, EVT_COMPRESSED, GetCurrentProcessId()).empty());
}
