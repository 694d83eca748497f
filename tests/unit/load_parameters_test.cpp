/*
 * Checks how a service's settings travel from the registry into a record: which field each value
 * fills, which default stands in for it, and which events are logged on the way. The usual path is
 * to write values under a scratch key, make a record for it, mark the event log, load, and then
 * compare the record and the events logged since the mark. The mark has to be taken before the
 * load, or its events would be missed. A setting that cannot be used mostly costs a warning and
 * gets its default, while a missing application, a key that does not open or an unreadable stream
 * setting ends the load with its own result. Event inserts are compared in order, as the text a
 * reader of the log would see.
 */
#include <gtest/gtest.h>

#include "config.h"
#include "owned.h"
#include "catalogue.h"
#include "harness/events.h"
#include "harness/records.h"
#include "harness/registry.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// A key that loads without any warning.
void write_minimal(const scratch_key &scratch, const std::wstring &application = L"C:\\app\\app.exe") {
  // Leaving out the parameters or the directory would log events, and leaving out the application
  // would end the load, so tests that expect an empty event list start from these three. A failed
  // ASSERT returns from this helper only; the calling test carries on.
  ASSERT_TRUE(scratch.set_text(VALUE_APPLICATION, application, REG_EXPAND_SZ));
  ASSERT_TRUE(scratch.set_text(VALUE_APP_PARAMETERS, L"-p 1", REG_EXPAND_SZ));
  ASSERT_TRUE(scratch.set_text(VALUE_APP_DIRECTORY, L"C:\\app", REG_EXPAND_SZ));
}

// The expected last resort for the working directory, asked of the system because the path differs
// between machines.
std::wstring windows_directory() {
  wchar_t path[MAX_PATH] = {};
  GetWindowsDirectoryW(path, MAX_PATH);
  return path;
}

using inserts = std::vector<std::wstring>;

}  // namespace

TEST(load_parameters, applies_every_default_to_an_empty_key) {
  scratch_key scratch;
  write_minimal(scratch);
  // The defaults must be the same whether the load is for a start or for editing.
  for (bool starting : {true, false}) {
    test_record record = make_record(scratch, false);
    // Leftovers that a load must overwrite.
    record->app_throttle = record->app_restart_delay = 7;
    record->app_rotate_files = true;
    record->app_rotate_online = true;
    record->app_timestamp_lines = TIMESTAMP_LINES_UTC;
    event_mark mark = mark_events();
    ASSERT_EQ(load_parameters(record.get(), starting), parameters_load_result::loaded);
    EXPECT_TRUE(own_events(mark).empty()) << describe(own_events(mark));
    EXPECT_STREQ(record->application, L"C:\\app\\app.exe");
    EXPECT_STREQ(record->app_parameters, L"-p 1");
    EXPECT_STREQ(record->app_directory, L"C:\\app");
    EXPECT_EQ(record->app_affinity, 0u);
    EXPECT_EQ(record->app_environment, nullptr);
    EXPECT_EQ(record->app_environment_extra, nullptr);
    // The service role starts from zero: no priority flag at all, which launches normally.
    EXPECT_EQ(record->app_priority, 0u);
    EXPECT_FALSE(record->app_rotate_files);
    EXPECT_FALSE(record->app_rotate_online);
    EXPECT_EQ(record->app_stdout[0], L'\0');
    EXPECT_EQ(record->app_restart_delay, 0u);
    EXPECT_EQ(record->app_throttle, 1500u);
    // Each set bit stands for a stop method that may be used, so the default of all bits set skips
    // none.
    EXPECT_EQ(record->stop_method, 0xFFFFFFFFu);
    EXPECT_EQ(record->app_stop_method_console, 1500u);
    EXPECT_EQ(record->app_stop_method_window, 1500u);
    EXPECT_EQ(record->app_stop_method_threads, 1500u);
    EXPECT_EQ(record->default_exit_action, static_cast<DWORD>(EXIT_ACTION_RESTART));
    EXPECT_EQ(record->app_timestamp_lines, static_cast<DWORD>(TIMESTAMP_LINES_OFF));
  }
}

