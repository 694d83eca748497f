// The settings command's own rules, in process: how the words of a command line are read, how
// value words are joined, the tables of words, the handlers' refusals that kovi.exe cannot show
// under Wine, and how edit_service hands a loaded service to the usage and the editor.
#include <gtest/gtest.h>

#include "settings.h"
#include "owned.h"
#include "harness/seams.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/registry.h"
#include "harness/records.h"
#include "harness/services.h"

#include <cwchar>
#include <string>
#include <vector>

namespace {

// One command line and what reading it should give. A null setting or additional means that none
// is expected; value_start is the index in words of the first value word.
struct arguments_case {
  std::vector<std::wstring> words;
  int result;
  int mode;
  const wchar_t *setting;
  const wchar_t *additional;
  int value_start;
};

// Names the failing row in a test message; each word is followed by a blank.
std::string label_of(const std::vector<std::wstring> &words) {
  std::wstring text;
  for (const std::wstring &word : words) text += word + L" ";
  return utf8(text);
}

}  // namespace

TEST(read_setting_arguments, takes_the_mode_the_setting_its_subparameter_and_the_value_words) {
  const int READ = SETTING_ARGUMENTS_READ, USAGE = SETTING_ARGUMENTS_USAGE, REFUSED = SETTING_ARGUMENTS_REFUSED;
  const int GET = SETTING_MODE_GET, SET = SETTING_MODE_SET, RESET = SETTING_MODE_RESET, EDIT = SETTING_MODE_EDIT;
  // How much of a row is compared depends on its result. For USAGE it is the result alone, for
  // REFUSED also the mode and that something was printed, and for READ all the columns.
  const arguments_case cases[] = {
      {{L"get"}, USAGE, EDIT, nullptr, nullptr, 1},
      {{L"get", L"svc"}, USAGE, GET, nullptr, nullptr, 2},
      {{L"set", L"svc", L"AppThrottle"}, USAGE, SET, nullptr, nullptr, 3},
      {{L"unset", L"svc"}, USAGE, RESET, nullptr, nullptr, 2},
      {{L"edit", L"svc"}, READ, EDIT, nullptr, nullptr, 2},
      // Whatever else reaches it is the editor, with the service alone.
      {{L"frob", L"svc", L"AppThrottle"}, READ, EDIT, nullptr, nullptr, 3},
      {{L"GET", L"svc", L"appthrottle"}, READ, GET, L"AppThrottle", nullptr, 3},
      {{L"get", L"svc", L"AppThrottl"}, REFUSED, GET, nullptr, nullptr, 3},
      {{L"get", L"svc", L"AppThrottleX"}, REFUSED, GET, nullptr, nullptr, 3},
      // A word after the setting name of get reaches the handler.
      {{L"get", L"svc", L"AppEnvironment", L"PATH"}, READ, GET, L"AppEnvironment", L"PATH", 3},
      {{L"get", L"svc", L"AppExit"}, REFUSED, GET, L"AppExit", nullptr, 3},
      {{L"get", L"svc", L"AppExit", L"0"}, READ, GET, L"AppExit", L"0", 4},
      {{L"set", L"svc", L"AppExit", L"2"}, REFUSED, SET, L"AppExit", nullptr, 3},
      {{L"set", L"svc", L"AppExit", L"2", L"Exit"}, READ, SET, L"AppExit", L"2", 4},
      {{L"Reset", L"svc", L"AppExit", L"default"}, READ, RESET, L"AppExit", L"default", 4},
      {{L"set", L"svc", L"AppThrottle", L"5"}, READ, SET, L"AppThrottle", L"5", 3},
      {{L"set", L"svc", L"AppParameters", L"-a", L"-b"}, READ, SET, L"AppParameters", L"-a", 3},
      // ObjectName takes the account first; the password words follow.
      {{L"set", L"svc", L"ObjectName", L"user"}, READ, SET, L"ObjectName", L"user", 4},
      {{L"set", L"svc", L"objectname", L"user", L"pass", L"word"}, READ, SET, L"ObjectName", L"user", 4},
      {{L"reset", L"svc", L"ObjectName"}, READ, RESET, L"ObjectName", nullptr, 3},
  };
  for (const arguments_case &c : cases) {
    std::vector<wchar_t *> argv;
    // argv needs writable characters, and the table is const. The copy lives until the end of the
    // round, so pointers that the command keeps into the words stay valid while they are checked.
    std::vector<std::wstring> words = c.words;
    // By reference, because argv takes the address of each string's characters. With a copy those
    // addresses would be stale after one turn of the loop.
    for (std::wstring &word : words) argv.push_back(word.data());
    setting_command_t command = {};
    captured_output output;
    int result = read_setting_arguments(static_cast<int>(argv.size()), argv.data(), &command);
    output.finish();
    const std::string label = label_of(c.words);
    EXPECT_EQ(result, c.result) << label;
    if (result == SETTING_ARGUMENTS_USAGE) continue;
    EXPECT_EQ(command.mode, c.mode) << label;
    if (result != SETTING_ARGUMENTS_READ) {
      // The wording is left open here; it only matters that a refusal does not pass in silence.
      EXPECT_NE(output.err(), L"") << label;
      continue;
    }
    EXPECT_EQ(output.err(), L"") << label;
    EXPECT_EQ(command.setting ? std::wstring(command.setting->name) : L"<none>", c.setting ? c.setting : L"<none>")
        << label;
    EXPECT_EQ(command.additional ? std::wstring(command.additional) : L"<none>",
              c.additional ? c.additional : L"<none>")
        << label;
    // In "set svc AppExit 2 Exit" the word at index 3 is the subparameter, so the value starts at
    // 4. AppThrottle takes no subparameter: in "set svc AppThrottle 5" the value starts at 3, and
    // additional points at that same word.
    EXPECT_EQ(command.value_start, c.value_start) << label;
  }
}

