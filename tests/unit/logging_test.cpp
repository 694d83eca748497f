// The logging thread in this process: the test writes into the pipe as the application would and
// reads the output files back.
#include <gtest/gtest.h>
#include "config.h"
#include "harness/events.h"
#include "harness/harness.h"
#include "harness/seams.h"
#include "harness/rotation.h"
#include "redirection.h"
#include "catalogue.h"

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t SERVICE_NAME[] = L"logging_test";

void empty_directory(const std::wstring &directory) {
  for (const output_file &file : files_in(directory)) DeleteFileW((directory + L"\\" + file.name).c_str());
}

std::string utf16_bytes(const std::wstring &text) {
  return std::string(reinterpret_cast<const char *>(text.data()), text.size() * sizeof(wchar_t));
}

const std::string MARK = "\xFF\xFE";

// True when `name` is "<stem>-YYYYMMDDThhmmss.mmm<extension>" for a UTC time within
// [earliest, latest] (whole milliseconds).
bool is_rotated_name(const std::wstring &name, const std::wstring &stem, const std::wstring &extension,
                     const SYSTEMTIME &earliest, const SYSTEMTIME &latest) {
  const size_t stamp = 19;  // YYYYMMDDThhmmss.mmm
  if (name.size() != stem.size() + 1 + stamp + extension.size()) return false;
  if (name.compare(0, stem.size(), stem) != 0 || name[stem.size()] != L'-') return false;
  if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0) return false;
  std::wstring text = name.substr(stem.size() + 1, stamp);
  for (size_t i = 0; i < stamp; ++i) {
    bool digit = text[i] >= L'0' && text[i] <= L'9';
    if (i == 8 ? text[i] != L'T' : i == 15 ? text[i] != L'.' : !digit) return false;
  }
  SYSTEMTIME time = {};
  time.wYear = static_cast<WORD>(std::stoi(text.substr(0, 4)));
  time.wMonth = static_cast<WORD>(std::stoi(text.substr(4, 2)));
  time.wDay = static_cast<WORD>(std::stoi(text.substr(6, 2)));
  time.wHour = static_cast<WORD>(std::stoi(text.substr(9, 2)));
  time.wMinute = static_cast<WORD>(std::stoi(text.substr(11, 2)));
  time.wSecond = static_cast<WORD>(std::stoi(text.substr(13, 2)));
  time.wMilliseconds = static_cast<WORD>(std::stoi(text.substr(16, 3)));
  auto ticks = [](const SYSTEMTIME &t) {
    FILETIME file = {};
    SystemTimeToFileTime(&t, &file);
    return ((static_cast<uint64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime) / 10000;
  };
  return ticks(earliest) <= ticks(time) && ticks(time) <= ticks(latest);
}

SYSTEMTIME utc_now() {
  SYSTEMTIME now = {};
  GetSystemTime(&now);
  return now;
}

// One logging thread on a file of its own scratch folder, fed by the test through the pipe.
struct logging_run {
  std::wstring directory;
  std::wstring path;
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  HANDLE thread = nullptr;
  DWORD thread_id = 0;
  alignas(4) volatile LONG online_state = ROTATE_ONLINE_IDLE;
  DWORD creation_disposition = OPEN_ALWAYS;
  DWORD timestamp_lines = TIMESTAMP_LINES_OFF;
  rotate_schedule rotate_every = {};

  explicit logging_run(const wchar_t *file_name = L"out.log") {
    directory = scratch_directory(L"logging");
    // Wine reuses process ids quickly, so a folder of an earlier run may have the same name.
    empty_directory(directory);
    path = directory + L"\\" + file_name;
  }
  ~logging_run() {
    finish();
    empty_directory(directory);
    RemoveDirectoryW(directory.c_str());
  }

  bool start(DWORD size_low = 0, DWORD size_high = 0) {
    HANDLE file =
        open_output_file(path.c_str(), FILE_SHARE_READ | FILE_SHARE_WRITE, creation_disposition, FILE_ATTRIBUTE_NORMAL);
    if (!file) return false;
    logging_options options = {};
    options.size_threshold = (static_cast<uint64_t>(size_high) << 32) | size_low;
    options.timestamp_lines = timestamp_lines;
    options.rotate_every = rotate_every;
    thread =
        create_logging_thread(SERVICE_NAME, path.c_str(), FILE_SHARE_READ | FILE_SHARE_WRITE, creation_disposition,
                              FILE_ATTRIBUTE_NORMAL, &read_end, &write_end, file, &thread_id, &online_state, &options);
    if (!thread) CloseHandle(file);
    // The thread owns the read end from now on.
    read_end = nullptr;
    return thread != nullptr;
  }