TEST(load_parameters, reads_every_stored_setting) {
  scratch_key scratch;
  write_minimal(scratch);
  // The stored text is a list of processor numbers and the field is a bit mask: processor 0
  // becomes bit 0, which is the 1 expected below.
  scratch.set_text(VALUE_APP_AFFINITY, L"0");
  scratch.set_list(VALUE_APP_ENVIRONMENT, {L"A=1", L"B=2"});
  scratch.set_list(VALUE_APP_ENVIRONMENT_EXTRA, {L"C=3"});
  scratch.set_number(VALUE_APP_PRIORITY, BELOW_NORMAL_PRIORITY_CLASS);
  // 5 and 9 are chosen instead of 1 to show that any of these non-zero numbers switches the
  // setting on.
  scratch.set_number(VALUE_APP_ROTATE_FILES, 5);
  scratch.set_number(VALUE_APP_ROTATE_ONLINE, 9);
  scratch.set_number(VALUE_APP_ROTATE_SECONDS, 60);
  // The two size values fill separate fields and are checked one by one, so swapping them would
  // show.
  scratch.set_number(VALUE_APP_ROTATE_BYTES, 1000);
  scratch.set_number(VALUE_APP_ROTATE_BYTES_HIGH, 2);
  scratch.set_number(VALUE_APP_NO_CONSOLE, 1);
  scratch.set_number(VALUE_APP_TIMESTAMP_LINES, TIMESTAMP_LINES_LOCAL);
  scratch.set_number(VALUE_APP_ROTATE_KEEP, 4);
  scratch.set_number(VALUE_APP_ROTATE_KEEP_DAYS, 30);
  scratch.set_number(VALUE_APP_ROTATE_COMPRESS, 1);
  scratch.set_text(VALUE_APP_STDOUT, L"C:\\log\\out.log", REG_EXPAND_SZ);
  // Of the stream's CreateFile parameters only this one is stored. The share mode of 3 and the
  // flags of 128 expected below are therefore defaults.
  scratch.set_number(L"AppStdoutCreationDisposition", CREATE_ALWAYS);
  scratch.set_number(VALUE_APP_RESTART_DELAY, 250);
  scratch.set_number(VALUE_APP_THROTTLE, 3000);
  // The stored bits name the methods to leave out, and the record keeps the complement: 6 becomes
  // 0xFFFFFFF9.
  scratch.set_number(VALUE_APP_STOP_METHOD_SKIP, 6);
  scratch.set_number(VALUE_APP_STOP_METHOD_CONSOLE, 10);
  scratch.set_number(VALUE_APP_STOP_METHOD_WINDOW, 20);
  scratch.set_number(VALUE_APP_STOP_METHOD_THREADS, 30);
  // A null name addresses the default value of the subkey. The lower-case spelling also shows that
  // the action's name is matched without regard to case.
  scratch.set_text(nullptr, L"suicide", REG_SZ, SUBKEY_APP_EXIT);

  test_record record = make_record(scratch, false);
  event_mark mark = mark_events();
  ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
  EXPECT_TRUE(own_events(mark).empty()) << describe(own_events(mark));
  EXPECT_EQ(record->app_affinity, 1u);
  ASSERT_NE(record->app_environment, nullptr);
  // The length counts characters, nulls included: 3 + 1 for A=1, 3 + 1 for B=2 and 1 for the
  // closing null make 9. Both strings are built with a length because a comparison up to the first
  // null would see only A=1.
  EXPECT_EQ(std::wstring(record->app_environment, record->app_environment_length), std::wstring(L"A=1\0B=2\0\0", 9));
  EXPECT_EQ(std::wstring(record->app_environment_extra, record->app_environment_extra_length),
            std::wstring(L"C=3\0\0", 5));
  EXPECT_EQ(record->app_priority, static_cast<DWORD>(BELOW_NORMAL_PRIORITY_CLASS));
  EXPECT_TRUE(record->app_rotate_files);
  EXPECT_TRUE(record->app_rotate_online);
  EXPECT_EQ(record->app_rotate_seconds, 60u);
  EXPECT_EQ(record->app_rotate_bytes_low, 1000u);
  EXPECT_EQ(record->app_rotate_bytes_high, 2u);
  EXPECT_EQ(record->app_no_console, 1u);
  EXPECT_EQ(record->app_timestamp_lines, static_cast<DWORD>(TIMESTAMP_LINES_LOCAL));
  EXPECT_EQ(record->app_rotate_keep, 4u);
  EXPECT_EQ(record->app_rotate_keep_days, 30u);
  EXPECT_TRUE(record->app_rotate_compress);
  EXPECT_STREQ(record->app_stdout, L"C:\\log\\out.log");
  EXPECT_EQ(record->app_stdout_share_mode, 3u);
  EXPECT_EQ(record->app_stdout_creation_disposition, static_cast<DWORD>(CREATE_ALWAYS));
  EXPECT_EQ(record->app_stdout_flags_and_attributes, 128u);
  EXPECT_EQ(record->app_restart_delay, 250u);
  EXPECT_EQ(record->app_throttle, 3000u);
  EXPECT_EQ(record->stop_method, ~6u);
  EXPECT_EQ(record->app_stop_method_console, 10u);
  EXPECT_EQ(record->app_stop_method_window, 20u);
  EXPECT_EQ(record->app_stop_method_threads, 30u);
  EXPECT_EQ(record->default_exit_action, static_cast<DWORD>(EXIT_ACTION_SUICIDE));
}

TEST(load_parameters, fails_without_application_and_leaves_an_empty_key) {
  scratch_key scratch;
  // Confirms that the key is absent at first, so that finding it after the load proves the load
  // created it.
  ASSERT_FALSE(scratch.has_key());
  test_record record = make_record(scratch, false);
  event_mark mark = mark_events();
  // The key is created before the application is read, which is why it remains, empty, although
  // the load fails.
  EXPECT_EQ(load_parameters(record.get(), false), parameters_load_result::application_not_read);
  EXPECT_TRUE(scratch.has_key());
  EXPECT_EQ(record->application[0], L'\0');
  std::vector<logged_event> events = own_events(mark);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(events[0].id, EVT_READ_VALUE_FAILED);
  EXPECT_EQ(events[0].inserts, (inserts{L"Application", error_text(ERROR_FILE_NOT_FOUND)}));
}

