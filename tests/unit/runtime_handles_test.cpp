// The standard handles a launch hands to the application (without a console, so that the test
// process keeps its own).
#include <gtest/gtest.h>

#include "config.h"
#include "harness/events.h"
#include "harness/harness.h"
#include "redirection.h"
#include "catalogue.h"
#include "runtime_internal.h"

namespace {

struct handles_fixture : testing::Test {
  kovi_service_t *service = nullptr;
  output_streams streams = {};
  // Sets the structure's size and zeroes the rest, so the handles start out null.
  STARTUPINFOW startup = {sizeof startup};
  std::wstring directory = scratch_directory(L"handles");
  event_mark mark = mark_events();

  void SetUp() override {
    service = alloc_kovi_service();
    ASSERT_TRUE(service);
    // Defaults go in first, so that the name and the console setting below are not overwritten.
    set_service_defaults(service);
    wcscpy(service->name, L"handles");
    service->app_no_console = 1;
  }
  void TearDown() override {
    // Tests that read a file back have already released the handles, so this call has to cope with
    // a startup that was released before.
    release_startup_handles(&startup);
    cleanup_kovi_service(service);
  }
  void write(HANDLE handle, const char *text) {
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(handle, text, static_cast<DWORD>(strlen(text)), &written, nullptr));
  }
};

}  // namespace

TEST_F(handles_fixture, without_paths_or_console_the_application_gets_no_handles) {
  service->app_rotate_online = true;
  EXPECT_EQ(setup_standard_handles(service, &streams, &startup), handles_result::set_up);
  EXPECT_TRUE(startup.dwFlags & STARTF_USESTDHANDLES);
  EXPECT_EQ(startup.hStdInput, nullptr);
  EXPECT_EQ(startup.hStdOutput, nullptr);
  EXPECT_EQ(startup.hStdError, nullptr);
  EXPECT_EQ(streams.rotate_stdout_online, 0);
  EXPECT_EQ(streams.rotate_stderr_online, 0);
  EXPECT_EQ(setup_standard_handles(service, &streams, nullptr), handles_result::no_startup_information);
}

// Two handles of their own would each write at their own position; one shared handle appends.
TEST_F(handles_fixture, stdout_and_stderr_naming_one_file_in_other_letter_case_share_a_handle) {
  std::wstring path = directory + L"\\Both.log";
  std::wstring other = directory + L"\\BOTH.LOG";
  wcscpy(service->app_stdout, path.c_str());
  wcscpy(service->app_stderr, other.c_str());
  service->app_stderr_share_mode = 0;
  ASSERT_EQ(setup_standard_handles(service, &streams, &startup), handles_result::set_up);
  ASSERT_NE(startup.hStdOutput, nullptr);
  ASSERT_NE(startup.hStdError, nullptr);
  EXPECT_EQ(service->app_stderr_share_mode, service->app_stdout_share_mode);
  write(startup.hStdOutput, "one ");
  write(startup.hStdError, "two");
  release_startup_handles(&startup);
  EXPECT_EQ(read_file_bytes(path), "one two");
}

// AppRotateOnline without AppRotateFiles: no logging thread, the file itself, both flags off.
TEST_F(handles_fixture, online_rotation_without_rotation_at_start_writes_straight_to_the_files) {
  std::wstring out = directory + L"\\out.log", err = directory + L"\\err.log";
  wcscpy(service->app_stdout, out.c_str());
  wcscpy(service->app_stderr, err.c_str());
  service->app_rotate_online = true;
  ASSERT_EQ(setup_standard_handles(service, &streams, &startup), handles_result::set_up);
  EXPECT_EQ(GetFileType(startup.hStdOutput), static_cast<DWORD>(FILE_TYPE_DISK));
  EXPECT_EQ(GetFileType(startup.hStdError), static_cast<DWORD>(FILE_TYPE_DISK));
  EXPECT_EQ(streams.stdout_thread, nullptr);
  EXPECT_EQ(streams.rotate_stdout_online, 0);
  EXPECT_EQ(streams.rotate_stderr_online, 0);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(startup.hStdOutput, &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
}

// AppTimestampLines puts the logging thread between the application and its file even without
// rotation; the rotate control then finds nothing to rotate.
TEST_F(handles_fixture, time_stamps_without_rotation_go_through_a_logging_thread_with_online_rotation_off) {
  std::wstring out = directory + L"\\stamped.log";
  wcscpy(service->app_stdout, out.c_str());
  service->app_timestamp_lines = TIMESTAMP_LINES_UTC;
  service->app_rotate_online = true;
  ASSERT_EQ(setup_standard_handles(service, &streams, &startup), handles_result::set_up);
  EXPECT_EQ(GetFileType(startup.hStdOutput), static_cast<DWORD>(FILE_TYPE_PIPE));
  EXPECT_NE(streams.stdout_thread, nullptr);
  EXPECT_EQ(streams.rotate_stdout_online, 0);
  write(startup.hStdOutput, "stamped\n");
  release_startup_handles(&startup);
  EXPECT_EQ(wait_for_logging_threads(&streams, 10000), logging_drain::ended);
  std::string bytes = read_file_bytes(out);
  EXPECT_EQ(bytes.size(), sizeof "2027-01-03T14:05:09.123Z stamped\n" - 1) << bytes;
  EXPECT_EQ(bytes.substr(bytes.size() - 10), "Z stamped\n");
}

TEST_F(handles_fixture, a_missing_stdin_file_fails_with_its_path_and_error) {
  std::wstring input = directory + L"\\missing.txt";
  wcscpy(service->app_stdin, input.c_str());
  EXPECT_EQ(setup_standard_handles(service, &streams, &startup), handles_result::stdin_failed);
  std::vector<logged_event> events = events_since(mark, GetCurrentProcessId());
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(events[0].id, EVT_CREATE_FILE_FAILED);
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{input, error_text(ERROR_FILE_NOT_FOUND)}));
}

TEST_F(handles_fixture, rotation_at_start_moves_the_old_output_aside_before_opening) {
  std::wstring out = directory + L"\\rotated.log";
  write_file_bytes(out, "before\n");
  wcscpy(service->app_stdout, out.c_str());
  service->app_rotate_files = true;
  ASSERT_EQ(setup_standard_handles(service, &streams, &startup), handles_result::set_up);
  write(startup.hStdOutput, "after\n");
  release_startup_handles(&startup);
  EXPECT_EQ(read_file_bytes(out), "after\n");
  std::vector<logged_event> events = events_since(mark, GetCurrentProcessId());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].id, EVT_ROTATED);
  ASSERT_EQ(events[0].inserts.size(), 3u);
  EXPECT_EQ(read_file_bytes(events[0].inserts[2]), "before\n");
}