  void write(const std::string &bytes) {
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(write_end, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }

  // Rotations must come after what the thread has already copied: waits until the files hold
  // `total` bytes in all.
  bool copied(size_t total) {
    return wait_until(10000, [&] {
      size_t sum = 0;
      for (const output_file &file : files_in(directory)) sum += file.bytes.size();
      return sum == total;
    });
  }

  void request_rotation() { InterlockedExchange(&online_state, ROTATE_ONLINE_REQUESTED); }
  LONG state() { return InterlockedCompareExchange(&online_state, 0, 0); }
  // The thread answers a request right after it has written the rotated file's last bytes, so
  // the state may follow the file's content by a moment.
  bool becomes_idle() {
    return wait_until(5000, [&] { return state() == ROTATE_ONLINE_IDLE; });
  }

  // Closes the application's end and waits for the thread. Result: the thread's exit code.
  DWORD finish() {
    if (write_end) CloseHandle(write_end);
    write_end = nullptr;
    DWORD code = STILL_ACTIVE;
    if (thread) {
      EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
      GetExitCodeThread(thread, &code);
      CloseHandle(thread);
      thread = nullptr;
    }
    return code;
  }

  std::vector<output_file> files() { return files_in(directory); }
};

std::vector<logged_event> events_with_id(const event_mark &mark, DWORD id) {
  std::vector<logged_event> found;
  for (const logged_event &event : events_since(mark, GetCurrentProcessId()))
    if (event.id == id) found.push_back(event);
  return found;
}

}  // namespace

TEST(logging_thread, copies_everything_until_the_pipe_breaks_and_ends_with_code_2) {
  logging_run run;
  ASSERT_TRUE(run.start());
  // Only the application's end of the pipe is inherited.
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(run.write_end, &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  EXPECT_NE(run.thread_id, 0u);

  // More than the pipe holds, in pieces of every size around the chunk size; the writer closes
  // its end right after the last piece, as an application does when it exits.
  std::string expected;
  for (size_t size : {1u, 1023u, 1024u, 1025u, 5000u, 70000u}) {
    std::string piece(size, static_cast<char>('a' + expected.size() % 26));
    piece.back() = '\n';
    run.write(piece);
    expected += piece;
  }
  EXPECT_EQ(run.finish(), 2u);
  std::vector<output_file> files = run.files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, L"out.log");
  EXPECT_TRUE(files[0].bytes == expected) << files[0].bytes.size() << " bytes instead of " << expected.size();
  EXPECT_TRUE(run.becomes_idle());
}