TEST(load_parameters, fails_when_the_key_cannot_be_opened) {
  scratch_key scratch;
  // Windows refuses a non-volatile subkey below a volatile key, so the parameters key cannot come
  // into being here and the load gets no further than opening it.
  ASSERT_TRUE(scratch.make_service_key_volatile());
  test_record record = make_record(scratch, false);
  event_mark mark = mark_events();
  EXPECT_EQ(load_parameters(record.get(), true), parameters_load_result::key_not_opened);
  EXPECT_EQ(event_ids(own_events(mark)), (std::vector<DWORD>{EVT_OPEN_KEY_FAILED}));
}

TEST(load_parameters, falls_back_to_the_application_folder_or_the_windows_directory) {
  struct case_t {
    const char *what;
    const wchar_t *application;
    // Tells a value that is absent from one that is stored but empty. Both lead to the fallback,
    // but they log different events.
    bool store_directory;
    const wchar_t *stored_directory;
    std::wstring directory;
    bool warned;
  } cases[] = {
      {"a drive root keeps its backslash", L"C:\\app.exe", false, nullptr, L"C:\\", true},
      {"the application's folder", L"C:\\tools\\bin\\app.exe", false, nullptr, L"C:\\tools\\bin", true},
      {"forward slashes count", L"C:/tools/app.exe", false, nullptr, L"C:/tools", true},
      {"no separator: the Windows directory", L"app.exe", false, nullptr, windows_directory(), true},
      {"an empty value counts as missing", L"C:\\tools\\app.exe", true, L"", L"C:\\tools", true},
      {"a stored directory is unquoted", L"C:\\app.exe", true, L"\"C:\\a dir\"", L"C:\\a dir", false},
  };
  // The fallback cuts the application's path at its last separator, slash or backslash. For
  // C:\app.exe that would leave C:, which Windows reads as the current directory of that drive, so
  // the backslash of a root is kept.
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_key scratch;
    scratch.set_text(VALUE_APPLICATION, c.application, REG_EXPAND_SZ);
    // Stored, though empty, so that the parameters add no events to those of the directory.
    scratch.set_text(VALUE_APP_PARAMETERS, L"", REG_EXPAND_SZ);
    if (c.store_directory) scratch.set_text(VALUE_APP_DIRECTORY, c.stored_directory, REG_EXPAND_SZ);
    test_record record = make_record(scratch, false);
    event_mark mark = mark_events();
    ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
    EXPECT_EQ(record->app_directory, c.directory);
    std::vector<logged_event> events = own_events(mark);
    if (!c.warned) {
      EXPECT_TRUE(events.empty()) << describe(events);
      continue;
    }
    // An absent value has been reported as unreadable before the fallback is announced.
    std::vector<DWORD> expected = {EVT_READ_VALUE_FAILED, EVT_NO_APP_DIRECTORY};
    // An empty value is read successfully, so only the announcement of the fallback remains.
    if (c.store_directory) expected.erase(expected.begin());
    ASSERT_EQ(event_ids(events), expected) << describe(events);
    const logged_event &warning = events.back();
    EXPECT_EQ(warning.type, EVENTLOG_WARNING_TYPE);
    // The last insert is the directory actually chosen, so the log tells where the application
    // will run.
    EXPECT_EQ(warning.inserts, (inserts{L"AppDirectory", scratch.name, c.directory}));
  }
}

TEST(load_parameters, expands_reg_expand_sz_only_for_a_start) {
  scratch_key scratch;
  const wchar_t *stored = L"%SystemRoot%\\system32\\cmd.exe";
  scratch.set_text(VALUE_APPLICATION, stored, REG_EXPAND_SZ);
  scratch.set_text(VALUE_APP_PARAMETERS, L"/c %SystemRoot%", REG_EXPAND_SZ);
  scratch.set_text(VALUE_APP_DIRECTORY, L"%SystemRoot%", REG_EXPAND_SZ);
  scratch.set_text(VALUE_APP_STDOUT, L"%SystemRoot%\\out.log", REG_EXPAND_SZ);
  // Stored as REG_SZ on purpose, with the same kind of reference as its neighbour, so that the
  // value type alone decides whether it is expanded.
  scratch.set_text(VALUE_APP_STDERR, L"%SystemRoot%\\err.log", REG_SZ);

  test_record start = make_record(scratch, false);
  ASSERT_EQ(load_parameters(start.get(), true), parameters_load_result::loaded);
  EXPECT_EQ(start->application, expanded(stored));
  EXPECT_EQ(start->app_parameters, L"/c " + expanded(L"%SystemRoot%"));
  EXPECT_EQ(start->app_directory, expanded(L"%SystemRoot%"));
  EXPECT_EQ(start->app_stdout, expanded(L"%SystemRoot%\\out.log"));
  // Guards against both sides being left unexpanded, which would also compare equal: a drive colon
  // can only have come from the value of %SystemRoot%.
  EXPECT_NE(std::wstring(start->application).find(L':'), std::wstring::npos);
  // REG_SZ is never expanded.
  EXPECT_STREQ(start->app_stderr, L"%SystemRoot%\\err.log");

  // The editor shows and writes back the text as stored, the stream paths included.
  test_record editor = make_record(scratch, false);
  ASSERT_EQ(load_parameters(editor.get(), false), parameters_load_result::loaded);
  EXPECT_STREQ(editor->application, stored);
  EXPECT_STREQ(editor->app_parameters, L"/c %SystemRoot%");
  EXPECT_STREQ(editor->app_directory, L"%SystemRoot%");
  EXPECT_STREQ(editor->app_stdout, L"%SystemRoot%\\out.log");
}