TEST(setting_values, words_join_with_one_blank_or_one_per_line) {
  struct join_case {
    std::vector<std::wstring> words;
    bool multiline;
    std::wstring joined;
  };
  const join_case cases[] = {
      {{L"one"}, false, L"one"},
      {{L"-a", L"-b"}, false, L"-a -b"},
      {{L"-a  b", L"c"}, false, L"-a  b c"},
      {{L"", L""}, false, L" "},
      {{L""}, true, L""},
      {{L"A=1", L"B=2"}, true, L"A=1\r\nB=2"},
      {{L"été", L"日本"}, false, L"été 日本"},
  };
  for (const join_case &c : cases) {
    std::vector<std::wstring> words = c.words;
    std::vector<wchar_t *> pointers;
    for (std::wstring &word : words) pointers.push_back(word.data());
    heap_ptr<wchar_t> joined(join_value_words(static_cast<int>(pointers.size()), pointers.data(), c.multiline));
    ASSERT_NE(joined.get(), nullptr);
    EXPECT_EQ(std::wstring(joined.get()), c.joined) << label_of(c.words);
  }
  for (const wchar_t *word : {L"default", L"DEFAULT", L"*", L""}) EXPECT_TRUE(is_default_word(word)) << utf8(word);
  for (const wchar_t *word : {L"defaults", L"**", L" ", L"All"}) EXPECT_FALSE(is_default_word(word)) << utf8(word);

  value_t value = {};
  EXPECT_EQ(value_from_string(L"x", &value, L""), SETTING_DEFAULT);
  EXPECT_EQ(value.string, nullptr);
  EXPECT_EQ(value_from_string(L"x", &value, L"città"), SETTING_VALUE);
  ASSERT_NE(value.string, nullptr);
  EXPECT_EQ(std::wstring(value.string), L"città");
  heap_free(value.string);
}