TEST(logging_thread, a_request_rotates_after_the_first_line_feed_of_the_chunk_once) {
  struct {
    const char *chunk, *rotated, *current;
  } cases[] = {
      {"xy\nz", "xy\n", "z"},
      {"\nabc", "\n", "abc"},
      {"abc\n", "abc\n", ""},
      {"a\nb\nc\n", "a\n", "b\nc\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.chunk);
    logging_run run;
    ASSERT_TRUE(run.start());
    run.write("before ");
    ASSERT_TRUE(run.copied(7));
    event_mark mark = mark_events();
    SYSTEMTIME earliest = utc_now();
    run.request_rotation();
    run.write(c.chunk);
    ASSERT_TRUE(run.copied(7 + strlen(c.chunk)));
    SYSTEMTIME latest = utc_now();
    EXPECT_TRUE(run.becomes_idle());
    EXPECT_EQ(run.finish(), 2u);

    std::vector<output_file> files = run.files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_TRUE(is_rotated_name(files[0].name, L"out", L".log", earliest, latest)) << utf8(files[0].name);
    EXPECT_EQ(files[0].bytes, std::string("before ") + c.rotated);
    EXPECT_EQ(files[1].name, L"out.log");
    EXPECT_EQ(files[1].bytes, c.current);

    std::vector<logged_event> rotated = events_with_id(mark, EVT_ROTATED);
    ASSERT_EQ(rotated.size(), 1u) << describe(events_since(mark, GetCurrentProcessId()));
    EXPECT_EQ(rotated[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(rotated[0].inserts,
              (std::vector<std::wstring>{SERVICE_NAME, run.path, run.directory + L"\\" + files[0].name}));
  }
}

TEST(logging_thread, a_request_waits_for_the_next_line_break) {
  logging_run run;
  ASSERT_TRUE(run.start());
  run.request_rotation();
  // Silence, then output without a line break: nothing is rotated, the request stays.
  EXPECT_FALSE(wait_until(300, [&] { return run.files().size() > 1; }));
  run.write("no line break");
  ASSERT_TRUE(run.copied(13));
  run.write(" yet");
  ASSERT_TRUE(run.copied(17));
  EXPECT_EQ(run.files().size(), 1u);
  EXPECT_EQ(run.state(), ROTATE_ONLINE_REQUESTED);

  run.write(" now\nnext");
  ASSERT_TRUE(run.copied(26));
  EXPECT_TRUE(run.becomes_idle());
  EXPECT_EQ(run.finish(), 2u);
  std::vector<output_file> files = run.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].bytes, "no line break yet now\n");
  EXPECT_EQ(files[1].bytes, "next");
}

TEST(logging_thread, the_size_threshold_cuts_at_the_first_line_feed_that_brings_the_file_to_it) {
  // The file's size at launch counts: `existing` bytes were there before the thread started.
  struct {
    size_t existing;
    std::vector<std::string> chunks;  // each copied before the next is written
    std::vector<std::string> expected;  // the files, rotated first
  } cases[] = {
      // 60 + 50 bytes pass 100 without a line break; the next line break rotates.
      {0,
       {std::string(59, 'a') + "\n", std::string(50, 'b'), "cc\ndd"},
       {std::string(59, 'a') + "\n" + std::string(50, 'b') + "cc\n", "dd"}},
      // 96 + 4: the line feed itself brings the file to exactly 100.
      {96, {"abc\nd"}, {std::string(96, 'o') + "abc\n", "d"}},
      // 95 + 5 pass 100 in the chunk, but only after its line feed: the file stays whole.
      {95, {"abc\nd"}, {std::string(95, 'o') + "abc\nd"}},
      // 94 + 5 stay below.
      {94, {"abc\nd"}, {std::string(94, 'o') + "abc\nd"}},
      // The first line feed at or after the 100th byte, not the first one of the chunk.
      {0,
       {std::string(39, 'a') + "\n" + std::string(79, 'b') + "\n" + "c\nd"},
       {std::string(39, 'a') + "\n" + std::string(79, 'b') + "\n", "c\nd"}},
      // A chunk that passes the threshold twice rotates twice: each file is cut at its own line
      // break, however the output happened to be split into reads.
      {0,
       {std::string(120, 'e') + "\n" + std::string(120, 'f') + "\n", "g\nh"},
       {std::string(120, 'e') + "\n", std::string(120, 'f') + "\n", "g\nh"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.existing);
    logging_run run;
    write_file_bytes(run.path, std::string(c.existing, 'o'));
    ASSERT_TRUE(run.start(100));
    size_t total = c.existing;
    for (const std::string &chunk : c.chunks) {
      run.write(chunk);
      total += chunk.size();
      ASSERT_TRUE(run.copied(total));
    }
    EXPECT_EQ(run.finish(), 2u);
    std::vector<output_file> files = run.files();
    ASSERT_EQ(files.size(), c.expected.size());
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].bytes, c.expected[i]) << i;
    // Rotation by size leaves the request state alone.
    EXPECT_TRUE(run.becomes_idle());
  }
}

TEST(logging_thread, one_large_write_is_cut_at_the_threshold_and_not_at_its_first_line_feed) {
  // 500 lines of 100 bytes in one write, read in as few pieces as the pipe allows: the 30050th
  // byte falls inside line 301, so the rotated file ends with that line's line feed.
  std::string lines;
  for (int i = 0; i < 500; ++i) {
    std::string line = std::to_string(100000 + i);
    line.resize(99, '.');
    lines += line + "\n";
  }
  logging_run run;
  ASSERT_TRUE(run.start(30050));
  run.write(lines);
  ASSERT_TRUE(run.copied(lines.size()));
  EXPECT_EQ(run.finish(), 2u);
  std::vector<output_file> files = run.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].bytes.size(), 30100u);
  EXPECT_TRUE(files[0].bytes + files[1].bytes == lines);
}