TEST(load_parameters, warns_about_missing_app_parameters_and_goes_on) {
  // The long text has exactly as many characters as the field has room for, so its terminator no
  // longer fits. One character fewer would leave room for it.
  struct case_t {
    const char *what;
    bool store;
    std::wstring text;
    DWORD error;
  } cases[] = {
      {"absent", false, L"", ERROR_FILE_NOT_FOUND},
      {"longer than the record holds", true, std::wstring(APP_PARAMETERS_CAPACITY, L'p'), ERROR_MORE_DATA},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_key scratch;
    scratch.set_text(VALUE_APPLICATION, L"C:\\app\\app.exe", REG_EXPAND_SZ);
    scratch.set_text(VALUE_APP_DIRECTORY, L"C:\\app", REG_EXPAND_SZ);
    if (c.store) scratch.set_text(VALUE_APP_PARAMETERS, c.text, REG_EXPAND_SZ);
    test_record record = make_record(scratch, false);
    event_mark mark = mark_events();
    ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
    // Text that is too long is dropped as a whole; the record never holds a shortened command
    // line.
    EXPECT_EQ(record->app_parameters[0], L'\0');
    std::vector<logged_event> events = own_events(mark);
    // The read failure gives the cause and the warning the consequence, in that order. The warning
    // also names the application that will run without parameters.
    ASSERT_EQ(event_ids(events), (std::vector<DWORD>{EVT_READ_VALUE_FAILED, EVT_NO_APP_PARAMETERS}))
        << describe(events);
    EXPECT_EQ(events[0].inserts, (inserts{L"AppParameters", error_text(c.error)}));
    EXPECT_EQ(events[1].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(events[1].inserts, (inserts{L"AppParameters", scratch.name, L"C:\\app\\app.exe"}));
  }
}

TEST(load_parameters, checks_the_priority_class_bits) {
  // The check goes by bits, not by a list of single classes. 0x60 joins the normal and idle
  // classes and passes, while 0x10 is no priority bit, and one stray bit such as 0x10000 is enough
  // to refuse a value that also holds a valid class.
  struct case_t {
    DWORD stored;
    bool accepted;
  } cases[] = {
      {0x60, true},  {HIGH_PRIORITY_CLASS, true}, {ABOVE_NORMAL_PRIORITY_CLASS, true}, {REALTIME_PRIORITY_CLASS, true},
      {0x10, false}, {0x20 | 0x10000, false},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.stored);
    scratch_key scratch;
    write_minimal(scratch);
    scratch.set_number(VALUE_APP_PRIORITY, c.stored);
    test_record record = make_record(scratch, true);
    event_mark mark = mark_events();
    ASSERT_EQ(load_parameters(record.get(), false), parameters_load_result::loaded);
    std::vector<logged_event> events = own_events(mark);
    if (c.accepted) {
      EXPECT_EQ(record->app_priority, c.stored);
      EXPECT_TRUE(events.empty()) << describe(events);
      continue;
    }
    // A refused value is replaced as a whole by the normal class. Masking off the unknown bits
    // would turn 0x10 into 0, which is no class at all.
    EXPECT_EQ(record->app_priority, static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
    ASSERT_EQ(event_ids(events), (std::vector<DWORD>{EVT_BAD_PRIORITY})) << describe(events);
    EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(events[0].inserts, (inserts{scratch.name, L"AppPriority"}));
  }
}

TEST(load_parameters, takes_the_three_timestamp_modes_and_warns_about_any_other_number) {
  // 3 is the first number past the known modes. 0xFFFFFFFF would pass an upper limit check if it
  // were ever compared as a signed number, where it is -1.
  const DWORD cases[] = {0, 1, 2, 3, 0xFFFFFFFF};
  for (DWORD stored : cases) {
    SCOPED_TRACE(stored);
    scratch_key scratch;
    write_minimal(scratch);
    scratch.set_number(VALUE_APP_TIMESTAMP_LINES, stored);
    test_record record = make_record(scratch, true);
    event_mark mark = mark_events();
    ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
    std::vector<logged_event> events = own_events(mark);
    if (stored <= TIMESTAMP_LINES_UTC) {
      EXPECT_EQ(record->app_timestamp_lines, stored);
      EXPECT_TRUE(events.empty()) << describe(events);
      continue;
    }
    EXPECT_EQ(record->app_timestamp_lines, static_cast<DWORD>(TIMESTAMP_LINES_OFF));
    ASSERT_EQ(event_ids(events), (std::vector<DWORD>{EVT_TIMESTAMP_LINES_INVALID})) << describe(events);
    EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
    // The number is logged in unsigned decimal, so the last case reads 4294967295.
    EXPECT_EQ(events[0].inserts, (inserts{scratch.name, std::to_wstring(stored)}));
  }
}

TEST(load_parameters, takes_stop_method_skip_of_four_bytes_and_warns_otherwise) {
  struct case_t {
    const char *what;
    DWORD type;
    std::vector<BYTE> data;
    DWORD stop_method;
    // The one event expected, or 0 when the load must stay silent.
    DWORD event;
  };
  // The terminator is included, so "1" gives the four bytes 31 00 00 00. Taken as a number that is
  // 0x31, hence the ~0x31 below. "15" gives six bytes and is too long.
  auto text = [](const wchar_t *t) {
    return std::vector<BYTE>(reinterpret_cast<const BYTE *>(t), reinterpret_cast<const BYTE *>(t + wcslen(t) + 1));
  };
  std::vector<BYTE> eight(8, 1);
  // What counts is the size: four bytes are a number whatever the type. A datum of another size is
  // refused, and the type then decides the event: the setting's own warning for text, a read
  // failure for a REG_DWORD.
  const case_t cases[] = {
      {"REG_DWORD", REG_DWORD, {6, 0, 0, 0}, ~6u, 0},
      {"REG_SZ of four bytes is a number", REG_SZ, text(L"1"), ~0x31u, 0},
      {"a longer REG_SZ", REG_SZ, text(L"15"), 0xFFFFFFFF, EVT_BAD_STOP_METHOD_SKIP},
      {"REG_DWORD of eight bytes", REG_DWORD, eight, 0xFFFFFFFF, EVT_READ_VALUE_FAILED},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_key scratch;
    write_minimal(scratch);
    scratch.set(VALUE_APP_STOP_METHOD_SKIP, c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
    test_record record = make_record(scratch, false);
    event_mark mark = mark_events();
    ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
    EXPECT_EQ(record->stop_method, c.stop_method);
    std::vector<logged_event> events = own_events(mark);
    if (!c.event) {
      EXPECT_TRUE(events.empty()) << describe(events);
      continue;
    }
    ASSERT_EQ(event_ids(events), (std::vector<DWORD>{c.event})) << describe(events);
    if (c.event == EVT_BAD_STOP_METHOD_SKIP) {
      EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
      EXPECT_EQ(events[0].inserts, (inserts{scratch.name, L"AppStopMethodSkip", L"KOVI"}));
    } else {
      EXPECT_EQ(events[0].inserts, (inserts{L"AppStopMethodSkip", error_text(ERROR_MORE_DATA)}));
    }
  }
}

TEST(load_parameters, gives_unreadable_numbers_their_default_and_warning) {
  struct case_t {
    const wchar_t *value;
    // A pointer to member lets one loop set and check a different field of the record for each
    // case.
    DWORD kovi_service_t::*field;
    DWORD default_value;
    DWORD warning;
  } cases[] = {
      {VALUE_APP_RESTART_DELAY, &kovi_service_t::app_restart_delay, 0, EVT_BAD_RESTART_DELAY},
      {VALUE_APP_THROTTLE, &kovi_service_t::app_throttle, 1500, EVT_BAD_APP_THROTTLE},
      {VALUE_APP_STOP_METHOD_CONSOLE, &kovi_service_t::app_stop_method_console, 1500, EVT_BAD_STOP_CONSOLE_WAIT},
      {VALUE_APP_STOP_METHOD_WINDOW, &kovi_service_t::app_stop_method_window, 1500, EVT_BAD_STOP_WINDOW_WAIT},
      {VALUE_APP_STOP_METHOD_THREADS, &kovi_service_t::app_stop_method_threads, 1500, EVT_BAD_STOP_THREADS_WAIT},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.value, c.value + wcslen(c.value)));
    scratch_key scratch;
    write_minimal(scratch);
    // Ten bytes of text: too long to be taken as a number.
    scratch.set_text(c.value, L"2500", REG_SZ);
    test_record record = make_record(scratch, false);
    // A value that is neither the default nor the stored number, so the check below proves that
    // the load wrote the field and did not merely leave it alone.
    record.get()->*c.field = 77;
    event_mark mark = mark_events();
    ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
    EXPECT_EQ(record.get()->*c.field, c.default_value);
    std::vector<logged_event> events = own_events(mark);
    // Text in place of a number logs the setting's own warning alone, without a read failure
    // before it.
    ASSERT_EQ(event_ids(events), (std::vector<DWORD>{c.warning})) << describe(events);
    EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
    // The warning carries the default that was put in place, so the log shows which value is in
    // force.
    EXPECT_EQ(events[0].inserts, (inserts{scratch.name, c.value, std::to_wstring(c.default_value)}));
  }
}