TEST(setting_words, priorities_and_service_types) {
  const DWORD classes[] = {REALTIME_PRIORITY_CLASS, HIGH_PRIORITY_CLASS,         ABOVE_NORMAL_PRIORITY_CLASS,
                           NORMAL_PRIORITY_CLASS,   BELOW_NORMAL_PRIORITY_CLASS, IDLE_PRIORITY_CLASS};
  for (DWORD index = 0; index < 6; ++index) {
    EXPECT_EQ(priority_constant(index), classes[index]) << index;
    EXPECT_EQ(priority_index(classes[index]), index) << index;
  }
  EXPECT_EQ(priority_constant(6), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  // Bits outside the classes are masked away; no class, or two at once, is the normal class.
  EXPECT_EQ(priority_index(HIGH_PRIORITY_CLASS | 0x1), 1u);
  EXPECT_EQ(priority_index(0), 3u);
  EXPECT_EQ(priority_index(HIGH_PRIORITY_CLASS | IDLE_PRIORITY_CLASS), 3u);

  const std::pair<DWORD, const wchar_t *> types[] = {
      {0x1, L"SERVICE_KERNEL_DRIVER"},
      {0x2, L"SERVICE_FILE_SYSTEM_DRIVER"},
      {0x10, L"SERVICE_WIN32_OWN_PROCESS"},
      {0x20, L"SERVICE_WIN32_SHARE_PROCESS"},
      {0x110, L"SERVICE_INTERACTIVE_PROCESS"},
      {0x120, L"SERVICE_WIN32_SHARE_PROCESS|SERVICE_INTERACTIVE_PROCESS"},
      {0x30, L"?"},
      {0x100, L"?"},
  };
  for (const auto &[type, word] : types) EXPECT_EQ(std::wstring(service_type_name(type)), word) << type;
}

// Without a target every handler fails at once, and only the refusal to rename says anything.
TEST(setting_handlers, fail_without_a_target) {
  for (const settings_t *setting = settings; setting->name; ++setting) {
    captured_output output;
    value_t value = {};
    EXPECT_EQ(setting->get(L"svc", nullptr, setting->name, {}, &value, nullptr), -1) << utf8(setting->name);
    EXPECT_EQ(value.string, nullptr) << utf8(setting->name);
    value = {};
    EXPECT_EQ(setting->set(L"svc", nullptr, setting->name, setting->default_value, &value, L"2"), -1)
        << utf8(setting->name);
    output.finish();
    if (std::wstring(setting->name) != L"Name") { EXPECT_EQ(output.err(), L"") << utf8(setting->name); }
    EXPECT_EQ(output.out(), L"") << utf8(setting->name);
  }
}

TEST(setting_set_environment, refuses_a_block_windows_would_not_start_with_and_keeps_the_stored_one) {
  scratch_key key;
  ASSERT_TRUE(key.set_list(L"AppEnvironment", {L"OLD=1"}));
  owned_key parameters = key.open();
  const settings_t *setting = find_setting(L"AppEnvironment");
  ASSERT_NE(setting, nullptr);
  std::wstring text = L"A=1\r\nnot a variable";
  value_t value = {};
  value.string = text.data();
  setting_result result = SETTING_DEFAULT;
  captured_output output;
  {
    create_process_seam refused;
    result = set_setting(key.name.c_str(), parameters.get(), setting, &value, nullptr, false);
  }
  output.finish();
  EXPECT_EQ(result, SETTING_FAILED);
  EXPECT_EQ(output.err(),
            expected_message(MSG_INVALID_ENVIRONMENT) +
                expected_message(MSG_SET_PARAMETER_FAILED, L"AppEnvironment", key.name.c_str()));
  EXPECT_EQ(output.out(), L"");
  EXPECT_EQ(read_list(key.path(), L"AppEnvironment"), std::vector<std::wstring>{L"OLD=1"});
}

// What set takes of a text the service's load reads back whole, and one character more is
// refused with the install's message, leaving the stored text as it was. Paths that long can't
// come from a command line, so the rows' limits are tried here, in process.
TEST(set_setting, takes_a_text_as_long_as_the_service_reads_and_refuses_a_longer_one) {
  struct text_row {
    const wchar_t *name;
    wchar_t *(*field)(kovi_service_t *);
    std::wstring refusal;
  };
  const text_row rows[] = {
      {L"Application", [](kovi_service_t *s) { return s->application; }, L""},
      {L"AppParameters", [](kovi_service_t *s) { return s->app_parameters; }, expected_message(MSG_FLAGS_TOO_LONG)},
      {L"AppDirectory", [](kovi_service_t *s) { return s->app_directory; }, L""},
      {L"AppStdin", [](kovi_service_t *s) { return s->app_stdin; }, L""},
      {L"AppStdout", [](kovi_service_t *s) { return s->app_stdout; }, L""},
      {L"AppStderr", [](kovi_service_t *s) { return s->app_stderr; }, L""},
  };
  scratch_key key;
  owned_key parameters = key.open();
  std::vector<std::wstring> longest;
  for (const text_row &row : rows) {
    const settings_t *setting = find_setting(row.name);
    ASSERT_NE(setting, nullptr) << utf8(row.name);
    ASSERT_GT(setting->limits.capacity, 3u) << utf8(row.name);
    std::wstring text = L"C:\\" + std::wstring(setting->limits.capacity - 4, L'x');
    value_t value = {};
    value.string = text.data();
    captured_output output;
    EXPECT_EQ(set_setting(key.name.c_str(), parameters.get(), setting, &value, nullptr, false), 1) << utf8(row.name);
    std::wstring longer = text + L"y";
    value.string = longer.data();
    EXPECT_EQ(set_setting(key.name.c_str(), parameters.get(), setting, &value, nullptr, false), -1) << utf8(row.name);
    output.finish();
    std::wstring refusal = row.refusal.empty() ? expected_message(MSG_PATH_TOO_LONG, row.name) : row.refusal;
    EXPECT_EQ(output.err(), refusal + expected_message(MSG_SET_PARAMETER_FAILED, row.name, key.name.c_str()))
        << utf8(row.name);
    longest.push_back(text);
  }
  test_record record = make_record(key, false);
  ASSERT_EQ(load_parameters(record.get(), true), parameters_load_result::loaded);
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].field(record.get()), longest[i]) << utf8(rows[i].name);
    // And get gives it whole.
    value_t value = {};
    captured_output output;
    EXPECT_EQ(get_setting(key.name.c_str(), parameters.get(), find_setting(rows[i].name), &value, nullptr), 1);
    output.finish();
    heap_ptr<wchar_t> got(value.string);
    EXPECT_EQ(std::wstring(got ? got.get() : L""), longest[i]) << utf8(rows[i].name);
  }
}

