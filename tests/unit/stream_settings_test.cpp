#include <gtest/gtest.h>

#include "config.h"
#include "owned.h"
#include "redirection.h"
#include "catalogue.h"
#include "harness/events.h"
#include "harness/records.h"
#include "harness/registry.h"

#include <string>
#include <vector>

namespace {

// 77 is neither a default passed by read_stream nor a number stored by a test, so an output that
// was left alone can be told from one that was set.
struct parameters {
  DWORD share = 77, disposition = 77, flags = 77;
};

// Reads with the variables in the path expanded and with 3, 4 and 128 as the defaults. No size is
// passed for the path, so the vector must have STREAM_PATH_CAPACITY characters.
int read_stream(HKEY key, const wchar_t *stream, std::vector<wchar_t> &path, parameters &p) {
  return get_createfile_parameters(key, stream, path.data(), true, &p.share, 3, &p.disposition, 4, &p.flags, 128);
}

// Returns nothing because ASSERT_NE can only be used in a void function. A failure there ends this
// helper, not the test that called it.
void write_file(const std::wstring &path, const char *bytes) {
  // Opened without sharing, so this fails while another handle to the file is still open.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(file, bytes, static_cast<DWORD>(strlen(bytes)), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

TEST(get_createfile_parameters, reads_the_parameters_only_for_a_stream_with_a_path) {
  scratch_key scratch;
  // Parameters of a stream without a path are neither read nor changed.
  scratch.set_number(L"AppStdoutShareMode", 9);
  scratch.set_text(L"AppStdoutCreationDisposition", L"unreadable", REG_SZ);
  owned_key key = scratch.open();
  std::vector<wchar_t> path(STREAM_PATH_CAPACITY, L'Z');
  parameters p;
  EXPECT_EQ(read_stream(key.get(), VALUE_APP_STDOUT, path, p), 0);
  EXPECT_EQ(path[0], L'\0');
  EXPECT_EQ(p.share, 77u);
  EXPECT_EQ(p.disposition, 77u);
  EXPECT_EQ(p.flags, 77u);

  // With a path, stored numbers of at most four bytes count, absent ones take their defaults.
  scratch.set_text(VALUE_APP_STDOUT, L"\"%SystemRoot%\\out.log\"", REG_EXPAND_SZ);
  scratch.set_text(L"AppStdoutCreationDisposition", L"2", REG_SZ);
  EXPECT_EQ(read_stream(key.get(), VALUE_APP_STDOUT, path, p), 0);
  EXPECT_EQ(std::wstring(path.data()), expanded(L"%SystemRoot%\\out.log"));
  EXPECT_EQ(p.share, 9u);
  EXPECT_EQ(p.disposition, static_cast<DWORD>(L'2'));
  EXPECT_EQ(p.flags, 128u);

  // The editor's form keeps the path as stored.
  EXPECT_EQ(get_createfile_parameters(key.get(), VALUE_APP_STDOUT, path.data(), false, &p.share, 3, &p.disposition, 4,
                                      &p.flags, 128),
            0);
  EXPECT_STREQ(path.data(), L"%SystemRoot%\\out.log");
}

TEST(get_createfile_parameters, gives_each_unreadable_value_its_result) {
  struct case_t {
    const wchar_t *value;
    int result;
  } cases[] = {
      {L"AppStderr", 2},
      {L"AppStderrShareMode", 4},
      {L"AppStderrCreationDisposition", 6},
      {L"AppStderrFlagsAndAttributes", 8},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.result);
    scratch_key scratch;
    // The parameters are only read once there is a path, so the last three cases need a good one.
    // In the first case the path itself is the bad value.
    if (c.result != 2) scratch.set_text(VALUE_APP_STDERR, L"C:\\err.log", REG_EXPAND_SZ);
    // Too long for a number, and for the path's buffer.
    std::wstring too_long = c.result == 2 ? std::wstring(STREAM_PATH_CAPACITY, L'p') : L"12345";
    // "12345" and its terminator take 12 bytes where a number has four. The path has
    // STREAM_PATH_CAPACITY characters, which leaves no room for its terminator.
    scratch.set_text(c.value, too_long, REG_SZ);
    owned_key key = scratch.open();
    std::vector<wchar_t> path(STREAM_PATH_CAPACITY);
    parameters p;
    event_mark mark = mark_events();
    EXPECT_EQ(read_stream(key.get(), VALUE_APP_STDERR, path, p), c.result);
    std::vector<logged_event> events = own_events(mark);
    // Exactly one event: reading stops at the first bad value and reports it once, by its full
    // value name.
    ASSERT_EQ(events.size(), 1u) << describe(events);
    EXPECT_EQ(events[0].id, EVT_READ_VALUE_FAILED);
    EXPECT_EQ(events[0].inserts[0], c.value);
  }
}

TEST(get_createfile_parameters, reports_value_names_that_do_not_fit) {
  scratch_key scratch;
  owned_key key = scratch.open();
  std::vector<wchar_t> path(STREAM_PATH_CAPACITY);
  parameters p;
  struct case_t {
    std::wstring stream;
    int result;
    std::wstring insert;
  } cases[] = {
      {std::wstring(29, L's'), 1, std::wstring(29, L's')},
      {std::wstring(20, L's'), 3, L"ShareMode"},
      // "FlagsAndAttributes" is shorter than "CreationDisposition": result 7 can't happen.
      {std::wstring(10, L's'), 5, L"CreationDisposition"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.result);
    // Where the stream's own name fits, it needs a stored path, or its parameters would not be
    // looked at.
    scratch.set_text(c.stream.c_str(), L"C:\\x.log", REG_SZ);
    event_mark mark = mark_events();
    EXPECT_EQ(read_stream(key.get(), c.stream.c_str(), path, p), c.result);
    std::vector<logged_event> events = own_events(mark);
    ASSERT_EQ(events.size(), 1u) << describe(events);
    EXPECT_EQ(events[0].id, EVT_OUT_OF_MEMORY);
    // The event names the part being handled at the time: the stream when its own name is too
    // long, otherwise the parameter that was to be added to it.
    EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{c.insert, L"get_createfile_parameters()"}));
  }
}