TEST(logging_thread, a_threshold_with_the_top_bit_set_is_a_size_and_not_a_negative_number) {
  logging_run run;
  ASSERT_TRUE(run.start(0, 0x80000000));
  run.write("a\nb\n");
  ASSERT_TRUE(run.copied(4));
  EXPECT_EQ(run.finish(), 2u);
  EXPECT_EQ(run.files().size(), 1u);
}

TEST(logging_thread, utf16_output_starts_every_fresh_file_with_a_byte_order_mark) {
  logging_run run;
  ASSERT_TRUE(run.start());
  std::string first = utf16_bytes(L"ab\n");
  run.write(first);
  ASSERT_TRUE(run.copied(2 + first.size()));

  // U+4E0A is stored as the bytes 0A 4E: only the whole code unit 000A is a line feed.
  run.request_rotation();
  std::string second = utf16_bytes(L"\u4E0A\nz");
  run.write(second);
  ASSERT_TRUE(run.copied(4 + first.size() + second.size()));

  // A chunk that ends with its line feed leaves a fresh file holding only the mark.
  run.request_rotation();
  std::string third = utf16_bytes(L"\n");
  run.write(third);
  ASSERT_TRUE(run.copied(6 + first.size() + second.size() + third.size()));
  EXPECT_EQ(run.finish(), 2u);

  std::vector<output_file> files = run.files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].bytes, MARK + utf16_bytes(L"ab\n\u4E0A\n"));
  EXPECT_EQ(files[1].bytes, MARK + utf16_bytes(L"z\n"));
  EXPECT_EQ(files[2].bytes, MARK);
}

TEST(logging_thread, a_file_with_content_at_launch_gets_no_mark_but_its_successors_do) {
  logging_run run;
  write_file_bytes(run.path, "old\n");
  ASSERT_TRUE(run.start());
  std::string first = utf16_bytes(L"ab\n");
  run.write(first);
  ASSERT_TRUE(run.copied(4 + first.size()));
  run.request_rotation();
  std::string second = utf16_bytes(L"c\nd");
  run.write(second);
  ASSERT_TRUE(run.copied(4 + 2 + first.size() + second.size()));
  EXPECT_EQ(run.finish(), 2u);

  std::vector<output_file> files = run.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].bytes, "old\n" + utf16_bytes(L"ab\nc\n"));
  EXPECT_EQ(files[1].bytes, MARK + utf16_bytes(L"d"));
}

TEST(logging_thread, eight_bit_output_gets_no_mark) {
  logging_run run;
  ASSERT_TRUE(run.start());
  run.write("one\n");
  ASSERT_TRUE(run.copied(4));
  run.request_rotation();
  run.write("two\nthree");
  ASSERT_TRUE(run.copied(13));
  EXPECT_EQ(run.finish(), 2u);
  std::vector<output_file> files = run.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].bytes, "one\ntwo\n");
  EXPECT_EQ(files[1].bytes, "three");
}