// A value of no bytes holds no number: it is unreadable like a datum that is too long, never 0
// (no throttle, no Control-C wait, a creation disposition CreateFile refuses).
TEST(load_parameters, takes_a_number_of_no_bytes_as_unreadable) {
  struct case_t {
    const wchar_t *value;
    DWORD type;
    DWORD kovi_service_t::*field;
    DWORD default_value;
    // A REG_DWORD without data is reported as a failed read; other types without data get the
    // setting's own warning. Exactly one of the two is logged. Only the stop method mask has no
    // field-specific case here, as it is tried as REG_DWORD alone.
    DWORD event;
  } cases[] = {
      {VALUE_APP_THROTTLE, REG_DWORD, &kovi_service_t::app_throttle, 1500, EVT_READ_VALUE_FAILED},
      {VALUE_APP_THROTTLE, REG_BINARY, &kovi_service_t::app_throttle, 1500, EVT_BAD_APP_THROTTLE},
      {VALUE_APP_STOP_METHOD_CONSOLE, REG_DWORD, &kovi_service_t::app_stop_method_console, 1500, EVT_READ_VALUE_FAILED},
      {VALUE_APP_STOP_METHOD_CONSOLE, REG_SZ, &kovi_service_t::app_stop_method_console, 1500,
       EVT_BAD_STOP_CONSOLE_WAIT},
      {VALUE_APP_STOP_METHOD_SKIP, REG_DWORD, &kovi_service_t::stop_method, 0xFFFFFFFF, EVT_READ_VALUE_FAILED},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.value, c.value + wcslen(c.value)) << " type " << c.type);
    scratch_key scratch;
    write_minimal(scratch);
    // The size of 0 is what matters: the value exists and has a type, but no data.
    ASSERT_TRUE(scratch.set(c.value, c.type, L"", 0));
    test_record record = make_record(scratch, false);
    record.get()->*c.field = 77;
    event_mark mark = mark_events();
    ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
    EXPECT_EQ(record.get()->*c.field, c.default_value);
    std::vector<logged_event> events = own_events(mark);
    ASSERT_EQ(event_ids(events), (std::vector<DWORD>{c.event})) << describe(events);
    // The two events carry different inserts: a failed read names the value and the reason, a
    // warning names the service, the value and the default.
    if (c.event == EVT_READ_VALUE_FAILED)
      EXPECT_EQ(events[0].inserts, (inserts{c.value, error_text(ERROR_INVALID_DATA)}));
    else
      EXPECT_EQ(events[0].inserts, (inserts{scratch.name, c.value, std::to_wstring(c.default_value)}));
  }

  // A stream's CreateFile parameter that cannot be read stops the load with its reason, instead
  // of a start whose CreateFile fails on a disposition of 0.
  scratch_key scratch;
  write_minimal(scratch);
  scratch.set_text(VALUE_APP_STDOUT, L"C:\\out.log", REG_EXPAND_SZ);
  // Here a default would hide the problem, so unlike the numbers above this one stops the load.
  // The path itself is readable, which leaves the disposition as the sole cause.
  ASSERT_TRUE(scratch.set(L"AppStdoutCreationDisposition", REG_DWORD, L"", 0));
  test_record record = make_record(scratch, false);
  event_mark mark = mark_events();
  EXPECT_EQ(load_parameters(record.get(), true), parameters_load_result::streams_not_read);
  std::vector<logged_event> events = own_events(mark);
  // The exact cause is logged first, then the general statement that the streams could not be set
  // up.
  ASSERT_EQ(event_ids(events), (std::vector<DWORD>{EVT_READ_VALUE_FAILED, EVT_IO_SETUP_FAILED})) << describe(events);
  EXPECT_EQ(events[0].inserts, (inserts{L"AppStdoutCreationDisposition", error_text(ERROR_INVALID_DATA)}));
}

