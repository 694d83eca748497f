/*
 * Saves service records to a registry key, reads them back and checks what is stored, value by
 * value. Each test takes its own scratch key, ties a record to it, fills the record through the
 * helpers below and calls the save with a flag that is false for an install and true for an edit.
 * The value names, types and data under the key are then compared with the expected ones. Tests
 * that look at logging take a mark just before the call under test, so events from the setup do
 * not count. The last tests leave the record out and exercise the exit action functions directly.
 */
#include <gtest/gtest.h>

#include "config.h"
#include "owned.h"
#include "catalogue.h"
#include "harness/events.h"
#include "harness/records.h"
#include "harness/registry.h"

#include <string>
#include <vector>

namespace {

using names = std::vector<std::wstring>;

// Gives the record only a program and its directory. A save of such a record is expected to leave
// three values, since the empty parameters are stored too.
void fill_application(kovi_service_t *record) {
  wcscpy(record->application, L"C:\\app\\app.exe");
  wcscpy(record->app_directory, L"C:\\app");
}

// A heap list as the record owns it.
wchar_t *heap_list(const std::wstring &list) {
  // One character more than the list, from zeroed memory, so the block ends in a null even if the
  // list did not. The nine characters of the environment below get a block of ten.
  auto *block = static_cast<wchar_t *>(heap_alloc_zero((list.size() + 1) * sizeof(wchar_t)));
  // Copied by length, because the list has nulls inside it and a string copy would stop after the
  // first entry.
  wmemcpy(block, list.data(), list.size());
  return block;
}

// Every setting away from its default.
void fill_everything(kovi_service_t *record) {
  fill_application(record);
  wcscpy(record->app_parameters, L"-p 1");
  record->app_priority = IDLE_PRIORITY_CLASS;
  // 0x17 is binary 10111: processors 0, 1, 2 and 4, which the registry holds as the text "0-2,4".
  record->app_affinity = 0x17;
  // The record holds the methods to use, the registry those to skip. With every bit set except
  // those of 5, AppStopMethodSkip must come out as 5.
  record->stop_method = ~5u;
  record->default_exit_action = EXIT_ACTION_IGNORE;
  record->app_restart_delay = 100;
  record->app_throttle = 3000;
  record->app_stop_method_console = 1;
  record->app_stop_method_window = 2;
  record->app_stop_method_threads = 3;
  wcscpy(record->app_stdin, L"C:\\in.txt");
  // Each stream gets a different one of its parameters: stdin the share mode, stdout the creation
  // disposition, stderr the flags. That is why every_value has just one parameter for each stream.
  record->app_stdin_share_mode = 1;
  wcscpy(record->app_stdout, L"%TEMP%\\out.log");
  record->app_stdout_creation_disposition = CREATE_ALWAYS;
  wcscpy(record->app_stderr, L"C:\\err.log");
  record->app_stderr_flags_and_attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH;
  record->app_rotate_files = true;
  record->app_rotate_online = true;
  record->app_rotate_seconds = 60;
  record->app_rotate_bytes_low = 1000;
  record->app_rotate_bytes_high = 1;
  // Any nonzero number means yes here; the save is expected to reduce it to 1.
  record->app_no_console = 7;
  // The explicit lengths keep the nulls inside the literals. Without them the first string would
  // end at "A=1". Nine is two entries of three characters, a null after each and the null that
  // closes the list.
  const std::wstring environment(L"A=1\0B=2\0\0", 9), extra(L"C=3\0\0", 5);
  record->app_environment = heap_list(environment);
  // The length counts the closing nulls of the list but not the spare one that heap_list adds.
  record->app_environment_length = static_cast<DWORD>(environment.size());
  record->app_environment_extra = heap_list(extra);
  record->app_environment_extra_length = static_cast<DWORD>(extra.size());
}

// What a save of fill_everything must leave in the parameters key. The comparison is between
// vectors, so the order counts: a new name has to go in at its alphabetical place. The default
// exit action is missing because it lives in a subkey of its own.
const names every_value = {L"AppAffinity",
                           L"AppDirectory",
                           L"AppEnvironment",
                           L"AppEnvironmentExtra",
                           L"AppNoConsole",
                           L"AppParameters",
                           L"AppPriority",
                           L"AppRestartDelay",
                           L"AppRotateBytes",
                           L"AppRotateBytesHigh",
                           L"AppRotateFiles",
                           L"AppRotateOnline",
                           L"AppRotateSeconds",
                           L"AppStderr",
                           L"AppStderrFlagsAndAttributes",
                           L"AppStdin",
                           L"AppStdinShareMode",
                           L"AppStdout",
                           L"AppStdoutCreationDisposition",
                           L"AppStopMethodConsole",
                           L"AppStopMethodSkip",
                           L"AppStopMethodThreads",
                           L"AppStopMethodWindow",
                           L"AppThrottle",
                           L"Application"};

}  // namespace