TEST(logging_thread, a_taken_rotated_name_is_reported_once_and_output_stays_in_the_same_file) {
  logging_run run;
  // Reopening after the failed rename must not truncate what the file holds.
  run.creation_disposition = CREATE_ALWAYS;
  ASSERT_TRUE(run.start());
  run.write("first\n");
  ASSERT_TRUE(run.copied(6));

  // Every name the rotations can get is taken: they happen within the window of rotated names
  // (millisecond resolution) created here, which starts once the names are all there.
  std::vector<std::wstring> taken;
  ASSERT_TRUE(take_rotated_names(run.path, 1500, 500, 8000, &taken));
  event_mark mark = mark_events();
  // Only the one file is watched: reading the whole folder of taken names would outlast the window.
  auto holds = [&](const std::string &bytes) {
    return wait_until(10000, [&] { return read_file_bytes(run.path) == bytes; });
  };
  run.request_rotation();
  run.write("second\nthird\n");
  ASSERT_TRUE(holds("first\nsecond\nthird\n"));
  EXPECT_TRUE(run.becomes_idle());
  run.request_rotation();
  run.write("fourth\n");
  ASSERT_TRUE(holds("first\nsecond\nthird\nfourth\n"));
  EXPECT_TRUE(run.becomes_idle());
  EXPECT_EQ(run.finish(), 2u);

  EXPECT_EQ(read_file_bytes(run.path), "first\nsecond\nthird\nfourth\n");
  for (const std::wstring &name : taken) DeleteFileW(name.c_str());
  EXPECT_EQ(run.files().size(), 1u);

  std::vector<logged_event> failed = events_with_id(mark, EVT_ROTATE_FAILED);
  ASSERT_EQ(failed.size(), 1u) << describe(events_since(mark, GetCurrentProcessId()));
  EXPECT_EQ(failed[0].type, EVENTLOG_ERROR_TYPE);
  ASSERT_EQ(failed[0].inserts.size(), 5u);
  EXPECT_EQ(failed[0].inserts[0], SERVICE_NAME);
  EXPECT_EQ(failed[0].inserts[1], run.path);
  EXPECT_EQ(failed[0].inserts[2], L"MoveFile()");
  EXPECT_TRUE(std::find(taken.begin(), taken.end(), failed[0].inserts[3]) != taken.end()) << utf8(failed[0].inserts[3]);
  EXPECT_EQ(failed[0].inserts[4], error_text(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(events_with_id(mark, EVT_ROTATED).empty());
}

// A log reader holding the file for a moment without FILE_SHARE_DELETE delays the rotation; the
// output before and after it stays whole and in order.
TEST(logging_thread, a_rotation_waits_for_a_reader_that_holds_the_file_for_a_moment) {
  logging_run run;
  ASSERT_TRUE(run.start());
  run.write("first\n");
  ASSERT_TRUE(run.copied(6));
  event_mark mark = mark_events();
  {
    held_file reader(run.path, 100);
    ASSERT_TRUE(reader.held());
    run.request_rotation();
    run.write("second\nthird\n");
    ASSERT_TRUE(wait_for_event(mark, EVT_ROTATED_AFTER_RETRIES, 10000, nullptr, GetCurrentProcessId()));
  }
  ASSERT_TRUE(run.copied(19));
  EXPECT_EQ(run.finish(), 2u);
  std::vector<output_file> files = run.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].bytes, "first\nsecond\n");
  EXPECT_EQ(files[1].bytes, "third\n");
  std::vector<logged_event> rotated = events_with_id(mark, EVT_ROTATED_AFTER_RETRIES);
  ASSERT_EQ(rotated.size(), 1u);
  ASSERT_EQ(rotated[0].inserts.size(), 4u);
  EXPECT_EQ(rotated[0].inserts[2], run.directory + L"\\" + files[0].name);
  EXPECT_GE(std::wcstoul(rotated[0].inserts[3].c_str(), nullptr, 10), 1u);
  EXPECT_TRUE(events_with_id(mark, EVT_ROTATED).empty());
  EXPECT_TRUE(events_with_id(mark, EVT_ROTATE_FAILED).empty());
}

TEST(logging_thread, a_file_that_cannot_be_opened_again_at_once_is_retried) {
  logging_run run;
  // OPEN_EXISTING cannot open the path once the file has been moved aside, until it is back.
  run.creation_disposition = OPEN_EXISTING;
  write_file_bytes(run.path, "");
  ASSERT_TRUE(run.start());
  event_mark mark = mark_events();
  run.request_rotation();
  run.write("one\ntwo\n");
  ASSERT_TRUE(wait_for_event(mark, EVT_CREATE_FILE_FAILED, 10000, nullptr, GetCurrentProcessId()));
  write_file_bytes(run.path, "");
  ASSERT_TRUE(run.copied(8));
  run.write("three\n");
  ASSERT_TRUE(run.copied(14));
  EXPECT_EQ(run.finish(), 2u);
  std::vector<output_file> files = run.files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].bytes, "one\n");
  EXPECT_EQ(files[1].bytes, "two\nthree\n");
}