TEST(load_parameters, ignores_environment_blocks_of_the_wrong_type) {
  scratch_key scratch;
  write_minimal(scratch);
  // Holds what looks like a proper entry, so it can only be refused for its type. The second block
  // is a number, to cover a type that is not text either.
  scratch.set_text(VALUE_APP_ENVIRONMENT, L"A=1", REG_SZ);
  scratch.set_number(VALUE_APP_ENVIRONMENT_EXTRA, 1);
  test_record record = make_record(scratch, false);
  event_mark mark = mark_events();
  ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
  EXPECT_EQ(record->app_environment, nullptr);
  // Pointer and length must agree: a null block with a length left over would mislead code that
  // goes by the length.
  EXPECT_EQ(record->app_environment_length, 0u);
  EXPECT_EQ(record->app_environment_extra, nullptr);
  std::vector<logged_event> events = own_events(mark);
  // One warning for each block, with the replacing block reported before the extra one.
  ASSERT_EQ(event_ids(events), (std::vector<DWORD>{EVT_BAD_ENVIRONMENT_TYPE, EVT_BAD_ENVIRONMENT_TYPE}))
      << describe(events);
  EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(events[0].inserts, (inserts{L"AppEnvironment", scratch.name}));
  EXPECT_EQ(events[1].inserts, (inserts{L"AppEnvironmentExtra", scratch.name}));
}