TEST(save_parameters, install_with_defaults_writes_only_the_application_and_restart) {
  scratch_key scratch;
  test_record record = make_record(scratch);
  fill_application(record.get());
  event_mark mark = mark_events();
  ASSERT_EQ(save_parameters(record.get(), false), parameters_save_result::saved);
  EXPECT_TRUE(own_events(mark).empty()) << describe(own_events(mark));
  EXPECT_EQ(scratch.value_names(), (names{L"AppDirectory", L"AppParameters", L"Application"}));
  DWORD type = 0;
  EXPECT_EQ(scratch.text(VALUE_APPLICATION, &type), L"C:\\app\\app.exe");
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  // Empty parameters are still written, as an empty string, and do not count as a default to leave
  // out.
  EXPECT_EQ(scratch.text(VALUE_APP_PARAMETERS, &type), L"");
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(scratch.text(VALUE_APP_DIRECTORY, &type), L"C:\\app");
  // The empty name is the unnamed default value of the subkey, which holds the action for exit
  // codes without one of their own.
  EXPECT_EQ(scratch.value_names(SUBKEY_APP_EXIT), (names{L""}));
  EXPECT_EQ(scratch.text(nullptr, &type, SUBKEY_APP_EXIT), L"Restart");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
}

TEST(save_parameters, writes_every_setting_with_its_type_and_loads_back) {
  scratch_key scratch;
  test_record record = make_record(scratch);
  fill_everything(record.get());
  ASSERT_EQ(save_parameters(record.get(), false), parameters_save_result::saved);
  EXPECT_EQ(scratch.value_names(), every_value);
  DWORD type = 0;
  EXPECT_EQ(scratch.text(VALUE_APP_AFFINITY, &type), L"0-2,4");
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(scratch.number(VALUE_APP_STOP_METHOD_SKIP, &type), 5u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  // The size in bytes shows that the whole list was stored, with its inner and closing nulls: 9
  // characters of 2 bytes, 18 in all.
  EXPECT_EQ(scratch.read(VALUE_APP_ENVIRONMENT, &type).size(), 9 * sizeof(wchar_t));
  EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
  EXPECT_EQ(scratch.text(VALUE_APP_STDOUT, &type), L"%TEMP%\\out.log");
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(scratch.number(L"AppStdoutCreationDisposition"), static_cast<DWORD>(CREATE_ALWAYS));
  EXPECT_EQ(scratch.number(VALUE_APP_NO_CONSOLE), 1u);
  EXPECT_EQ(scratch.text(nullptr, &type, SUBKEY_APP_EXIT), L"Ignore");

  // A second record, so that what is checked below comes from the registry and not from the memory
  // of the record that was saved.
  test_record loaded = make_record(scratch, false);
  ASSERT_EQ(load_parameters(loaded.get(), false), parameters_load_result::loaded);
  EXPECT_STREQ(loaded->app_parameters, L"-p 1");
  EXPECT_EQ(loaded->app_priority, static_cast<DWORD>(IDLE_PRIORITY_CLASS));
  EXPECT_EQ(loaded->app_affinity, 0x17u);
  // The skip value 5 is turned round again on loading, which gives back the original mask.
  EXPECT_EQ(loaded->stop_method, ~5u);
  EXPECT_EQ(loaded->default_exit_action, static_cast<DWORD>(EXIT_ACTION_IGNORE));
  EXPECT_EQ(loaded->app_throttle, 3000u);
  EXPECT_EQ(loaded->app_stop_method_threads, 3u);
  EXPECT_STREQ(loaded->app_stdout, L"%TEMP%\\out.log");
  EXPECT_EQ(loaded->app_stdin_share_mode, 1u);
  EXPECT_EQ(loaded->app_stdout_creation_disposition, static_cast<DWORD>(CREATE_ALWAYS));
  EXPECT_EQ(loaded->app_stderr_flags_and_attributes, record->app_stderr_flags_and_attributes);
  EXPECT_TRUE(loaded->app_rotate_files);
  EXPECT_TRUE(loaded->app_rotate_online);
  EXPECT_EQ(loaded->app_rotate_bytes_high, 1u);
  // Compared by length, as a plain string comparison would end at the first null and miss a lost
  // terminator.
  EXPECT_EQ(std::wstring(loaded->app_environment_extra, loaded->app_environment_extra_length),
            std::wstring(L"C=3\0\0", 5));
}

// The creation disposition differs from its default, yet it means nothing without a stdout path,
// so the three basic values are all that may appear.
TEST(save_parameters, install_writes_no_stream_parameters_without_a_path) {
  scratch_key scratch;
  test_record record = make_record(scratch);
  fill_application(record.get());
  record->app_stdout_creation_disposition = CREATE_ALWAYS;
  ASSERT_EQ(save_parameters(record.get(), false), parameters_save_result::saved);
  EXPECT_EQ(scratch.value_names(), (names{L"AppDirectory", L"AppParameters", L"Application"}));
}

TEST(save_parameters, edit_deletes_values_set_back_to_their_defaults) {
  scratch_key scratch;
  test_record full = make_record(scratch);
  fill_everything(full.get());
  ASSERT_EQ(save_parameters(full.get(), false), parameters_save_result::saved);
  // Makes sure that every value is there first; otherwise their absence after the edit would prove
  // nothing.
  ASSERT_EQ(scratch.value_names(), every_value);

  test_record record = make_record(scratch);
  fill_application(record.get());
  // 1500 counts as the default throttle, so the stored 3000 has to be deleted and not overwritten.
  record->app_throttle = 1500;
  event_mark mark = mark_events();
  ASSERT_EQ(save_parameters(record.get(), true), parameters_save_result::saved);
  EXPECT_TRUE(own_events(mark).empty()) << describe(own_events(mark));
  EXPECT_EQ(scratch.value_names(), (names{L"AppDirectory", L"AppParameters", L"Application"}));
  // An edit always writes the default action.
  EXPECT_EQ(scratch.text(nullptr, nullptr, SUBKEY_APP_EXIT), L"Restart");
}

TEST(save_parameters, edit_clearing_the_stdout_path_deletes_it_and_its_parameters) {
  scratch_key scratch;
  test_record record = make_record(scratch);
  fill_application(record.get());
  wcscpy(record->app_stdout, L"C:\\out.log");
  record->app_stdout_share_mode = 1;
  record->app_stdout_creation_disposition = CREATE_ALWAYS;
  record->app_stdout_flags_and_attributes = 0x80000080;
  ASSERT_EQ(save_parameters(record.get(), false), parameters_save_result::saved);
  EXPECT_EQ(scratch.value_names(),
            (names{L"AppDirectory", L"AppParameters", L"AppStdout", L"AppStdoutCreationDisposition",
                   L"AppStdoutFlagsAndAttributes", L"AppStdoutShareMode", L"Application"}));

  // The same record is saved again as an edit. An empty path is how a stream is switched off, and
  // the stored path must then be deleted, not left as an empty string.
  record->app_stdout[0] = L'\0';
  record->app_stdout_share_mode = DEFAULT_STDOUT_SHARE_MODE;
  record->app_stdout_creation_disposition = DEFAULT_STDOUT_CREATION_DISPOSITION;
  record->app_stdout_flags_and_attributes = DEFAULT_FLAGS_AND_ATTRIBUTES;
  ASSERT_EQ(save_parameters(record.get(), true), parameters_save_result::saved);
  EXPECT_EQ(scratch.value_names(), (names{L"AppDirectory", L"AppParameters", L"Application"}));
}

TEST(save_parameters, reports_a_key_it_cannot_open) {
  scratch_key scratch;
  // Windows refuses a permanent key below a volatile one. The parameters key therefore cannot be
  // created, and the save fails before it looks at any setting, so the record can stay unfilled.
  ASSERT_TRUE(scratch.make_service_key_volatile());
  test_record record = make_record(scratch);
  event_mark mark = mark_events();
  EXPECT_EQ(save_parameters(record.get(), false), parameters_save_result::key_not_opened);
  std::vector<logged_event> events = own_events(mark);
  // Fatal on a mismatch, because the next line reads the first event and needs it to exist.
  ASSERT_EQ(event_ids(events), (std::vector<DWORD>{EVT_OPEN_KEY_FAILED})) << describe(events);
  EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{scratch.path(), error_text(ERROR_CHILD_MUST_BE_VOLATILE)}));
}