TEST(logging_output, a_write_that_keeps_failing_drops_the_data_and_is_reported_once) {
  std::wstring directory = scratch_directory(L"logging");
  std::wstring path = directory + L"\\read_only.log";
  write_file_bytes(path, "");
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  alignas(4) volatile LONG state = ROTATE_ONLINE_IDLE;
  logger log = {};
  log.service_name = SERVICE_NAME;
  log.path = path.c_str();
  log.file = file;
  log.online_state = &state;
  unsigned reported = 0;
  event_mark mark = mark_events();
  for (int round = 0; round < 2; ++round) {
    DWORD written = 99;
    EXPECT_EQ(write_output(&log, "data", 4, &written, &reported), 1);
    EXPECT_EQ(written, 0u);
  }
  EXPECT_EQ(reported, static_cast<unsigned>(REPORTED_WRITE_ERROR));
  CloseHandle(file);
  std::vector<logged_event> failed = events_with_id(mark, EVT_WRITE_OUTPUT_FAILED);
  ASSERT_EQ(failed.size(), 1u) << describe(events_since(mark, GetCurrentProcessId()));
  EXPECT_EQ(failed[0].inserts, (std::vector<std::wstring>{SERVICE_NAME, path, error_text(ERROR_ACCESS_DENIED)}));
  DeleteFileW(path.c_str());
  RemoveDirectoryW(directory.c_str());
}

TEST(logging_output, read_failures_are_reported_once_and_only_while_the_application_runs) {
  struct {
    LONG state;
    bool reported;
  } cases[] = {{ROTATE_ONLINE_IDLE, true}, {ROTATE_ONLINE_REQUESTED, false}, {ROTATE_ONLINE_OFF, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.state);
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    alignas(4) volatile LONG state = c.state;
    logger log = {};
    log.service_name = SERVICE_NAME;
    log.path = L"C:\\out.log";
    // Reading from the writing end fails with access denied, every time.
    log.pipe = write_end;
    log.online_state = &state;
    unsigned reported = 0;
    char buffer[LOGGING_CHUNK_SIZE];
    event_mark mark = mark_events();
    for (int round = 0; round < 2; ++round) {
      DWORD got = 99;
      EXPECT_EQ(read_output(&log, buffer, sizeof buffer, &got, &reported), -1);
      EXPECT_EQ(got, 0u);
    }
    std::vector<logged_event> failed = events_with_id(mark, EVT_READ_OUTPUT_FAILED);
    EXPECT_EQ(failed.size(), c.reported ? 1u : 0u) << describe(events_since(mark, GetCurrentProcessId()));
    if (c.reported && !failed.empty()) {
      EXPECT_EQ(failed[0].inserts,
                (std::vector<std::wstring>{SERVICE_NAME, L"C:\\out.log", error_text(ERROR_ACCESS_DENIED)}));
    }
    CloseHandle(read_end);
    CloseHandle(write_end);
  }
}

TEST(logging_output, the_end_of_the_output_is_no_read_failure) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(write_end, "last", 4, &written, nullptr));
  CloseHandle(write_end);
  // The application's exit breaks the pipe, often before the exit path has cleared the state.
  alignas(4) volatile LONG state = ROTATE_ONLINE_IDLE;
  logger log = {};
  log.service_name = SERVICE_NAME;
  log.path = L"C:\\out.log";
  log.pipe = read_end;
  log.online_state = &state;
  unsigned reported = 0;
  char buffer[LOGGING_CHUNK_SIZE];
  DWORD got = 0;
  event_mark mark = mark_events();
  ASSERT_EQ(read_output(&log, buffer, sizeof buffer, &got, &reported), 0);
  EXPECT_EQ(std::string(buffer, got), "last");
  EXPECT_EQ(read_output(&log, buffer, sizeof buffer, &got, &reported), -1);
  EXPECT_EQ(reported, 0u);
  EXPECT_TRUE(events_with_id(mark, EVT_READ_OUTPUT_FAILED).empty());
  CloseHandle(read_end);
}