namespace {

// Counts up across calls and is never reset by count_usage itself, so a test sets it to 0 before
// it starts.
int usage_shown = 0;
// Gives back the code it was handed, so the result of edit_service shows which code it chose for
// the usage.
int count_usage(int code) {
  ++usage_shown;
  return code;
}

// What the editor was given: the loaded record's name and whether kovi runs the service.
std::wstring edited_name;
bool edited_unmanaged = false;
// Stands in for the editor and, like it, owns the record it is given. What the test needs is
// copied out first, because the name is gone after the cleanup.
int record_editor(kovi_service_t *service) {
  edited_name = service->name;
  edited_unmanaged = service->unmanaged;
  cleanup_kovi_service(service);
  // A number unlike the usual exit codes, so the test can see that it was passed through
  // unchanged.
  return 42;
}

int run_edit_service(std::vector<std::wstring> words, std::wstring *err = nullptr, std::wstring *out = nullptr) {
  std::vector<wchar_t *> argv;
  for (std::wstring &word : words) argv.push_back(word.data());
  captured_output output;
  int result = edit_service(static_cast<int>(argv.size()), argv.data(), {count_usage, record_editor});
  output.finish();
  if (err) *err = output.err();
  if (out) *out = output.out();
  return result;
}

}  // namespace

TEST(edit_service, shows_the_usage_for_too_few_words_and_hands_the_loaded_service_to_the_editor) {
  usage_shown = 0;
  EXPECT_EQ(run_edit_service({L"get", L"svc"}), EXIT_CODE_FAILURE);
  EXPECT_EQ(run_edit_service({L"edit"}), EXIT_CODE_FAILURE);
  EXPECT_EQ(usage_shown, 2);

  const std::wstring name = unique_name(L"KoviEdited");
  const std::wstring display = L"Kovi Edited " + name;
  // Another program's service: kovi neither runs it nor is its binary.
  plain_service service(name, display, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"\"" + testapp_exe() + L"\"");
  ASSERT_TRUE(service.created);
  std::wstring typed = display;
  for (wchar_t &c : typed) c = static_cast<wchar_t>(towlower(c));
  edited_name.clear();
  std::wstring err;
  // The editor's result is the command's.
  EXPECT_EQ(run_edit_service({L"edit", typed}, &err), 42);
  EXPECT_EQ(edited_name, name);
  EXPECT_TRUE(edited_unmanaged);
  EXPECT_EQ(err,
            expected_message(MSG_NOT_MANAGED_SERVICE, name.c_str(), L"KOVI", read_config(name).binary_path.c_str()));
  EXPECT_EQ(usage_shown, 2);
}

// One setting needs the service's name, a handle and whether kovi runs it: a description that
// can't be read (refused here by a seam) stops neither a set nor a get, and is not even asked
// for. The editor, which shows the description, still loads the whole service.
TEST(edit_service, reads_and_changes_a_setting_of_a_service_whose_description_cannot_be_read) {
  test_service service(L"KoviNoDescription");
  ASSERT_TRUE(service.created) << service.create_error;
  ASSERT_TRUE(service.set_application(testapp_exe(), L"", module_directory()));
  description_denied_seam denied;
  std::wstring err, out;
  EXPECT_EQ(run_edit_service({L"set", service.name, L"AppThrottle", L"2500"}, &err, &out), EXIT_CODE_SUCCESS)
      << utf8(err);
  EXPECT_EQ(err, L"");
  DWORD stored = 0;
  {
    owned_key key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, service.parameters_key().c_str(), 0, KEY_READ, key.put()),
              ERROR_SUCCESS);
    DWORD bytes = sizeof stored;
    EXPECT_EQ(RegQueryValueExW(key.get(), L"AppThrottle", nullptr, nullptr, reinterpret_cast<BYTE *>(&stored), &bytes),
              ERROR_SUCCESS);
  }
  EXPECT_EQ(stored, 2500u);
  EXPECT_EQ(run_edit_service({L"get", service.name, L"AppThrottle"}, &err, &out), EXIT_CODE_SUCCESS) << utf8(err);
  EXPECT_EQ(out, L"2500\r\n");
  EXPECT_EQ(err, L"");
  EXPECT_EQ(run_edit_service({L"reset", service.name, L"DisplayName"}, &err, &out), EXIT_CODE_SUCCESS) << utf8(err);
  EXPECT_EQ(description_denied_seam::description_queries, 0);

  EXPECT_EQ(run_edit_service({L"edit", service.name}, &err), EXIT_CODE_SET_FAILED);
  EXPECT_GT(description_denied_seam::description_queries, 0);
}