// A service whose exit actions cannot be stored would fail to read them at every start; the save
// says so instead of succeeding.
TEST(save_parameters, fails_when_the_exit_actions_key_cannot_be_created) {
  for (bool editing : {false, true}) {
    SCOPED_TRACE(editing ? "edit" : "install");
    scratch_key scratch;
    // Here the parameters key itself is present but volatile: it can be opened and written, and
    // only the permanent subkey for the exit actions is refused.
    ASSERT_TRUE(scratch.make_parameters_volatile());
    test_record record = make_record(scratch);
    fill_application(record.get());
    event_mark mark = mark_events();
    // Install and edit must both fail, although the other settings could be stored.
    EXPECT_EQ(save_parameters(record.get(), editing), parameters_save_result::exit_action_not_written);
    std::vector<logged_event> events = own_events(mark);
    ASSERT_EQ(event_ids(events), (std::vector<DWORD>{EVT_OPEN_KEY_FAILED})) << describe(events);
    EXPECT_EQ(events[0].inserts[0], scratch.path(SUBKEY_APP_EXIT));
    EXPECT_FALSE(scratch.has_key(SUBKEY_APP_EXIT));
  }
}

TEST(create_exit_action, never_replaces_a_default_on_install) {
  scratch_key scratch;
  EXPECT_EQ(create_exit_action(scratch.name.c_str(), L"Restart", false), exit_action_write::written);
  EXPECT_EQ(scratch.text(nullptr, nullptr, SUBKEY_APP_EXIT), L"Restart");
  // A key that survived an earlier installation keeps its action.
  scratch.set_text(nullptr, L"Ignore", REG_SZ, SUBKEY_APP_EXIT);
  // The result is "written" even though the existing action was kept, so a caller cannot tell from
  // it whether its own action was stored. Only the edit below, with true, replaces it.
  EXPECT_EQ(create_exit_action(scratch.name.c_str(), L"Restart", false), exit_action_write::written);
  EXPECT_EQ(scratch.text(nullptr, nullptr, SUBKEY_APP_EXIT), L"Ignore");
  EXPECT_EQ(create_exit_action(scratch.name.c_str(), L"Exit", true), exit_action_write::written);
  EXPECT_EQ(scratch.text(nullptr, nullptr, SUBKEY_APP_EXIT), L"Exit");

  // A path that no key could have (each key name has at most 255 characters).
  event_mark mark = mark_events();
  EXPECT_EQ(create_exit_action(std::wstring(600, L'n').c_str(), L"Exit", true), exit_action_write::path_too_long);
  std::vector<logged_event> events = own_events(mark);
  ASSERT_EQ(events.size(), 1u) << describe(events);
  EXPECT_EQ(events[0].id, EVT_OUT_OF_MEMORY);
  EXPECT_EQ(events[0].inserts, (names{L"KOVI_REG_EXIT", L"create_exit_action()"}));
}