TEST(logging_threads, the_wait_lets_them_drain_and_closes_their_handles_bounded) {
  output_streams streams = {};
  logging_run out(L"out.log");
  logging_run err(L"err.log");
  HANDLE out_file = open_output_file(out.path.c_str(), 3, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  HANDLE err_file = open_output_file(err.path.c_str(), 3, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(out_file && err_file);
  streams.rotate_stdout_online = ROTATE_ONLINE_IDLE;
  streams.rotate_stderr_online = ROTATE_ONLINE_IDLE;
  streams.stdout_thread =
      create_logging_thread(SERVICE_NAME, out.path.c_str(), 3, OPEN_ALWAYS, 128, &out.read_end, &out.write_end,
                            out_file, &streams.stdout_thread_id, &streams.rotate_stdout_online, nullptr);
  streams.stderr_thread =
      create_logging_thread(SERVICE_NAME, err.path.c_str(), 3, OPEN_ALWAYS, 128, &err.read_end, &err.write_end,
                            err_file, &streams.stderr_thread_id, &streams.rotate_stderr_online, nullptr);
  ASSERT_TRUE(streams.stdout_thread && streams.stderr_thread);
  out.read_end = err.read_end = nullptr;
  // The runs keep handles of their own to wait for the threads at their end.
  auto duplicate = [](HANDLE thread) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
  };
  out.thread = duplicate(streams.stdout_thread);
  err.thread = duplicate(streams.stderr_thread);

  // While the application's ends are open the wait gives up at its deadline.
  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(wait_for_logging_threads(&streams, 300), logging_drain::timed_out);
  EXPECT_GE(GetTickCount64() - before, 250u);
  EXPECT_EQ(streams.stdout_thread, nullptr);
  EXPECT_EQ(streams.stderr_thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(err.thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(out.finish(), 2u);

  // One thread serving both streams is waited for once, and what was written before the
  // application's end closed is in the file when the wait returns.
  streams.stdout_thread = duplicate(err.thread);
  streams.stderr_thread = streams.stdout_thread;
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += std::to_string(i) + " the last words before the exit\n";
  err.write(lines);
  CloseHandle(err.write_end);
  err.write_end = nullptr;
  EXPECT_EQ(wait_for_logging_threads(&streams, 20000), logging_drain::ended);
  EXPECT_EQ(streams.stdout_thread, nullptr);
  EXPECT_EQ(streams.stderr_thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(err.thread, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(read_file_bytes(err.path) == lines);
}

TEST(logging_thread, with_timestamp_lines_every_line_gets_one_stamp_when_its_first_byte_arrives) {
  for (DWORD mode : {TIMESTAMP_LINES_UTC, TIMESTAMP_LINES_LOCAL}) {
    SCOPED_TRACE(mode);
    logging_run run;
    run.timestamp_lines = mode;
    ASSERT_TRUE(run.start(300));
    uint64_t before = milliseconds_now();
    std::string written;
    auto send = [&](const std::string &bytes) {
      run.write(bytes);
      written += bytes;
    };
    send("first line\n");
    // A line split between two reads: the second half comes once the first is in the file.
    send("split ");
    ASSERT_TRUE(wait_until(10000, [&] {
      std::string all;
      for (const output_file &file : run.files()) all += file.bytes;
      return all.find("split ") != std::string::npos;
    }));
    Sleep(20);
    uint64_t between = milliseconds_now();
    send("across two reads\n");
    send("\n");
    send("x\n\n");
    send(std::string(1 << 20, 'm') + "\n");
    for (int i = 0; i < 50; ++i) send("line " + std::to_string(i) + " of fifty\n");
    send("no line feed at the end");
    EXPECT_EQ(run.finish(), 2u);
    uint64_t after = milliseconds_now();

    std::string why;
    std::vector<output_file> files = run.files();
    EXPECT_GT(files.size(), 3u) << "the size threshold rotates";
    std::vector<stamped_line> lines = stamped_files(files, false, &why);
    EXPECT_EQ(why, "");
    // The last line, unfinished when the output ended, is ended with the line feed the others had.
    EXPECT_TRUE(unstamped(lines) == written + "\n") << "the lines without their stamps are the output";
    ASSERT_EQ(lines.size(), 57u);
    EXPECT_EQ(lines[1].text, "split across two reads\n");
    EXPECT_LT(lines[1].utc_ms, between) << "stamped when its first byte arrived";
    EXPECT_EQ(lines[5].text.size(), (1u << 20) + 1) << "one stamp for a long line";
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].utc, mode == TIMESTAMP_LINES_UTC);
      EXPECT_EQ(lines[i].offset_minutes, mode == TIMESTAMP_LINES_UTC ? 0 : local_offset_minutes());
      EXPECT_GE(lines[i].utc_ms, before);
      EXPECT_LE(lines[i].utc_ms, after);
      if (i) { EXPECT_GE(lines[i].utc_ms, lines[i - 1].utc_ms) << "line " << i; }
    }
  }
}

TEST(logging_thread, with_timestamp_lines_utf16_output_gets_utf16_stamps_and_one_mark_per_file) {
  // Without a mark of the application's own, and with one: each file starts with one mark.
  for (bool own_mark : {false, true}) {
    SCOPED_TRACE(own_mark);
    logging_run run;
    run.timestamp_lines = TIMESTAMP_LINES_UTC;
    ASSERT_TRUE(run.start(200));
    std::string written = own_mark ? MARK : "";
    for (int i = 0; i < 20; ++i) written += utf16_bytes(L"\u4E0Aline " + std::to_wstring(i) + L"\n");
    // The first read decides the encoding; the second line is split between two reads.
    size_t first = written.find(utf16_bytes(L"line 1")) + 4;
    run.write(written.substr(0, first));
    ASSERT_TRUE(run.copied(MARK.size() + 2 * 2 * 25 + first - (own_mark ? MARK.size() : 0)));
    run.write(written.substr(first));
    EXPECT_EQ(run.finish(), 2u);

    std::string why;
    std::vector<output_file> files = run.files();
    EXPECT_GT(files.size(), 2u);
    std::vector<stamped_line> lines = stamped_files(files, true, &why);
    EXPECT_EQ(why, "");
    EXPECT_TRUE(unstamped(lines) == written.substr(own_mark ? MARK.size() : 0));
    EXPECT_EQ(lines.size(), 20u);
  }
}

// AppRotateEvery daily, with the clock moved across midnight by the test: the output of the new
// day starts a new file at the first line break, an empty file is not rotated, and a file from
// before the launch whose last write was yesterday is rotated by the first output of today.
TEST(logging_thread, rotation_by_the_clock_cuts_at_the_first_line_break_of_the_new_period) {
  struct {
    const char *name;
    const char *existing;  // the file's content at the launch, written "yesterday"
    const char *before;  // written on the first day
    const char *after;  // written once the clock is on the next day
    const char *rotated;  // the copy, or null when nothing is rotated
    const char *current;
  } cases[] = {
      {"the file ends at a line break", "", "late\n", "early\nmore\n", "late\n", "early\nmore\n"},
      {"a line runs across midnight", "", "part", " rest\nnext\n", "part rest\n", "next\n"},
      {"the file is empty at midnight", "", "", "first\n", nullptr, "first\n"},
      {"no line break yet", "", "a", "b", nullptr, "ab"},
      {"a file from yesterday", "old\n", "", "new\n", "old\n", "new\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    local_time_seam clock;
    logging_run run;
    if (c.existing[0]) {
      write_file_bytes(run.path, c.existing);
      SYSTEMTIME yesterday = {2027, 1, 1, 4, 18, 0, 0, 0}, utc = {};
      ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &yesterday, &utc));
      ASSERT_TRUE(set_last_write_time(run.path, utc));
    }
    clock.set(2027, 1, 5, 23, 59, 50);
    run.rotate_every = {rotate_every::daily, 0};
    ASSERT_TRUE(run.start());
    size_t total = strlen(c.existing) + strlen(c.before);
    if (c.before[0]) {
      run.write(c.before);
      ASSERT_TRUE(run.copied(total));
    }
    clock.set(2027, 1, 6, 0, 0, 5);
    run.write(c.after);
    total += strlen(c.after);
    ASSERT_TRUE(run.copied(total));
    EXPECT_EQ(run.finish(), 2u);
    std::vector<output_file> files = run.files();
    ASSERT_EQ(files.size(), c.rotated ? 2u : 1u);
    if (c.rotated) { EXPECT_EQ(files[0].bytes, c.rotated); }
    EXPECT_EQ(files.back().name, L"out.log");
    EXPECT_EQ(files.back().bytes, c.current);
  }
}