TEST(load_parameters, keeps_an_environment_block_without_final_nulls_inside_its_block) {
  scratch_key scratch;
  write_minimal(scratch);
  // Wine's RegSetValueExW counts a terminator the caller "forgot" when the character after the
  // data is a null; the sentinel after the seven characters keeps it from doing so.
  const wchar_t data[] = {L'A', L'=', L'1', 0, L'B', L'=', L'2', L'X'};
  // Seven characters are 14 bytes: A=1, a null and B=2, with no null behind them. The X in the
  // array is not stored.
  ASSERT_TRUE(scratch.set(VALUE_APP_ENVIRONMENT, REG_MULTI_SZ, data, 7 * sizeof(wchar_t)));
  test_record record = make_record(scratch, false);
  ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
  ASSERT_NE(record->app_environment, nullptr);
  // Read unchanged, and still ended by two nulls inside the block for the consumers that only
  // walk to the empty entry.
  EXPECT_EQ(record->app_environment_length, 7u);
  EXPECT_EQ(std::wstring(record->app_environment, 7), std::wstring(data, 7));
  EXPECT_EQ(record->app_environment[7], L'\0');
  EXPECT_EQ(record->app_environment[8], L'\0');
  wchar_t *text = nullptr;
  DWORD length = 0;
  // The conversion goes by the length, so it has to cope with a last entry that has no null within
  // those 7 characters, and it puts a line break between entries but none at the end.
  ASSERT_EQ(list_to_text(record->app_environment, record->app_environment_length, &text, &length),
            list_conversion::converted);
  EXPECT_STREQ(text, L"A=1\r\nB=2");
  // The converted text belongs to the caller, who releases it with heap_free.
  heap_free(text);
}

TEST(load_parameters, replaces_or_drops_the_lists_of_an_earlier_load) {
  scratch_key scratch;
  write_minimal(scratch);
  scratch.set_list(VALUE_APP_ENVIRONMENT, {L"A=1"});
  scratch.set_list(VALUE_APP_ENVIRONMENT_EXTRA, {L"B=2"});
  // The same record is loaded three times on purpose, since the second and third load find the
  // lists that the one before left in it.
  test_record record = make_record(scratch, false);
  ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
  ASSERT_NE(record->app_environment, nullptr);
  ASSERT_NE(record->app_environment_extra, nullptr);

  // A later start sees the registry as it is now: a deleted block and an emptied one are gone.
  scratch.set_list(VALUE_APP_ENVIRONMENT, {L"A=9", L"C=3"});
  owned_key key = scratch.open();
  // After this the value is absent, and the list from the first load must go too, instead of
  // living on as a setting nobody stored.
  RegDeleteValueW(key.get(), VALUE_APP_ENVIRONMENT_EXTRA);
  ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
  EXPECT_EQ(std::wstring(record->app_environment, record->app_environment_length), std::wstring(L"A=9\0C=3\0\0", 9));
  EXPECT_EQ(record->app_environment_extra, nullptr);
  EXPECT_EQ(record->app_environment_extra_length, 0u);

  // A list of no bytes counts as no list, so the record gets a null pointer with length 0 and not
  // an empty block.
  ASSERT_TRUE(scratch.set(VALUE_APP_ENVIRONMENT, REG_MULTI_SZ, L"", 0));
  ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
  EXPECT_EQ(record->app_environment, nullptr);
  EXPECT_EQ(record->app_environment_length, 0u);
}

TEST(load_parameters, warns_about_affinity_lists_it_cannot_use) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
  // The last case needs a processor number that fits a 64-bit mask but does not exist here, and 63
  // is the highest such number. The mask is widened first because a shift by 63 is undefined for a
  // 32-bit type.
  if (static_cast<ULONGLONG>(system_mask) >> 63) GTEST_SKIP() << "this machine has a processor 63";
  wchar_t *system_text = nullptr;
  // The warning lists the system's processors, so the expected text is produced from this
  // machine's own mask.
  ASSERT_EQ(mask_to_list(system_mask, &system_text), affinity_conversion::converted);
  std::wstring system_list = system_text;
  heap_free(system_text);

  struct case_t {
    const wchar_t *text;
    ULONGLONG mask;
    DWORD event;
    inserts expected;
  } cases[] = {
      {L"1-x", 0, EVT_AFFINITY_INVALID, {L"", L"1-x"}},
      {L"64", 0, EVT_AFFINITY_INVALID, {L"", L"64"}},
      {L"0,63", 1 | (1ULL << 63), EVT_AFFINITY_NOT_APPROPRIATE, {L"", L"0,63", system_list, L"0"}},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + wcslen(c.text)));
    scratch_key scratch;
    write_minimal(scratch);
    scratch.set_text(VALUE_APP_AFFINITY, c.text);
    test_record record = make_record(scratch, false);
    event_mark mark = mark_events();
    ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
    // The launch reduces a mask to the system's processors; the record keeps it whole.
    EXPECT_EQ(record->app_affinity, c.mask);
    std::vector<logged_event> events = own_events(mark);
    ASSERT_EQ(event_ids(events), (std::vector<DWORD>{c.event})) << describe(events);
    EXPECT_EQ(events[0].type, EVENTLOG_WARNING_TYPE);
    inserts expected = c.expected;
    // The service name is known only once the scratch key of this round exists, so it is filled in
    // here, in a copy because the case is const.
    expected[0] = scratch.name;
    EXPECT_EQ(events[0].inserts, expected);
  }
}