TEST(load_stream_settings, stops_at_the_first_stream_that_fails) {
  scratch_key scratch;
  scratch.set_text(VALUE_APP_STDIN, L"C:\\in.txt", REG_EXPAND_SZ);
  scratch.set_number(L"AppStdinShareMode", 1);
  scratch.set_text(VALUE_APP_STDERR, L"C:\\err.log", REG_EXPAND_SZ);
  scratch.set_text(L"AppStderrFlagsAndAttributes", L"12345", REG_SZ);
  test_record record = make_record(scratch);
  owned_key key = scratch.open();
  EXPECT_EQ(load_stream_settings(record.get(), key.get(), true), stream_settings_read::stderr_failed);
  EXPECT_STREQ(record->app_stdin, L"C:\\in.txt");
  EXPECT_EQ(record->app_stdin_share_mode, 1u);
  EXPECT_EQ(record->app_stdin_creation_disposition, 3u);
  EXPECT_EQ(record->app_stdout[0], L'\0');
  EXPECT_EQ(record->app_stdout_share_mode, 3u);
  // The failing stream is left with nothing to open.
  EXPECT_EQ(record->app_stderr[0], L'\0');
  EXPECT_EQ(record->app_stderr_share_mode, 0u);
  EXPECT_EQ(record->app_stderr_creation_disposition, 0u);
  EXPECT_EQ(record->app_stderr_flags_and_attributes, 0u);

  owned_key key_again = scratch.open();
  RegDeleteValueW(key_again.get(), L"AppStderrFlagsAndAttributes");
  scratch.set_text(L"AppStdinCreationDisposition", L"12345", REG_SZ);
  EXPECT_EQ(load_stream_settings(record.get(), key.get(), true), stream_settings_read::stdin_failed);
  EXPECT_EQ(record->app_stdin[0], L'\0');
}

TEST(createfile_parameter_writers, join_the_stream_and_parameter_names) {
  scratch_key scratch;
  owned_key key = scratch.open();
  EXPECT_EQ(set_createfile_parameter(key.get(), VALUE_APP_STDERR, PARAMETER_CREATION_DISPOSITION, 2),
            value_write::written);
  DWORD type = 0;
  EXPECT_EQ(scratch.number(L"AppStderrCreationDisposition", &type), 2u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  delete_createfile_parameter(key.get(), VALUE_APP_STDERR, PARAMETER_CREATION_DISPOSITION);
  EXPECT_FALSE(scratch.has_value(L"AppStderrCreationDisposition"));
  // Deleting what is not there is no failure worth a message.
  event_mark mark = mark_events();
  delete_createfile_parameter(key.get(), VALUE_APP_STDERR, PARAMETER_SHARE_MODE);
  EXPECT_TRUE(own_events(mark).empty());

  const std::wstring long_stream(20, L's');
  mark = mark_events();
  EXPECT_EQ(set_createfile_parameter(key.get(), long_stream.c_str(), PARAMETER_SHARE_MODE, 1), value_write::failed);
  delete_createfile_parameter(key.get(), long_stream.c_str(), PARAMETER_SHARE_MODE);
  std::vector<logged_event> events = own_events(mark);
  ASSERT_EQ(events.size(), 2u) << describe(events);
  EXPECT_EQ(events[0].id, EVT_OUT_OF_MEMORY);
  EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{L"ShareMode", L"set_createfile_parameter()"}));
  EXPECT_EQ(events[1].inserts, (std::vector<std::wstring>{L"ShareMode", L"delete_createfile_parameter()"}));
  EXPECT_TRUE(scratch.value_names().empty());
}

TEST(open_output_file, truncates_or_appends_by_the_disposition) {
  std::wstring folder = scratch_directory(L"kovistream");
  std::wstring path = folder + L"\\out.log";
  struct case_t {
    DWORD disposition;
    std::string content;
  } cases[] = {
      {CREATE_ALWAYS, "new"},
      {OPEN_ALWAYS, "old content new"},
      {OPEN_EXISTING, "old content new"},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.disposition);
    write_file(path, "old content ");
    HANDLE file =
        open_output_file(path.c_str(), FILE_SHARE_READ | FILE_SHARE_WRITE, c.disposition, FILE_ATTRIBUTE_NORMAL);
    ASSERT_NE(file, nullptr);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(file, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "new", 3, &written, nullptr));
    CloseHandle(file);
    EXPECT_EQ(read_file_bytes(path), c.content);
  }
  DeleteFileW(path.c_str());
  RemoveDirectoryW(folder.c_str());
}

TEST(open_output_file, reports_a_file_it_cannot_open) {
  std::wstring path = scratch_directory(L"kovistream") + L"\\missing\\out.log";
  event_mark mark = mark_events();
  // OPEN_ALWAYS creates a missing file but not a missing folder, hence the error for the path and
  // not for the file. Failure is a null handle, not INVALID_HANDLE_VALUE.
  EXPECT_EQ(open_output_file(path.c_str(), 3, OPEN_ALWAYS, 128), nullptr);
  std::vector<logged_event> events = own_events(mark);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(events[0].id, EVT_CREATE_FILE_FAILED);
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{path, error_text(ERROR_PATH_NOT_FOUND)}));
}