TEST(get_exit_action, falls_back_from_the_code_to_the_default_to_nothing) {
  // Eight characters, 16 bytes, with no null at the end, as other programs can store a REG_SZ
  // value.
  const wchar_t eight_unterminated[] = {L'R', L'e', L's', L't', L'a', L'r', L't', L'X'};
  struct case_t {
    const char *what;
    bool has_code;
    DWORD code;
    bool store_default;
    std::vector<std::pair<std::wstring, std::wstring>> values;  // "" names the default value
    bool unterminated_code_value;
    std::wstring action;
    bool default_used;
  } cases[] = {
      {"the code's own action", true, 3, true, {{L"3", L"Exit"}, {L"", L"Restart"}}, false, L"Exit", false},
      {"another code takes the default", true, 4, true, {{L"3", L"Exit"}, {L"", L"Restart"}}, false, L"Restart", true},
      {"no code asks for the default", false, 0, true, {{L"3", L"Exit"}, {L"", L"Ignore"}}, false, L"Ignore", true},
      {"seven characters fit", true, 5, true, {{L"5", L"Suicide"}, {L"", L"Restart"}}, false, L"Suicide", false},
      {"eight characters do not", true, 5, true, {{L"5", L"Restart8"}, {L"", L"Exit"}}, false, L"Exit", true},
      {"eight characters without a terminator do not either", true, 5, true, {{L"", L"Exit"}}, true, L"Exit", true},
      {"no default value: empty", true, 6, false, {{L"3", L"Exit"}}, false, L"", true},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.what);
    scratch_key scratch;
    // A null name addresses the default value of the subkey; the table writes it as an empty
    // string.
    for (const auto &[name, action] : c.values)
      scratch.set_text(name.empty() ? nullptr : name.c_str(), action, REG_SZ, SUBKEY_APP_EXIT);
    // Stored as raw bytes under the code's own name, so the lookup meets this value first and has
    // to pass over it to the default.
    if (c.unterminated_code_value)
      scratch.set(std::to_wstring(c.code).c_str(), REG_SZ, eight_unterminated, sizeof eight_unterminated,
                  SUBKEY_APP_EXIT);
    wchar_t action[EXIT_ACTION_CAPACITY];
    // Filled with a letter so that a result without a terminator shows up, instead of being hidden
    // by zeros already in the buffer.
    wmemset(action, L'Z', EXIT_ACTION_CAPACITY);
    // Starts as the opposite of what is expected, so a call that never sets it fails the test.
    bool default_used = !c.default_used;
    // A null pointer asks for the default action at once. The read succeeds in every case, also
    // when nothing is stored: the action is then empty and counts as the default.
    EXPECT_EQ(get_exit_action(scratch.name.c_str(), c.has_code ? &c.code : nullptr, action, &default_used),
              exit_action_read::read);
    EXPECT_EQ(std::wstring(action, wcsnlen(action, EXIT_ACTION_CAPACITY)), c.action);
    // A length below the capacity proves that there is a terminator inside the buffer. "Suicide"
    // takes seven characters and its null; an action of eight leaves no room for one.
    EXPECT_LT(wcsnlen(action, EXIT_ACTION_CAPACITY), EXIT_ACTION_CAPACITY);
    EXPECT_EQ(default_used, c.default_used);
  }
}

TEST(exit_action_index, matches_names_without_regard_to_case) {
  EXPECT_EQ(exit_action_index(L"restart"), static_cast<DWORD>(EXIT_ACTION_RESTART));
  EXPECT_EQ(exit_action_index(L"IGNORE"), static_cast<DWORD>(EXIT_ACTION_IGNORE));
  EXPECT_EQ(exit_action_index(L"Exit"), static_cast<DWORD>(EXIT_ACTION_EXIT));
  EXPECT_EQ(exit_action_index(L"sUiCiDe"), static_cast<DWORD>(EXIT_ACTION_SUICIDE));
  // An unknown name, like the empty one below, counts as a restart. An exit action that was never
  // stored reads as empty text and so maps to a restart as well.
  EXPECT_EQ(exit_action_index(L"Reboot"), static_cast<DWORD>(EXIT_ACTION_RESTART));
  EXPECT_EQ(exit_action_index(L""), static_cast<DWORD>(EXIT_ACTION_RESTART));
  // The table of names is indexed by the same constants that the lookup returns, so their orders
  // must match.
  EXPECT_STREQ(exit_action_names[EXIT_ACTION_SUICIDE], L"Suicide");
}