TEST(load_parameters, fails_when_a_stream_setting_cannot_be_read) {
  scratch_key scratch;
  write_minimal(scratch);
  scratch.set_text(VALUE_APP_STDOUT, L"C:\\out.log", REG_EXPAND_SZ);
  // Four digits and a terminator are ten bytes, too long to be taken as a number.
  scratch.set_text(L"AppStdoutShareMode", L"3333", REG_SZ);
  test_record record = make_record(scratch, false);
  event_mark mark = mark_events();
  EXPECT_EQ(load_parameters(record.get(), true), parameters_load_result::streams_not_read);
  // The path was readable, yet it is not left in the record: a stream is either taken with its
  // parameters or not at all.
  EXPECT_EQ(record->app_stdout[0], L'\0');
  EXPECT_EQ(record->app_stdout_share_mode, 0u);
  std::vector<logged_event> events = own_events(mark);
  ASSERT_EQ(event_ids(events), (std::vector<DWORD>{EVT_READ_VALUE_FAILED, EVT_IO_SETUP_FAILED})) << describe(events);
  EXPECT_EQ(events[0].inserts[0], L"AppStdoutShareMode");
  // An error and not a warning, since the load ends here.
  EXPECT_EQ(events[1].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[1].inserts, (inserts{scratch.name}));
}

TEST(load_parameters, reports_problems_in_its_fixed_order) {
  // The application is stored because the load would otherwise end before the later settings are
  // reached. The parameters and the directory are left out, and the rest hold unusable data.
  scratch_key scratch;
  scratch.set_text(VALUE_APPLICATION, L"C:\\app\\app.exe", REG_EXPAND_SZ);
  scratch.set_text(VALUE_APP_AFFINITY, L"x");
  scratch.set_text(VALUE_APP_ENVIRONMENT, L"A=1", REG_SZ);
  scratch.set_text(VALUE_APP_ENVIRONMENT_EXTRA, L"B=2", REG_EXPAND_SZ);
  scratch.set_number(VALUE_APP_PRIORITY, 0x10);
  // The same text is too long to be a number for each of these, so each must give its own warning.
  for (const wchar_t *value :
       {VALUE_APP_RESTART_DELAY, VALUE_APP_THROTTLE, VALUE_APP_STOP_METHOD_SKIP, VALUE_APP_STOP_METHOD_CONSOLE,
        VALUE_APP_STOP_METHOD_WINDOW, VALUE_APP_STOP_METHOD_THREADS})
    scratch.set_text(value, L"long text", REG_SZ);
  test_record record = make_record(scratch, false);
  event_mark mark = mark_events();
  ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
  std::vector<logged_event> events = own_events(mark);
  // Comparing the whole sequence pins the order in which settings are read. The two absent texts
  // give a pair each, a read failure and its consequence; the other settings give one event each.
  // Moving a read inside the load changes this list.
  EXPECT_EQ(
      event_ids(events),
      (std::vector<DWORD>{EVT_READ_VALUE_FAILED, EVT_NO_APP_PARAMETERS, EVT_READ_VALUE_FAILED, EVT_NO_APP_DIRECTORY,
                          EVT_AFFINITY_INVALID, EVT_BAD_ENVIRONMENT_TYPE, EVT_BAD_ENVIRONMENT_TYPE, EVT_BAD_PRIORITY,
                          EVT_BAD_RESTART_DELAY, EVT_BAD_APP_THROTTLE, EVT_BAD_STOP_METHOD_SKIP,
                          EVT_BAD_STOP_CONSOLE_WAIT, EVT_BAD_STOP_WINDOW_WAIT, EVT_BAD_STOP_THREADS_WAIT}))
      << describe(events);
  // The many warnings do not disturb the fallback: the folder of the application is still used.
  EXPECT_STREQ(record->app_directory, L"C:\\app");
}

TEST(load_parameters, picks_the_default_exit_action_by_name) {
  struct case_t {
    const wchar_t *stored;  // null: no default value
    DWORD index;
  } cases[] = {
      {L"Ignore", EXIT_ACTION_IGNORE},  {L"EXIT", EXIT_ACTION_EXIT},       {L"restart", EXIT_ACTION_RESTART},
      {L"Reboot", EXIT_ACTION_RESTART}, {L"Suicide", EXIT_ACTION_SUICIDE}, {nullptr, EXIT_ACTION_RESTART},
  };
  for (const case_t &c : cases) {
    scratch_key scratch;
    write_minimal(scratch);
    if (c.stored) scratch.set_text(nullptr, c.stored, REG_SZ, SUBKEY_APP_EXIT);
    test_record record = make_record(scratch, false);
    // Matches none of the actions expected here, so a load that left the field alone would fail
    // the test, also where the default applies.
    record->default_exit_action = 9;
    // Loading for editing is the mode shown above to create the parameters key, so it is the one
    // in which an AppExit key might be created by mistake.
    ASSERT_EQ(load_parameters(record.get(), false), parameters_load_result::loaded);
    EXPECT_EQ(record->default_exit_action, c.index)
        << (c.stored ? std::string(c.stored, c.stored + wcslen(c.stored)) : std::string("none"));
    // Reading creates no AppExit key where there was none.
    EXPECT_EQ(scratch.has_key(SUBKEY_APP_EXIT), c.stored != nullptr);
  }
}
