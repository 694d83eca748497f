// kovi get, set and reset as a user runs them, on throwaway services: the exit code, what reaches
// standard output and standard error, and what the registry and the service manager hold
// afterwards, read through their own API rather than through kovi get.
#include <gtest/gtest.h>
#include <windows.h>

#include <sddl.h>

#include "config.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/registry.h"
#include "harness/services.h"
#include "settings.h"

#include <algorithm>
#include <functional>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

namespace {

// The settings in the order kovi lists them.
const std::vector<std::wstring> SETTING_NAMES = {L"Application",
                                                 L"AppParameters",
                                                 L"AppDirectory",
                                                 L"AppExit",
                                                 L"AppAffinity",
                                                 L"AppEnvironment",
                                                 L"AppEnvironmentExtra",
                                                 L"AppEnvironmentFile",
                                                 L"AppNoConsole",
                                                 L"AppPriority",
                                                 L"AppRestartDelay",
                                                 L"AppStdin",
                                                 L"AppStdinShareMode",
                                                 L"AppStdinCreationDisposition",
                                                 L"AppStdinFlagsAndAttributes",
                                                 L"AppStdout",
                                                 L"AppStdoutShareMode",
                                                 L"AppStdoutCreationDisposition",
                                                 L"AppStdoutFlagsAndAttributes",
                                                 L"AppStderr",
                                                 L"AppStderrShareMode",
                                                 L"AppStderrCreationDisposition",
                                                 L"AppStderrFlagsAndAttributes",
                                                 L"AppStopMethodSkip",
                                                 L"AppStopMethodConsole",
                                                 L"AppStopMethodWindow",
                                                 L"AppStopMethodThreads",
                                                 L"AppThrottle",
                                                 L"AppRotateFiles",
                                                 L"AppRotateOnline",
                                                 L"AppRotateSeconds",
                                                 L"AppRotateBytes",
                                                 L"AppRotateBytesHigh",
                                                 L"AppRotateKeep",
                                                 L"AppRotateKeepDays",
                                                 L"AppRotateCompress",
                                                 L"AppTimestampLines",
                                                 L"AppRotateEvery",
                                                 L"AppHealthCheck",
                                                 L"AppHealthInterval",
                                                 L"AppHealthTimeout",
                                                 L"AppHealthRetries",
                                                 L"AppHealthStartPeriod",
                                                 L"AppOutputTimeout",
                                                 L"AppReadiness",
                                                 L"AppRestartAt",
                                                 L"AppRestartEvery",
                                                 L"DependOnGroup",
                                                 L"DependOnService",
                                                 L"Description",
                                                 L"DisplayName",
                                                 L"ImagePath",
                                                 L"ObjectName",
                                                 L"Name",
                                                 L"Start",
                                                 L"Type"};

// The numbers and their defaults, as get prints them when nothing is stored, and a value other
// than the default that set takes.
struct number_setting {
  const wchar_t *name;
  DWORD default_value;
  DWORD other_value = 7;
};
const number_setting NUMBER_SETTINGS[] = {
    {L"AppNoConsole", 0},
    {L"AppRestartDelay", 0},
    {L"AppStdinShareMode", 2},
    {L"AppStdinCreationDisposition", 3, 5},
    {L"AppStdinFlagsAndAttributes", 128},
    {L"AppStdoutShareMode", 3},
    {L"AppStdoutCreationDisposition", 4, 5},
    {L"AppStdoutFlagsAndAttributes", 128},
    {L"AppStderrShareMode", 3},
    {L"AppStderrCreationDisposition", 4, 5},
    {L"AppStderrFlagsAndAttributes", 128},
    {L"AppStopMethodSkip", 0},
    {L"AppStopMethodConsole", 1500},
    {L"AppStopMethodWindow", 1500},
    {L"AppStopMethodThreads", 1500},
    {L"AppThrottle", 1500},
    {L"AppRotateFiles", 0},
    {L"AppRotateOnline", 0},
    {L"AppRotateSeconds", 0},
    {L"AppRotateBytes", 0},
    {L"AppRotateBytesHigh", 0},
    {L"AppRotateKeep", 0},
    {L"AppRotateKeepDays", 0},
    {L"AppRotateCompress", 0, 1},
    {L"AppTimestampLines", 0, 2},
    {L"AppHealthInterval", 10000},
    {L"AppHealthTimeout", 5000},
    {L"AppHealthRetries", 3},
    {L"AppHealthStartPeriod", 0},
    {L"AppOutputTimeout", 0},
    {L"AppReadiness", 0},
    {L"AppRestartEvery", 0},
};

// A service that kovi runs: Application, AppParameters, AppDirectory and the default exit action
// as an install writes them.
struct managed_service : test_service {
  managed_service() : test_service(L"kovisettings") {
    // Written straight to the registry and not by running kovi install, so these tests do not
    // depend on install. When the service could not be created nothing is written, and the tests
    // check created first.
    if (created) set_application(testapp_exe(), L"", module_directory());
  }
  // The exit actions lie in a subkey of Parameters, so a check on them needs this path and not
  // parameters_key itself.
  std::wstring exit_key() const { return parameters_key() + L"\\AppExit"; }
};

// Builds the argument list in the order kovi expects: verb, service, then the rest. A word stays
// one element whatever blanks it has, and a verb that takes only a service, such as edit, gets an
// empty list.
run_result kovi(const wchar_t *verb, const std::wstring &service, const std::vector<std::wstring> &words) {
  std::vector<std::wstring> arguments = {verb, service};
  arguments.insert(arguments.end(), words.begin(), words.end());
  return run_kovi(arguments);
}

// Makes the label that failure messages show, for example "set AppThrottle 1600". The words are
// joined without quotes, so a word with blanks can't be told from two words here.
std::wstring command_text(const wchar_t *verb, const std::vector<std::wstring> &words) {
  std::wstring text = verb;
  for (const std::wstring &word : words) text += L" " + word;
  return text;
}

// expected_message takes its inserts as variable arguments, so they have to be plain pointers. A
// std::wstring passed without c_str() would not work there.
std::wstring set_line(const std::wstring &setting, const std::wstring &service) {
  return expected_message(MSG_PARAMETER_SET, setting.c_str(), service.c_str());
}
// Also the line that a set prints when the given value equals a non-zero default and is therefore
// removed.
std::wstring reset_line(const std::wstring &setting, const std::wstring &service) {
  return expected_message(MSG_PARAMETER_RESET, setting.c_str(), service.c_str());
}
// The closing line on standard error of a refused change. A more exact message may come before it,
// so the tests append this one to what they expect first.
std::wstring set_failed(const std::wstring &setting, const std::wstring &service) {
  return expected_message(MSG_SET_PARAMETER_FAILED, setting.c_str(), service.c_str());
}
// Each line ends in CR LF, the last one too, which is how kovi prints its lists of allowed words.
std::wstring lines(const std::vector<std::wstring> &each) {
  std::wstring out;
  for (const std::wstring &line : each) out += line + L"\r\n";
  return out;
}

// A registry value as stored, type and data: "dword:7", "sz:text|", "expand_sz:..." or
// "multi_sz:A=1|B=2||", every null shown as "|"; "<absent>" when there is none.
std::wstring stored(const std::wstring &path, const wchar_t *value) {
  std::vector<BYTE> data;
  DWORD type = 0;
  if (!read_value(path, value, &data, &type)) return L"<absent>";
  if (type == REG_DWORD) {
    DWORD number = 0;
    // A value marked REG_DWORD can hold fewer or more than four bytes. At most four are copied,
    // and a shorter one leaves the remaining bytes of number at zero.
    memcpy(&number, data.data(), data.size() < sizeof number ? data.size() : sizeof number);
    return L"dword:" + std::to_wstring(number);
  }
  // The length comes from the stored byte count and not from a terminator, so the nulls stay in
  // the text. A check can then see whether the terminators were written: "Exit" with its null
  // becomes "sz:Exit|", without it "sz:Exit".
  std::wstring text(reinterpret_cast<const wchar_t *>(data.data()), data.size() / sizeof(wchar_t));
  // A "|" in the data itself would look like a null, so values used with this helper must not
  // contain one.
  for (wchar_t &c : text)
    if (!c) c = L'|';
  switch (type) {
    case REG_SZ: return L"sz:" + text;
    case REG_EXPAND_SZ: return L"expand_sz:" + text;
    case REG_MULTI_SZ: return L"multi_sz:" + text;
    // Any other type is shown by its number, so that a failed comparison names the type that was
    // written.
    default: return L"type" + std::to_wstring(type) + L":" + text;
  }
}

std::wstring description_of(const std::wstring &name) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service service(manager ? OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG) : nullptr);
  if (!service) return L"<no service>";
  DWORD needed = 0;
  QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed + sizeof(SERVICE_DESCRIPTIONW));
  if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(), static_cast<DWORD>(buffer.size()),
                            &needed))
    return L"<not read>";
  const wchar_t *text = reinterpret_cast<SERVICE_DESCRIPTIONW *>(buffer.data())->lpDescription;
  return text ? text : L"<none>";
}

}  // namespace

// Every setting reads on a service as an install leaves it: the numbers' defaults, empty lines
// for texts that are not stored, and the service manager's own configuration.
TEST(kovi_get, reads_every_setting_of_a_fresh_service) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  struct get_case {
    std::vector<std::wstring> words;
    std::wstring printed;
  };
  std::vector<get_case> cases = {
      {{L"Application"}, testapp_exe()},
      {{L"AppParameters"}, L""},
      {{L"AppDirectory"}, module_directory()},
      {{L"AppExit", L"default"}, L"Restart"},
      {{L"AppExit", L"*"}, L"Restart"},
      {{L"AppExit", L"3"}, L"Restart"},
      {{L"AppAffinity"}, L"All"},
      {{L"AppEnvironment"}, L""},
      {{L"AppEnvironmentExtra"}, L""},
      {{L"AppEnvironmentFile"}, L""},
      {{L"AppPriority"}, L""},
      {{L"AppStdin"}, L""},
      {{L"AppStdout"}, L""},
      {{L"AppStderr"}, L""},
      {{L"DependOnGroup"}, L""},
      {{L"DependOnService"}, L""},
      {{L"Description"}, L""},
      {{L"DisplayName"}, service.name},
      {{L"ImagePath"}, L"\"" + kovi_exe() + L"\""},
      {{L"ObjectName"}, L"LocalSystem"},
      {{L"Name"}, service.name},
      {{L"Start"}, L"SERVICE_DEMAND_START"},
      {{L"Type"}, L"SERVICE_WIN32_OWN_PROCESS"},
  };
  for (const number_setting &number : NUMBER_SETTINGS)
    cases.push_back({{number.name}, std::to_wstring(number.default_value)});
  for (const get_case &c : cases) {
    run_result run = kovi(L"get", service.name, c.words);
    EXPECT_EQ(run.exit_code, 0u) << utf8(command_text(L"get", c.words)) << " " << utf8(run.err);
    EXPECT_EQ(run.out, c.printed + L"\r\n") << utf8(command_text(L"get", c.words));
    EXPECT_EQ(run.err, L"") << utf8(command_text(L"get", c.words));
  }
}

// Each setting under Parameters is written where the service reads it, in the type it reads,
// read back by get, and reset to its default; the Application, which the service can't do
// without, has none.
TEST(kovi_set_and_reset, store_every_parameters_setting_and_take_it_back) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring parameters = service.parameters_key();
  struct row_case {
    std::vector<std::wstring> set_words;
    // Where the value lives: the setting's name under Parameters, or a value of AppExit.
    std::wstring value_name;
    bool in_exit_key;
    std::wstring stored_after_set, printed;
    // The subparameter a reset and a get take (AppExit's exit code).
    std::vector<std::wstring> reset_words;
    std::wstring stored_after_reset;
    bool reset_refused;
  };
  std::vector<row_case> cases = {
      {{L"Application", L"C:\\Program Files\\app\\app.exe"},
       L"Application",
       false,
       L"expand_sz:C:\\Program Files\\app\\app.exe|",
       L"C:\\Program Files\\app\\app.exe",
       {L"Application"},
       L"expand_sz:C:\\Program Files\\app\\app.exe|",
       true},
      {{L"AppParameters", L"-a", L"--b=c"},
       L"AppParameters",
       false,
       L"expand_sz:-a --b=c|",
       L"-a --b=c",
       {L"AppParameters"},
       L"<absent>",
       false},
      {{L"AppDirectory", L"%SystemRoot%\\Temp"},
       L"AppDirectory",
       false,
       L"expand_sz:%SystemRoot%\\Temp|",
       L"%SystemRoot%\\Temp",
       {L"AppDirectory"},
       L"<absent>",
       false},
      {{L"AppExit", L"2", L"exit"}, L"2", true, L"sz:Exit|", L"Exit", {L"AppExit", L"2"}, L"<absent>", false},
      {{L"AppAffinity", L"1,0-1"}, L"AppAffinity", false, L"sz:0,1|", L"0,1", {L"AppAffinity"}, L"<absent>", false},
      {{L"AppEnvironment", L"A=1", L"B=%A%2"},
       L"AppEnvironment",
       false,
       L"multi_sz:A=1|B=%A%2||",
       L"A=1\r\nB=%A%2",
       {L"AppEnvironment"},
       L"<absent>",
       false},
      {{L"AppEnvironmentExtra", L"A=1", L"B=2"},
       L"AppEnvironmentExtra",
       false,
       L"multi_sz:A=1|B=2||",
       L"A=1\r\nB=2",
       {L"AppEnvironmentExtra"},
       L"<absent>",
       false},
      {{L"AppPriority", L"below_normal_priority_class"},
       L"AppPriority",
       false,
       L"dword:16384",
       L"BELOW_NORMAL_PRIORITY_CLASS",
       {L"AppPriority"},
       L"<absent>",
       false},
      {{L"AppStdin", L"%TEMP%\\in.txt"},
       L"AppStdin",
       false,
       L"expand_sz:%TEMP%\\in.txt|",
       L"%TEMP%\\in.txt",
       {L"AppStdin"},
       L"<absent>",
       false},
      {{L"AppStdout", L"%TEMP%\\out.log"},
       L"AppStdout",
       false,
       L"expand_sz:%TEMP%\\out.log|",
       L"%TEMP%\\out.log",
       {L"AppStdout"},
       L"<absent>",
       false},
      {{L"AppStderr", L"C:\\logs\\err.log"},
       L"AppStderr",
       false,
       L"expand_sz:C:\\logs\\err.log|",
       L"C:\\logs\\err.log",
       {L"AppStderr"},
       L"<absent>",
       false},
  };
  for (const number_setting &number : NUMBER_SETTINGS) {
    std::wstring other = std::to_wstring(number.other_value);
    cases.push_back(
        {{number.name, other}, number.name, false, L"dword:" + other, other, {number.name}, L"<absent>", false});
  }

  for (const row_case &c : cases) {
    const std::wstring &setting = c.set_words[0];
    const std::wstring where = c.in_exit_key ? service.exit_key() : parameters;
    const std::string label = utf8(command_text(L"set", c.set_words));
    run_result set = kovi(L"set", service.name, c.set_words);
    EXPECT_EQ(set.exit_code, 0u) << label << " " << utf8(set.err);
    EXPECT_EQ(set.out, set_line(setting, service.name)) << label;
    EXPECT_EQ(set.err, L"") << label;
    EXPECT_EQ(stored(where, c.value_name.c_str()), c.stored_after_set) << label;

    run_result get = kovi(L"get", service.name, c.reset_words);
    EXPECT_EQ(get.out, c.printed + L"\r\n") << label;

    for (const wchar_t *verb : {L"reset", L"unset"}) {
      run_result reset = kovi(verb, service.name, c.reset_words);
      if (c.reset_refused) {
        EXPECT_EQ(reset.exit_code, 6u) << label << " " << utf8(verb);
        EXPECT_EQ(reset.out, L"") << label << " " << utf8(verb);
        EXPECT_EQ(reset.err,
                  expected_message(MSG_NO_DEFAULT_VALUE, setting.c_str()) + set_failed(setting, service.name))
            << label << " " << utf8(verb);
      } else {
        EXPECT_EQ(reset.exit_code, 0u) << label << " " << utf8(verb) << " " << utf8(reset.err);
        EXPECT_EQ(reset.out, reset_line(setting, service.name)) << label << " " << utf8(verb);
      }
      EXPECT_EQ(stored(where, c.value_name.c_str()), c.stored_after_reset) << label << " " << utf8(verb);
    }
  }
}

// A reset folder is no folder at all: the service starts in the application's, and get, export and
// dump all say so, none of them an empty folder of its own.
TEST(kovi_reset, of_app_directory_leaves_every_reader_at_the_application_folder) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  ASSERT_EQ(kovi(L"set", service.name, {L"AppDirectory", L"C:\\other"}).exit_code, 0u);
  run_result reset = kovi(L"reset", service.name, {L"AppDirectory"});
  ASSERT_EQ(reset.exit_code, 0u) << utf8(reset.err);
  EXPECT_EQ(stored(service.parameters_key(), L"AppDirectory"), L"<absent>");
  EXPECT_EQ(kovi(L"get", service.name, {L"AppDirectory"}).out, module_directory() + L"\r\n");
  run_result dump = run_kovi({L"dump", service.name});
  EXPECT_EQ(dump.exit_code, 0u) << utf8(dump.err);
  EXPECT_EQ(dump.out.find(L"AppDirectory"), std::wstring::npos) << utf8(dump.out);
  run_result exported = run_kovi({L"export", service.name});
  EXPECT_EQ(exported.exit_code, 0u) << utf8(exported.err);
  EXPECT_EQ(exported.out.find(L"AppDirectory"), std::wstring::npos) << utf8(exported.out);
}

// Every row of the table answers a reset in one of two ways: the reset confirmation alone, or,
// for a row without a default, a refusal on standard error with nothing on standard output. A
// reset is never confirmed as a set.
TEST(kovi_settings, a_reset_of_every_row_is_confirmed_as_a_reset_or_refused) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  std::vector<std::wstring> refused;
  for (const settings_t *row = settings; row->name; ++row) {
    std::vector<std::wstring> words = {row->name};
    if (row->additional & SETTING_SUBPARAM_RESET) words.push_back(L"default");
    const std::string label = utf8(command_text(L"reset", words));
    run_result reset = kovi(L"reset", service.name, words);
    if (reset.exit_code == 0) {
      EXPECT_EQ(reset.out, reset_line(row->name, service.name)) << label;
      EXPECT_EQ(reset.err, L"") << label;
    } else {
      EXPECT_EQ(reset.out, L"") << label;
      EXPECT_NE(reset.err, L"") << label;
      refused.push_back(row->name);
    }
  }
  // The rows that have no default the service could run with.
  EXPECT_EQ(refused, (std::vector<std::wstring>{L"Application", L"ImagePath", L"Name", L"Start", L"Type"}));
}

// Which value a set stores follows the row's default: a number equal to a non-zero default is
// removed, also when written in hexadecimal or with leading zeros; a zero default is stored.
// Either way a set is confirmed as a set. Value words are joined by one blank, or one per line
// for the lists; a quoted word stays whole.
TEST(kovi_set, stores_what_differs_from_the_default_and_joins_value_words) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring parameters = service.parameters_key();
  struct value_case {
    std::vector<std::wstring> words;
    std::wstring value_name;
    std::wstring stored;
  };
  const value_case cases[] = {
      {{L"AppThrottle", L"1600"}, L"AppThrottle", L"dword:1600"},
      {{L"AppThrottle", L"1500"}, L"AppThrottle", L"<absent>"},
      {{L"AppThrottle", L"1600"}, L"AppThrottle", L"dword:1600"},
      {{L"AppThrottle", L"0x5DC"}, L"AppThrottle", L"<absent>"},
      {{L"AppStopMethodConsole", L"01500"}, L"AppStopMethodConsole", L"<absent>"},
      {{L"AppStdinShareMode", L"2"}, L"AppStdinShareMode", L"<absent>"},
      {{L"AppStdoutFlagsAndAttributes", L"0x80"}, L"AppStdoutFlagsAndAttributes", L"<absent>"},
      {{L"AppNoConsole", L"0"}, L"AppNoConsole", L"dword:0"},
      {{L"AppRotateBytes", L"0x10"}, L"AppRotateBytes", L"dword:16"},
      {{L"AppRotateSeconds", L"010"}, L"AppRotateSeconds", L"dword:10"},
      {{L"AppParameters", L"-a", L"-b"}, L"AppParameters", L"expand_sz:-a -b|"},
      {{L"AppParameters", L"-a   -b"}, L"AppParameters", L"expand_sz:-a   -b|"},
      {{L"AppParameters", L""}, L"AppParameters", L"<absent>"},
      // A drive letter is no scheme: the check is a command line.
      {{L"AppHealthCheck", L"C:/tools/check.cmd"}, L"AppHealthCheck", L"expand_sz:C:/tools/check.cmd|"},
      {{L"AppEnvironmentExtra", L"A=1 B=2"}, L"AppEnvironmentExtra", L"multi_sz:A=1 B=2||"},
      {{L"AppEnvironmentExtra", L""}, L"AppEnvironmentExtra", L"<absent>"},
      {{L"AppPriority", L"Normal_Priority_Class"}, L"AppPriority", L"dword:32"},
      {{L"AppAffinity", L"all"}, L"AppAffinity", L"<absent>"},
      {{L"AppAffinity", L"0"}, L"AppAffinity", L"sz:0|"},
      {{L"AppAffinity", L"*"}, L"AppAffinity", L"<absent>"},
      {{L"AppAffinity", L"0"}, L"AppAffinity", L"sz:0|"},
      {{L"AppAffinity", L"default"}, L"AppAffinity", L"<absent>"},
      {{L"AppAffinity", L"0"}, L"AppAffinity", L"sz:0|"},
      {{L"AppAffinity", L""}, L"AppAffinity", L"<absent>"},
  };
  for (const value_case &c : cases) {
    const std::string label = utf8(command_text(L"set", c.words));
    run_result run = kovi(L"set", service.name, c.words);
    EXPECT_EQ(run.exit_code, 0u) << label << " " << utf8(run.err);
    EXPECT_EQ(run.out, set_line(c.words[0], service.name)) << label;
    EXPECT_EQ(run.err, L"") << label;
    EXPECT_EQ(stored(parameters, c.value_name.c_str()), c.stored) << label;
  }
}

// A command line given as several words is joined the way install joins the application's
// arguments, so that the application gets exactly those words either way; one word is the line
// as it stands.
TEST(kovi_set, joins_a_command_line_of_several_words_as_install_does) {
  const std::vector<std::vector<std::wstring>> word_lists = {
      {L"--log", L"C:\\My Logs\\a.log"},
      {L"--port", L"8080", L""},
      {L"say \"hi\"", L"C:\\dir with blank\\"},
      {L"plain", L"words", L"only"},
  };
  for (const std::vector<std::wstring> &words : word_lists) {
    const std::string label = utf8(command_text(L"set", words));
    removed_at_end installed(unique_name(L"kovijoin"));
    std::vector<std::wstring> install = {L"install", installed.name, testapp_exe()};
    install.insert(install.end(), words.begin(), words.end());
    ASSERT_EQ(run_kovi(install).exit_code, 0u) << label;
    const std::wstring by_install = stored(service_key_path(installed.name) + L"\\Parameters", L"AppParameters");

    for (const wchar_t *setting : {L"AppParameters", L"AppHealthCheck"}) {
      std::vector<std::wstring> set_words = {setting, testapp_exe()};
      set_words.insert(set_words.end(), words.begin(), words.end());
      if (names_equal(setting, L"AppParameters")) set_words.erase(set_words.begin() + 1);
      run_result set = kovi(L"set", installed.name, set_words);
      EXPECT_EQ(set.exit_code, 0u) << label << " " << utf8(set.err);
      std::wstring expected = by_install;
      if (names_equal(setting, L"AppHealthCheck"))
        expected = L"expand_sz:" + quote_argument(testapp_exe()) + L" " + by_install.substr(10);
      EXPECT_EQ(stored(service_key_path(installed.name) + L"\\Parameters", setting), expected) << label;
    }
  }
  // One word is the whole line, quotes and all, as a dump writes it.
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  ASSERT_EQ(kovi(L"set", service.name, {L"AppParameters", L"--log \"C:\\My Logs\\a.log\""}).exit_code, 0u);
  EXPECT_EQ(stored(service.parameters_key(), L"AppParameters"), L"expand_sz:--log \"C:\\My Logs\\a.log\"|");
}

// Exit actions live in the AppExit key: one value per exit code in decimal, the unnamed value
// for the default. Resetting the default action writes Restart, the action a service takes when
// nothing is stored, as an install leaves it.
TEST(kovi_set, writes_exit_actions_by_code_and_the_default_action) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring exits = service.exit_key();
  struct exit_case {
    const wchar_t *verb;
    std::vector<std::wstring> words;
    const wchar_t *value_name;
    std::wstring stored;
    bool reports_a_reset;
  };
  const exit_case cases[] = {
      {L"set", {L"AppExit", L"2", L"exit"}, L"2", L"sz:Exit|", false},
      {L"set", {L"AppExit", L"0x10", L"SUICIDE"}, L"16", L"sz:Suicide|", false},
      // A leading 0 is no octal mark, as for every other number: exit code ten.
      {L"set", {L"AppExit", L"010", L"ignore"}, L"10", L"sz:Ignore|", false},
      {L"set", {L"AppExit", L"default", L"Ignore"}, nullptr, L"sz:Ignore|", false},
      {L"set", {L"AppExit", L"*", L"exit"}, nullptr, L"sz:Exit|", false},
      {L"reset", {L"AppExit", L"2"}, L"2", L"<absent>", true},
      {L"reset", {L"AppExit", L"2"}, L"2", L"<absent>", true},
      {L"reset", {L"AppExit", L"default"}, nullptr, L"sz:Restart|", true},
      {L"set", {L"AppExit", L"default", L"Ignore"}, nullptr, L"sz:Ignore|", false},
      {L"unset", {L"AppExit", L"*"}, nullptr, L"sz:Restart|", true},
  };
  for (const exit_case &c : cases) {
    const std::string label = utf8(command_text(c.verb, c.words));
    run_result run = kovi(c.verb, service.name, c.words);
    EXPECT_EQ(run.exit_code, 0u) << label << " " << utf8(run.err);
    EXPECT_EQ(run.out, c.reports_a_reset ? reset_line(L"AppExit", service.name) : set_line(L"AppExit", service.name))
        << label;
    EXPECT_EQ(stored(exits, c.value_name), c.stored) << label;
  }
  // An exit code without an action of its own reads as the default action.
  ASSERT_TRUE(service.set_exit_action(L"", L"Ignore"));
  ASSERT_TRUE(service.set_exit_action(L"4", L"Exit"));
  EXPECT_EQ(kovi(L"get", service.name, {L"AppExit", L"3"}).out, L"Ignore\r\n");
  EXPECT_EQ(kovi(L"get", service.name, {L"AppExit", L"4"}).out, L"Exit\r\n");
  EXPECT_EQ(kovi(L"get", service.name, {L"AppExit", L"0x4"}).out, L"Exit\r\n");
  EXPECT_EQ(kovi(L"get", service.name, {L"AppExit", L"04"}).out, L"Exit\r\n");
  // Without any action the line is empty.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, exits.c_str());
  EXPECT_EQ(kovi(L"get", service.name, {L"AppExit", L"3"}).out, L"\r\n");
}

// An environment entry is found by its name in any letter case; a name that no entry has gives
// an empty line.
TEST(kovi_get, reads_one_variable_of_an_environment_block) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  // PATHEXT stands first so that a search for PATH that compared only the beginning of an entry
  // would find it. "Bb=2=3" has to be split at its first equals sign, and "C=" is an entry with an
  // empty value.
  ASSERT_TRUE(service.set_multi_string(L"AppEnvironmentExtra", {L"PATHEXT=.x", L"A=1", L"Bb=2=3", L"C="}));
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"a", L"1"}, {L"BB", L"2=3"}, {L"C", L""}, {L"PATH", L""}, {L"PATHEXT", L".x"},
  };
  // The name goes where AppExit takes its exit code. An entry with an empty value and a missing
  // entry both print an empty line, so the output alone does not tell C from PATH.
  for (const auto &[name, printed] : cases) {
    run_result run = kovi(L"get", service.name, {L"AppEnvironmentExtra", name});
    EXPECT_EQ(run.exit_code, 0u) << utf8(name);
    EXPECT_EQ(run.out, printed + L"\r\n") << utf8(name);
  }
}

// A stored list in another form than kovi writes is shown in the canonical one; the notice for
// processors this system lacks names the typed list, what the system has and what the service
// will get, and the list is stored all the same.
TEST(kovi_affinity, is_shown_canonically_and_stored_even_beyond_this_systems_processors) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  ASSERT_TRUE(service.set_string(L"AppAffinity", L"0-2, 4"));
  EXPECT_EQ(kovi(L"get", service.name, {L"AppAffinity"}).out, L"0-2,4\r\n");
  // A backward range, stored by hand, is shown as what it is: no list kovi takes.
  ASSERT_TRUE(service.set_string(L"AppAffinity", L"5-3"));
  run_result backward = kovi(L"get", service.name, {L"AppAffinity"});
  EXPECT_EQ(backward.exit_code, 5u);
  EXPECT_EQ(backward.out, L"");
  EXPECT_EQ(backward.err,
            expected_message(MSG_AFFINITY_INVALID, L"5-3", processor_count() - 1) +
                expected_message(MSG_GET_PARAMETER_FAILED, L"AppAffinity", service.name.c_str()));

  const int processors = processor_count();
  if (processors >= 60) GTEST_SKIP() << "this system has every processor a list can name";
  auto list_of = [](int first, int last) {
    return first == last ? std::to_wstring(first)
                         : std::to_wstring(first) + (last == first + 1 ? L"," : L"-") + std::to_wstring(last);
  };
  const std::wstring system = list_of(0, processors - 1);
  struct beyond_case {
    std::wstring typed, stored, effective;
  };
  const beyond_case cases[] = {
      {L"0-63", L"0-63", system},
      {list_of(processors, processors + 1), list_of(processors, processors + 1), system},
      {std::to_wstring(processors + 2), std::to_wstring(processors + 2), system},
      {L"0," + std::to_wstring(processors), L"0," + std::to_wstring(processors), L"0"},
  };
  for (const beyond_case &c : cases) {
    run_result run = kovi(L"set", service.name, {L"AppAffinity", c.typed});
    EXPECT_EQ(run.exit_code, 0u) << utf8(c.typed);
    EXPECT_EQ(run.out, set_line(L"AppAffinity", service.name)) << utf8(c.typed);
    EXPECT_EQ(run.err,
              expected_message(MSG_AFFINITY_NOT_APPROPRIATE, c.typed.c_str(), system.c_str(), c.effective.c_str()))
        << utf8(c.typed);
    EXPECT_EQ(stored(service.parameters_key(), L"AppAffinity"), L"sz:" + c.stored + L"|") << utf8(c.typed);
  }
}

// Bad input gets its message on standard error and the exit code of the failing step, and the
// stored setting stays as it was.
TEST(kovi_settings, refuse_bad_input_and_change_nothing) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  ASSERT_TRUE(service.set_number(L"AppThrottle", 1600));
  ASSERT_TRUE(service.set_number(L"AppPriority", HIGH_PRIORITY_CLASS));
  ASSERT_TRUE(service.set_string(L"AppAffinity", L"1"));
  ASSERT_TRUE(service.set_exit_action(L"2", L"Ignore"));
  const std::wstring &name = service.name;
  auto affinity_refused = [&](const wchar_t *typed) {
    return expected_message(MSG_AFFINITY_INVALID, typed, processor_count() - 1) + set_failed(L"AppAffinity", name);
  };
  auto number_refused = [&](const wchar_t *setting, const wchar_t *typed, unsigned minimum = 0,
                            unsigned maximum = 0xFFFFFFFF) {
    return expected_message(MSG_NUMBER_WANTED, setting, minimum, maximum, typed) + set_failed(setting, name);
  };
  const std::wstring too_long_arguments(16383, L'a'), too_long_description(16383, L'd'), too_long_display(256, L'n');
  struct refusal {
    const wchar_t *verb;
    std::vector<std::wstring> words;
    DWORD exit_code;
    std::wstring err;
  };
  const refusal cases[] = {
      {L"get", {L"Foo"}, 1, expected_message(MSG_INVALID_PARAMETER, L"Foo") + lines(SETTING_NAMES)},
      {L"set", {L"AppThrottl", L"5"}, 1, expected_message(MSG_INVALID_PARAMETER, L"AppThrottl") + lines(SETTING_NAMES)},
      {L"reset", {L"AppThrottleX"}, 1, expected_message(MSG_INVALID_PARAMETER, L"AppThrottleX") + lines(SETTING_NAMES)},
      {L"get", {L"AppExit"}, 1, expected_message(MSG_SUBPARAMETER_REQUIRED, L"AppExit")},
      // The exit code is there; the action is what is missing.
      {L"set", {L"appexit", L"2"}, 1, expected_message(MSG_VALUE_REQUIRED, L"appexit", L"2")},
      {L"reset", {L"AppExit"}, 1, expected_message(MSG_SUBPARAMETER_REQUIRED, L"AppExit")},
      {L"set", {L"AppThrottle", L"15x"}, 6, number_refused(L"AppThrottle", L"15x")},
      {L"set", {L"AppThrottle", L"1 500"}, 6, number_refused(L"AppThrottle", L"1 500")},
      {L"set", {L"AppThrottle", L"-5"}, 6, number_refused(L"AppThrottle", L"-5")},
      {L"set", {L"AppThrottle", L"-1"}, 6, number_refused(L"AppThrottle", L"-1")},
      {L"set", {L"AppThrottle", L"+5"}, 6, number_refused(L"AppThrottle", L"+5")},
      {L"set", {L"AppThrottle", L" 5"}, 6, number_refused(L"AppThrottle", L" 5")},
      {L"set", {L"AppThrottle", L""}, 6, number_refused(L"AppThrottle", L"")},
      {L"set", {L"AppThrottle", L"4294967296"}, 6, number_refused(L"AppThrottle", L"4294967296")},
      {L"set", {L"AppThrottle", L"0x100000000"}, 6, number_refused(L"AppThrottle", L"0x100000000")},
      {L"set", {L"AppThrottle", L"0x"}, 6, number_refused(L"AppThrottle", L"0x")},
      {L"set", {L"AppThrottle", L"0x5G"}, 6, number_refused(L"AppThrottle", L"0x5G")},
      // Digits of other scripts are no ASCII digits: a fullwidth five, an Arabic-Indic one.
      {L"set", {L"AppThrottle", L"\uFF15"}, 6, number_refused(L"AppThrottle", L"\uFF15")},
      {L"set", {L"AppThrottle", L"\u0665"}, 6, number_refused(L"AppThrottle", L"\u0665")},
      {L"set", {L"AppStdoutCreationDisposition", L"0"}, 6, number_refused(L"AppStdoutCreationDisposition", L"0", 1, 5)},
      {L"set", {L"AppStdinCreationDisposition", L"6"}, 6, number_refused(L"AppStdinCreationDisposition", L"6", 1, 5)},
      {L"set", {L"AppStderrShareMode", L"8"}, 6, number_refused(L"AppStderrShareMode", L"8", 0, 7)},
      {L"set",
       {L"Application", L""},
       6,
       expected_message(MSG_VALUE_EMPTY, L"Application") + set_failed(L"Application", name)},
      {L"set",
       {L"AppParameters", too_long_arguments},
       6,
       expected_message(MSG_FLAGS_TOO_LONG) + set_failed(L"AppParameters", name)},
      {L"set",
       {L"Description", too_long_description},
       6,
       expected_message(MSG_TEXT_TOO_LONG, L"Description", 16382) + set_failed(L"Description", name)},
      {L"set",
       {L"DisplayName", too_long_display},
       6,
       expected_message(MSG_TEXT_TOO_LONG, L"DisplayName", 255) + set_failed(L"DisplayName", name)},
      {L"set",
       {L"ObjectName", L"", L"password"},
       6,
       expected_message(MSG_NO_ACCOUNT_NAME, L"ObjectName", L"LocalSystem") + set_failed(L"ObjectName", name)},
      {L"set",
       {L"ObjectName", L""},
       6,
       expected_message(MSG_NO_ACCOUNT_NAME, L"ObjectName", L"LocalSystem") + set_failed(L"ObjectName", name)},
      {L"set", {L"AppExit", L"-1", L"Exit"}, 6, set_failed(L"AppExit", name)},
      {L"set", {L"AppExit", L"abc", L"Restart"}, 6, set_failed(L"AppExit", name)},
      {L"set",
       {L"AppExit", L"2", L"Reboot"},
       6,
       expected_message(MSG_INVALID_EXIT_ACTION, L"Reboot") + lines({L"Restart", L"Ignore", L"Exit", L"Suicide"}) +
           set_failed(L"AppExit", name)},
      {L"get", {L"AppExit", L"2x"}, 5, expected_message(MSG_GET_PARAMETER_FAILED, L"AppExit", name.c_str())},
      {L"set",
       {L"AppPriority", L"HIGH"},
       6,
       expected_message(MSG_INVALID_PRIORITY, L"HIGH") +
           lines({L"REALTIME_PRIORITY_CLASS", L"HIGH_PRIORITY_CLASS", L"ABOVE_NORMAL_PRIORITY_CLASS",
                  L"NORMAL_PRIORITY_CLASS", L"BELOW_NORMAL_PRIORITY_CLASS", L"IDLE_PRIORITY_CLASS"}) +
           set_failed(L"AppPriority", name)},
      {L"set", {L"AppAffinity", L"64"}, 6, affinity_refused(L"64")},
      {L"set", {L"AppAffinity", L"-1"}, 6, affinity_refused(L"-1")},
      {L"set", {L"AppAffinity", L"0-64"}, 6, affinity_refused(L"0-64")},
      {L"set", {L"AppAffinity", L"1,a"}, 6, affinity_refused(L"1,a")},
      {L"set", {L"AppAffinity", L"1-"}, 6, affinity_refused(L"1-")},
      {L"set", {L"AppAffinity", L"1", L"2"}, 6, affinity_refused(L"1 2")},
      {L"set",
       {L"AppTimestampLines", L"3"},
       6,
       expected_message(MSG_TIMESTAMP_LINES_INVALID, L"3") + set_failed(L"AppTimestampLines", name)},
      {L"set",
       {L"AppTimestampLines", L"0x10"},
       6,
       expected_message(MSG_TIMESTAMP_LINES_INVALID, L"0x10") + set_failed(L"AppTimestampLines", name)},
      {L"set", {L"AppTimestampLines", L"one"}, 6, number_refused(L"AppTimestampLines", L"one")},
      // An empty spot names no processor, and a range must not run backwards.
      {L"set", {L"AppAffinity", L"1,,2"}, 6, affinity_refused(L"1,,2")},
      {L"set", {L"AppAffinity", L",1"}, 6, affinity_refused(L",1")},
      {L"set", {L"AppAffinity", L","}, 6, affinity_refused(L",")},
      {L"set", {L"AppAffinity", L"1,2,"}, 6, affinity_refused(L"1,2,")},
      {L"set", {L"AppAffinity", L"3-1"}, 6, affinity_refused(L"3-1")},
      {L"set", {L"AppAffinity", L"5-3,1"}, 6, affinity_refused(L"5-3,1")},
      {L"set",
       {L"AppRotateCompress", L"2"},
       6,
       expected_message(MSG_ROTATE_COMPRESS_INVALID, L"2") + set_failed(L"AppRotateCompress", name)},
      {L"set",
       {L"AppRestartAt", L"25:00"},
       6,
       expected_message(MSG_INVALID_TIME_OF_DAY, L"25:00") + set_failed(L"AppRestartAt", name)},
      {L"set",
       {L"AppRotateEvery", L"fortnightly"},
       6,
       expected_message(MSG_INVALID_ROTATE_EVERY, L"fortnightly") + set_failed(L"AppRotateEvery", name)},
      {L"set",
       {L"AppHealthCheck", L"tcp://127.0.0.1"},
       6,
       expected_message(MSG_INVALID_HEALTH_CHECK, L"tcp://127.0.0.1") + set_failed(L"AppHealthCheck", name)},
      // Addresses of schemes no check runs, which would otherwise be taken for a command line.
      {L"set",
       {L"AppHealthCheck", L"ftp://x"},
       6,
       expected_message(MSG_INVALID_HEALTH_CHECK, L"ftp://x") + set_failed(L"AppHealthCheck", name)},
      {L"set",
       {L"AppHealthCheck", L"https://127.0.0.1/health"},
       6,
       expected_message(MSG_INVALID_HEALTH_CHECK, L"https://127.0.0.1/health") + set_failed(L"AppHealthCheck", name)},
      {L"set",
       {L"AppHealthCheck", L"HTTP:/x"},
       6,
       expected_message(MSG_INVALID_HEALTH_CHECK, L"HTTP:/x") + set_failed(L"AppHealthCheck", name)},
  };
  for (const refusal &c : cases) {
    const std::string label = utf8(command_text(c.verb, c.words));
    run_result run = kovi(c.verb, name, c.words);
    EXPECT_EQ(run.exit_code, c.exit_code) << label;
    EXPECT_EQ(run.err, c.err) << label;
    EXPECT_EQ(run.out, L"") << label;
  }
  const std::wstring parameters = service.parameters_key();
  EXPECT_EQ(stored(parameters, L"AppThrottle"), L"dword:1600");
  EXPECT_EQ(stored(parameters, L"AppPriority"), L"dword:128");
  EXPECT_EQ(stored(parameters, L"AppAffinity"), L"sz:1|");
  EXPECT_EQ(stored(parameters, L"Application"), L"expand_sz:" + testapp_exe() + L"|");
  EXPECT_EQ(stored(parameters, L"AppParameters"), L"expand_sz:|");
  for (const wchar_t *absent : {L"AppStdinCreationDisposition", L"AppStdoutCreationDisposition", L"AppStderrShareMode"})
    EXPECT_EQ(stored(parameters, absent), L"<absent>") << utf8(absent);
  EXPECT_EQ(description_of(name), L"<none>");
  EXPECT_EQ(read_config(name).display_name, name);
  EXPECT_EQ(read_config(name).account, L"LocalSystem");
  EXPECT_EQ(value_names(service.exit_key()), (std::vector<std::wstring>{L"", L"2"}));
  EXPECT_EQ(stored(service.exit_key(), L"2"), L"sz:Ignore|");
  EXPECT_EQ(stored(parameters, L"AppTimestampLines"), L"<absent>");
  EXPECT_EQ(stored(parameters, L"AppRotateCompress"), L"<absent>");
  EXPECT_EQ(stored(parameters, L"AppHealthCheck"), L"<absent>");
}

// One limit per text: as much as the service reads is stored by set and read back whole by get;
// a longer text that another tool stored is named as too long, not cut and not taken for the
// setting.
TEST(kovi_settings, read_a_text_at_its_limit_whole_and_name_a_longer_one) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring &name = service.name;
  auto store_description = [&](const std::wstring &text) {
    owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    owned_service handle(OpenServiceW(manager.get(), name.c_str(), SERVICE_CHANGE_CONFIG));
    std::wstring copy = text;
    SERVICE_DESCRIPTIONW description = {copy.data()};
    return handle && ChangeServiceConfig2W(handle.get(), SERVICE_CONFIG_DESCRIPTION, &description);
  };
  struct limit_case {
    const wchar_t *setting;
    int limit;
    std::function<bool(const std::wstring &)> store;
  };
  const limit_case cases[] = {
      {L"AppParameters", 16382,
       [&](const std::wstring &text) { return service.set_string(L"AppParameters", text, REG_EXPAND_SZ); }},
      {L"Description", 16382, store_description},
  };
  for (const limit_case &c : cases) {
    const std::wstring longest(static_cast<size_t>(c.limit), L'x');
    run_result set = kovi(L"set", name, {c.setting, longest});
    EXPECT_EQ(set.exit_code, 0u) << utf8(c.setting) << " " << utf8(set.err);
    run_result get = kovi(L"get", name, {c.setting});
    EXPECT_EQ(get.exit_code, 0u) << utf8(c.setting);
    EXPECT_TRUE(get.out == longest + L"\r\n") << utf8(c.setting) << " printed " << get.out.size();

    ASSERT_TRUE(c.store(std::wstring(20000, L'y'))) << utf8(c.setting);
    get = kovi(L"get", name, {c.setting});
    EXPECT_EQ(get.exit_code, 5u) << utf8(c.setting);
    EXPECT_EQ(get.out, L"") << utf8(c.setting);
    EXPECT_EQ(get.err, expected_message(MSG_STORED_TOO_LONG, c.setting, name.c_str(), c.limit)) << utf8(c.setting);
  }
}

// Too few words for the verb show the usage; nothing is loaded or changed.
TEST(kovi_settings, with_too_few_words_show_the_usage) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring usage = expected_usage();
  const std::vector<std::vector<std::wstring>> commands = {{L"get"},
                                                           {L"get", service.name},
                                                           {L"set", service.name, L"AppThrottle"},
                                                           {L"reset", service.name},
                                                           {L"unset", service.name},
                                                           {L"edit"}};
  for (const std::vector<std::wstring> &command : commands) {
    run_result run = run_kovi(command);
    EXPECT_EQ(run.exit_code, 1u) << utf8(command_text(command[0].c_str(), {}));
    EXPECT_EQ(run.err, usage) << command.size();
    EXPECT_EQ(run.out, L"");
  }
}

namespace {

// The buffer starts out zeroed, so a failed call gives an empty name. The account tests put ".\"
// in front of the name, which stands for this computer.
std::wstring user_name() {
  wchar_t name[256] = {};
  DWORD length = static_cast<DWORD>(std::size(name));
  GetUserNameW(name, &length);
  return name;
}

// Read from the service's own registry key, because a query through the service manager returns no
// dependencies under Wine.
std::vector<std::wstring> depend_on(const std::wstring &name, const wchar_t *value) {
  return read_list(service_key_path(name), value);
}

}  // namespace

// The service manager's own texts: what is set is what QueryServiceConfig and QueryServiceConfig2
// return, the key name is the display name's default, and a binary path has no default. A set is
// confirmed as a set, also when it gives the key name in other letters or an empty description.
TEST(kovi_native, display_name_description_and_image_path) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring &name = service.name;
  const std::wstring display = L"Kovi Ünïcode 名前 сервис";
  run_result run = kovi(L"set", name, {L"DisplayName", display});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, set_line(L"DisplayName", name));
  EXPECT_EQ(read_config(name).display_name, display);
  EXPECT_EQ(kovi(L"get", name, {L"DisplayName"}).out, display + L"\r\n");
  std::wstring upper = name;
  for (wchar_t &c : upper) c = static_cast<wchar_t>(towupper(c));
  run = kovi(L"set", name, {L"DisplayName", upper});
  EXPECT_EQ(run.out, set_line(L"DisplayName", name));
  EXPECT_EQ(read_config(name).display_name, upper);
  run = kovi(L"reset", name, {L"DisplayName"});
  EXPECT_EQ(run.out, reset_line(L"DisplayName", name));
  EXPECT_EQ(read_config(name).display_name, name);

  run = kovi(L"set", name, {L"Description", L"Serves", L"the  web"});
  EXPECT_EQ(run.out, set_line(L"Description", name));
  EXPECT_EQ(description_of(name), L"Serves the  web");
  EXPECT_EQ(kovi(L"get", name, {L"Description"}).out, L"Serves the  web\r\n");
  run = kovi(L"set", name, {L"Description", L""});
  EXPECT_EQ(run.out, set_line(L"Description", name));
  EXPECT_EQ(description_of(name), L"<none>");
  ASSERT_EQ(kovi(L"set", name, {L"Description", L"x"}).exit_code, 0u);
  run = kovi(L"reset", name, {L"Description"});
  EXPECT_EQ(run.out, reset_line(L"Description", name));
  EXPECT_EQ(description_of(name), L"<none>");

  const std::wstring path = L"\"C:\\Program Files\\kovi\\kovi.exe\" -x";
  run = kovi(L"set", name, {L"ImagePath", path});
  EXPECT_EQ(run.out, set_line(L"ImagePath", name));
  EXPECT_EQ(read_config(name).binary_path, path);
  EXPECT_EQ(kovi(L"get", name, {L"ImagePath"}).out, path + L"\r\n");
  run = kovi(L"reset", name, {L"ImagePath"});
  EXPECT_EQ(run.exit_code, 6u);
  EXPECT_EQ(run.err, expected_message(MSG_NO_DEFAULT_VALUE, L"ImagePath") + set_failed(L"ImagePath", name));
  EXPECT_EQ(run.out, L"");
  EXPECT_EQ(read_config(name).binary_path, path);
}

TEST(kovi_native, start_takes_the_four_startup_words_and_has_no_default) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring &name = service.name;
  struct start_case {
    const wchar_t *typed;
    DWORD start_type;
    const wchar_t *printed;
    BOOL delayed;
  };
  const start_case cases[] = {
      {L"service_delayed_auto_start", SERVICE_AUTO_START, L"SERVICE_DELAYED_AUTO_START", TRUE},
      {L"SERVICE_AUTO_START", SERVICE_AUTO_START, L"SERVICE_AUTO_START", FALSE},
      {L"Service_Disabled", SERVICE_DISABLED, L"SERVICE_DISABLED", FALSE},
      {L"SERVICE_DEMAND_START", SERVICE_DEMAND_START, L"SERVICE_DEMAND_START", FALSE},
  };
  bool wine_lacks_delayed_start = false;
  for (const start_case &c : cases) {
    run_result run = kovi(L"set", name, {L"Start", c.typed});
    EXPECT_EQ(read_config(name).start_type, c.start_type) << utf8(c.typed);
    SERVICE_DELAYED_AUTO_START_INFO delayed = {};
    DWORD error = read_config2(name, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
    const bool lacks_delayed_start = under_wine() && error == ERROR_INVALID_LEVEL;
    if (lacks_delayed_start && c.delayed) {
      // A delay the service manager can't keep is not reported as set.
      EXPECT_EQ(run.exit_code, 6u) << utf8(c.typed);
      EXPECT_EQ(run.out, L"") << utf8(c.typed);
      EXPECT_EQ(run.err,
                expected_message(MSG_DELAYED_START_FAILED, name.c_str(), error_text(ERROR_INVALID_LEVEL)) +
                    set_failed(L"Start", name))
          << utf8(c.typed);
    } else {
      EXPECT_EQ(run.exit_code, 0u) << utf8(c.typed) << " " << utf8(run.err);
      EXPECT_EQ(run.out, set_line(L"Start", name)) << utf8(c.typed);
      // Clearing a flag the system does not have is no failure.
      EXPECT_EQ(run.err, L"") << utf8(c.typed);
    }
    if (lacks_delayed_start) {
      // Without the flag a delayed start reads back as an automatic one.
      wine_lacks_delayed_start = true;
      if (c.delayed) continue;
    } else {
      EXPECT_EQ(error, 0u) << utf8(c.typed);
      EXPECT_EQ(delayed.fDelayedAutostart, c.delayed) << utf8(c.typed);
    }
    EXPECT_EQ(kovi(L"get", name, {L"Start"}).out, std::wstring(c.printed) + L"\r\n") << utf8(c.typed);
  }
  run_result run = kovi(L"set", name, {L"Start", L"SERVICE_BOOT_START"});
  EXPECT_EQ(run.exit_code, 6u);
  EXPECT_EQ(
      run.err,
      expected_message(MSG_INVALID_STARTUP_TYPE, L"SERVICE_BOOT_START") +
          lines({L"SERVICE_AUTO_START", L"SERVICE_DELAYED_AUTO_START", L"SERVICE_DEMAND_START", L"SERVICE_DISABLED"}) +
          set_failed(L"Start", name));
  run = kovi(L"reset", name, {L"Start"});
  EXPECT_EQ(run.exit_code, 6u);
  EXPECT_EQ(run.err, expected_message(MSG_NO_DEFAULT_VALUE, L"Start") + set_failed(L"Start", name));
  EXPECT_EQ(read_config(name).start_type, static_cast<DWORD>(SERVICE_DEMAND_START));
  if (wine_lacks_delayed_start)
    GTEST_SKIP() << "Wine has no delayed automatic start (QueryServiceConfig2 gives 124): the start types were "
                    "checked, the delayed flag could not be";
}

TEST(kovi_native, type_is_own_process_interactive_only_for_local_system) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring &name = service.name;
  run_result run = kovi(L"set", name, {L"Type", L"service_interactive_process"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, set_line(L"Type", name));
  EXPECT_EQ(read_config(name).service_type,
            static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS));
  EXPECT_EQ(kovi(L"get", name, {L"Type"}).out, L"SERVICE_INTERACTIVE_PROCESS\r\n");

  run = kovi(L"set", name, {L"Type", L"SERVICE_WIN32_SHARE_PROCESS"});
  EXPECT_EQ(run.exit_code, 6u);
  EXPECT_EQ(run.err,
            expected_message(MSG_INVALID_SERVICE_TYPE, L"SERVICE_WIN32_SHARE_PROCESS") +
                lines({L"SERVICE_WIN32_OWN_PROCESS", L"SERVICE_INTERACTIVE_PROCESS"}) + set_failed(L"Type", name));
  run = kovi(L"reset", name, {L"Type"});
  EXPECT_EQ(run.exit_code, 6u);
  EXPECT_EQ(run.err, expected_message(MSG_NO_DEFAULT_VALUE, L"Type") + set_failed(L"Type", name));
  EXPECT_EQ(read_config(name).service_type,
            static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS));

  run = kovi(L"set", name, {L"Type", L"SERVICE_WIN32_OWN_PROCESS"});
  EXPECT_EQ(run.out, set_line(L"Type", name));
  EXPECT_EQ(read_config(name).service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));

  // A service of another account may not interact with the desktop.
  ASSERT_EQ(kovi(L"set", name, {L"ObjectName", L"NT Authority\\LocalService"}).exit_code, 0u);
  run = kovi(L"set", name, {L"Type", L"SERVICE_INTERACTIVE_PROCESS"});
  EXPECT_EQ(run.exit_code, 6u);
  EXPECT_EQ(
      run.err,
      expected_message(MSG_INTERACTIVE_NOT_ALLOWED, L"SERVICE_INTERACTIVE_PROCESS", name.c_str(), L"LocalSystem") +
          set_failed(L"Type", name));
  EXPECT_EQ(read_config(name).service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
}

// Other types are shown as the service manager has them; a service that is no own process can be
// read but not changed.
TEST(kovi_native, other_service_types_are_read_but_not_changed) {
  const std::wstring name = unique_name(L"kovishared");
  // Only the type differs from what kovi accepts. The binary is still kovi.exe, so the refusal
  // can't come from the program path.
  plain_service shared(name, name, SERVICE_WIN32_SHARE_PROCESS);
  ASSERT_TRUE(shared.created);
  EXPECT_EQ(kovi(L"get", name, {L"Type"}).out, L"SERVICE_WIN32_SHARE_PROCESS\r\n");
  run_result run = kovi(L"get", name, {L"Start"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, L"SERVICE_DEMAND_START\r\n");
  // Each verb gets just the words it needs: edit none, reset the setting, set also a value. With
  // fewer, kovi would show its usage and never look at the type.
  for (const wchar_t *verb : {L"set", L"reset", L"edit"}) {
    std::vector<std::wstring> words;
    if (std::wstring(verb) != L"edit") words = {L"Start"};
    if (std::wstring(verb) == L"set") words.push_back(L"SERVICE_DISABLED");
    run = kovi(verb, name, words);
    // The same code as for a service that can't be opened, and the same for all three verbs.
    EXPECT_EQ(run.exit_code, 3u) << utf8(verb);
    EXPECT_EQ(run.err, expected_message(MSG_WRONG_SERVICE_TYPE, name.c_str(), L"SERVICE_WIN32_OWN_PROCESS"))
        << utf8(verb);
    EXPECT_EQ(run.out, L"") << utf8(verb);
  }
  // SERVICE_DISABLED from the set must not have arrived.
  EXPECT_EQ(read_config(name).start_type, static_cast<DWORD>(SERVICE_DEMAND_START));
}

TEST(kovi_native, object_name_sets_the_account_and_the_local_system_resets_it) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring &name = service.name;
  run_result run = kovi(L"set", name, {L"ObjectName", L"NT Authority\\NetworkService"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, set_line(L"ObjectName", name));
  EXPECT_EQ(run.err, L"");
  EXPECT_EQ(read_config(name).account, L"NT Authority\\NetworkService");
  EXPECT_EQ(kovi(L"get", name, {L"ObjectName"}).out, L"NT Authority\\NetworkService\r\n");

  // Any other account needs a password.
  const std::wstring user = L".\\" + user_name();
  run = kovi(L"set", name, {L"ObjectName", user});
  EXPECT_EQ(run.exit_code, 6u);
  EXPECT_EQ(run.err, expected_message(MSG_CREDENTIALS_REQUIRED, L"ObjectName") + set_failed(L"ObjectName", name));
  EXPECT_EQ(read_config(name).account, L"NT Authority\\NetworkService");

  // The type loses its interactive bit with the local system account.
  ASSERT_EQ(kovi(L"reset", name, {L"ObjectName"}).exit_code, 0u);
  ASSERT_EQ(kovi(L"set", name, {L"Type", L"SERVICE_INTERACTIVE_PROCESS"}).exit_code, 0u);
  const logon_right before = logon_right_of(user_name());
  ASSERT_EQ(before.lookup_error, 0u);
  run = kovi(L"set", name, {L"ObjectName", user, L"two", L"words"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  // The grant is announced only when the account did not hold the right.
  EXPECT_EQ(
      run.out,
      (before.held ? L"" : expected_message(MSG_LOGON_RIGHT_GRANTED, user.c_str())) + set_line(L"ObjectName", name));
  EXPECT_EQ(run.err, L"");
  const logon_right after = logon_right_of(user_name());
  // Wine's LSA says that every account holds no rights, also once the right is granted.
  const bool wine_lacks_rights = under_wine() && after.status == LSA_NO_RIGHTS;
  if (!wine_lacks_rights) {
    EXPECT_EQ(after.status, 0);
    EXPECT_TRUE(after.held);
  }
  stored_config config = read_config(name);
  EXPECT_EQ(config.account, user);
  EXPECT_EQ(config.service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));

  // Going back to the local system account leaves the type alone.
  run = kovi(L"reset", name, {L"ObjectName"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, reset_line(L"ObjectName", name));
  config = read_config(name);
  EXPECT_EQ(config.account, L"LocalSystem");
  EXPECT_EQ(config.service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  ASSERT_EQ(kovi(L"set", name, {L"Type", L"SERVICE_INTERACTIVE_PROCESS"}).exit_code, 0u);
  ASSERT_EQ(kovi(L"reset", name, {L"ObjectName"}).exit_code, 0u);
  EXPECT_EQ(read_config(name).service_type,
            static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS));
  if (wine_lacks_rights) GTEST_SKIP() << "Wine's LSA can't show that the account now holds the right to log on";
}

TEST(kovi_native, name_is_the_key_name_and_cannot_be_changed) {
  const std::wstring name = unique_name(L"KoviNamed");
  const std::wstring display = L"Kovi Named Display " + name;
  plain_service service(name, display, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"\"" + testapp_exe() + L"\"");
  ASSERT_TRUE(service.created);
  std::wstring typed = display;
  for (wchar_t &c : typed) c = static_cast<wchar_t>(towlower(c));
  EXPECT_EQ(kovi(L"get", typed, {L"Name"}).out, name + L"\r\n");
  run_result run = kovi(L"set", typed, {L"Name", L"other"});
  EXPECT_EQ(run.exit_code, 6u);
  // The service is not one that kovi runs, which a change notes first.
  EXPECT_EQ(run.err,
            expected_message(MSG_NOT_MANAGED_SERVICE, name.c_str(), L"KOVI", read_config(name).binary_path.c_str()) +
                expected_message(MSG_RENAME_NOT_ALLOWED) + set_failed(L"Name", name));
  EXPECT_TRUE(read_config(name).found);
}

// Dependencies are checked and stored under the names the service manager knows: services by key
// name, groups in the group order's spelling. Setting one kind keeps the other, which needs the
// service manager to return the stored list.
TEST(kovi_native, dependencies_are_stored_by_kind) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring &name = service.name;
  const std::wstring first = unique_name(L"KoviDepA"), second = unique_name(L"kovidepb");
  const std::wstring first_display = L"Kovi Dependency " + first;
  plain_service a(first, first_display), b(second, second);
  ASSERT_TRUE(a.created && b.created);
  std::wstring typed = first_display;
  for (wchar_t &c : typed) c = static_cast<wchar_t>(towupper(c));

  run_result run = kovi(L"set", name, {L"DependOnService", typed, second});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, set_line(L"DependOnService", name));
  EXPECT_EQ(depend_on(name, L"DependOnService"), (std::vector<std::wstring>{first, second}));

  run = kovi(L"set", name, {L"DependOnService", second, L"kovi_no_such_service"});
  EXPECT_EQ(run.exit_code, 6u);
  EXPECT_EQ(run.err,
            expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST)) +
                joined({L"kovi_no_such_service", system_text(ERROR_SERVICE_DEPENDENCY_DELETED)}) +
                set_failed(L"DependOnService", name));
  EXPECT_EQ(depend_on(name, L"DependOnService"), (std::vector<std::wstring>{first, second}));

  const std::vector<std::wstring> groups = read_list(L"SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder", L"List");
  if (groups.empty()) GTEST_SKIP() << "this system's ServiceGroupOrder has no groups";
  std::wstring group = groups[0], lower = groups[0];
  for (wchar_t &c : lower) c = static_cast<wchar_t>(towlower(c));
  run = kovi(L"set", name, {L"DependOnGroup", lower, L"+" + group});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, set_line(L"DependOnGroup", name));
  EXPECT_EQ(depend_on(name, L"DependOnGroup"), (std::vector<std::wstring>{group, group}));
  run = kovi(L"set", name, {L"DependOnGroup", L"+"});
  EXPECT_EQ(run.exit_code, 6u);
  EXPECT_EQ(depend_on(name, L"DependOnGroup"), (std::vector<std::wstring>{group, group}));

  run_result read = kovi(L"get", name, {L"DependOnGroup"});
  EXPECT_EQ(read.exit_code, 0u);
  if (under_wine() && read.out == L"\r\n") {
    // What the registry holds after a reset is still Windows' behaviour under Wine.
    run = kovi(L"reset", name, {L"DependOnGroup"});
    EXPECT_EQ(run.out, reset_line(L"DependOnGroup", name));
    EXPECT_EQ(depend_on(name, L"DependOnGroup"), std::vector<std::wstring>{});
    GTEST_SKIP() << "Wine's QueryServiceConfigW returns no dependencies: reading them back, and keeping the "
                    "services when the groups are set, can't be shown (the registry values hold them)";
  }
  EXPECT_EQ(read.out, L"+" + group + L"\r\n+" + group + L"\r\n");
  EXPECT_EQ(depend_on(name, L"DependOnService"), (std::vector<std::wstring>{first, second}));
  EXPECT_EQ(kovi(L"get", name, {L"DependOnService"}).out, first + L"\r\n" + second + L"\r\n");
  run = kovi(L"reset", name, {L"DependOnGroup"});
  EXPECT_EQ(run.out, reset_line(L"DependOnGroup", name));
  EXPECT_EQ(depend_on(name, L"DependOnGroup"), std::vector<std::wstring>{});
  EXPECT_EQ(depend_on(name, L"DependOnService"), (std::vector<std::wstring>{first, second}));
  EXPECT_EQ(kovi(L"get", name, {L"DependOnGroup"}).out, L"\r\n");
  run = kovi(L"reset", name, {L"DependOnService"});
  EXPECT_EQ(run.out, reset_line(L"DependOnService", name));
  EXPECT_EQ(depend_on(name, L"DependOnService"), std::vector<std::wstring>{});
}

// A service that kovi does not run has only the service manager's settings; a change notes
// first that kovi does not run it.
TEST(kovi_settings, of_a_service_kovi_does_not_run_are_the_native_ones) {
  const std::wstring name = unique_name(L"koviother");
  plain_service other(name, name, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"\"" + testapp_exe() + L"\"");
  ASSERT_TRUE(other.created);
  const std::wstring not_managed =
      expected_message(MSG_NOT_MANAGED_SERVICE, name.c_str(), L"KOVI", read_config(name).binary_path.c_str());
  run_result run = kovi(L"get", name, {L"DisplayName"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, name + L"\r\n");
  EXPECT_EQ(run.err, L"");
  run = kovi(L"set", name, {L"Description", L"not ours"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, set_line(L"Description", name));
  EXPECT_EQ(run.err, not_managed);
  EXPECT_EQ(description_of(name), L"not ours");

  const std::wstring refused = expected_message(MSG_PARAMETER_NOT_MANAGED, L"AppThrottle", L"KOVI");
  run = kovi(L"get", name, {L"AppThrottle"});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, refused);
  EXPECT_EQ(run.out, L"");
  run = kovi(L"set", name, {L"AppThrottle", L"5"});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err, not_managed + refused);
  EXPECT_EQ(run.out, L"");
  EXPECT_EQ(stored(service_key_path(name) + L"\\Parameters", L"AppThrottle"), L"<absent>");
}

// A read changes nothing: get and dump create no key, neither the Parameters key of a service
// kovi does not run nor the AppExit key of one of its own that lacks it.
TEST(kovi_get, creates_no_key) {
  const std::wstring foreign_name = unique_name(L"koviforeign");
  plain_service foreign(foreign_name, foreign_name, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                        L"\"" + testapp_exe() + L"\"");
  ASSERT_TRUE(foreign.created);
  managed_service own;
  ASSERT_TRUE(own.created) << own.create_error;
  ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, own.exit_key().c_str()), ERROR_SUCCESS);
  const std::vector<std::vector<std::wstring>> reads = {
      {L"get", L"DisplayName"},
      {L"get", L"AppThrottle"},
      {L"get", L"AppExit", L"3"},
      {L"get", L"AppExit", L"default"},
      {L"get", L"AppEnvironment", L"PATH"},
      {L"dump"},
  };
  for (const std::wstring &name : {foreign_name, own.name}) {
    const std::vector<std::wstring> before = value_names(service_key_path(name) + L"\\Parameters");
    for (const std::vector<std::wstring> &read : reads) {
      std::vector<std::wstring> words(read.begin() + 1, read.end());
      kovi(read[0].c_str(), name, words);
      EXPECT_EQ(value_names(service_key_path(name) + L"\\Parameters"), before) << utf8(command_text(L"", read));
    }
  }
  EXPECT_FALSE(key_exists(service_key_path(foreign_name) + L"\\Parameters"));
  EXPECT_FALSE(key_exists(own.exit_key()));
  EXPECT_EQ(kovi(L"get", own.name, {L"AppExit", L"3"}).out, L"\r\n");
}

// A service of kovi's binary whose Application was emptied by hand is still kovi's: its settings
// can be read and set, and setting the Application repairs it. Another program's service with an
// empty Application is not kovi's.
TEST(kovi_settings, of_kovis_binary_without_an_application_repair_it) {
  managed_service own;
  ASSERT_TRUE(own.created) << own.create_error;
  ASSERT_TRUE(own.set_string(L"Application", L"", REG_EXPAND_SZ));
  run_result run = kovi(L"get", own.name, {L"AppThrottle"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, L"1500\r\n");
  run = kovi(L"set", own.name, {L"Application", testapp_exe()});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.err, L"");
  EXPECT_EQ(stored(own.parameters_key(), L"Application"), L"expand_sz:" + testapp_exe() + L"|");

  const std::wstring foreign_name = unique_name(L"koviforeign");
  plain_service foreign(foreign_name, foreign_name, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                        L"\"" + testapp_exe() + L"\"");
  ASSERT_TRUE(foreign.created);
  const std::wstring parameters = service_key_path(foreign_name) + L"\\Parameters";
  const std::wstring empty;
  ASSERT_TRUE(write_value(parameters, L"Application", REG_EXPAND_SZ, empty.c_str(), sizeof(wchar_t)));
  run = kovi(L"set", foreign_name, {L"AppThrottle", L"5"});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.err,
            expected_message(MSG_NOT_MANAGED_SERVICE, foreign_name.c_str(), L"KOVI",
                             (L"\"" + testapp_exe() + L"\"").c_str()) +
                expected_message(MSG_PARAMETER_NOT_MANAGED, L"AppThrottle", L"KOVI"));
  EXPECT_EQ(stored(parameters, L"AppThrottle"), L"<absent>");
}

// The service may be named by its display name in any ASCII letter case; the messages and the
// registry then use its key name.
TEST(kovi_settings, take_a_display_name_for_the_service) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring display = L"Kovi Settings Display " + service.name;
  // The display name has to be given through the key name first; from here on the upper-case text
  // leads to the service.
  ASSERT_EQ(kovi(L"set", service.name, {L"DisplayName", display}).exit_code, 0u);
  std::wstring typed = display;
  for (wchar_t &c : typed) c = static_cast<wchar_t>(towupper(c));
  run_result run = kovi(L"set", typed, {L"AppThrottle", L"2000"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  // The message must carry the key name, not the text that was typed.
  EXPECT_EQ(run.out, set_line(L"AppThrottle", service.name));
  EXPECT_EQ(stored(service.parameters_key(), L"AppThrottle"), L"dword:2000");
  run = kovi(L"get", typed, {L"AppThrottle"});
  EXPECT_EQ(run.out, L"2000\r\n");
  run = kovi(L"reset", typed, {L"AppThrottle"});
  EXPECT_EQ(run.out, reset_line(L"AppThrottle", service.name));
  EXPECT_EQ(stored(service.parameters_key(), L"AppThrottle"), L"<absent>");
}

// A name that is no service fails to open with exit code 3; one longer than a service name can
// be is refused before anything is looked up, since a cut name would name another service.
TEST(kovi_settings, refuse_a_service_that_is_not_there_or_a_name_too_long_for_one) {
  const std::wstring missing = unique_name(L"kovinone");
  std::wstring too_long = unique_name(L"kovilong");
  // Fills the name up to 256 characters, one more than allowed.
  too_long += std::wstring(256 - too_long.size(), L'x');
  // The name cut to fit names a real service, which must stay untouched.
  plain_service cut(too_long.substr(0, 255), L"kovi cut name");
  ASSERT_TRUE(cut.created);
  const std::vector<std::vector<std::wstring>> commands = {
      {L"get", L"AppThrottle"}, {L"set", L"AppThrottle", L"5"}, {L"reset", L"DisplayName"}, {L"edit"}};
  for (const std::vector<std::wstring> &command : commands) {
    // The first element is the verb. The words after it are passed on separately, because the
    // service name goes in between.
    std::vector<std::wstring> words(command.begin() + 1, command.end());
    run_result run = kovi(command[0].c_str(), missing, words);
    EXPECT_EQ(run.exit_code, 3u) << utf8(command[0]);
    EXPECT_EQ(run.err, expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST)))
        << utf8(command[0]);
    EXPECT_EQ(run.out, L"");
    run = kovi(command[0].c_str(), too_long, words);
    EXPECT_EQ(run.exit_code, 1u) << utf8(command[0]);
    EXPECT_EQ(run.err, expected_message(MSG_NO_SERVICE_NAME)) << utf8(command[0]);
    EXPECT_EQ(run.out, L"");
  }
  EXPECT_EQ(read_config(cut.name).display_name, L"kovi cut name");
}

// A Parameters key that can't be opened for writing ends a change with exit code 4 and nothing
// written.
TEST(kovi_set, fails_with_exit_code_4_when_the_parameters_key_cannot_be_opened) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  // Everyone may read the key, nobody may change it.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;KR;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));
  owned_key key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, service.parameters_key().c_str(), 0, WRITE_DAC | READ_CONTROL, key.put()),
            ERROR_SUCCESS);
  LONG set = RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor);
  LocalFree(descriptor);
  ASSERT_EQ(set, ERROR_SUCCESS);
  // Whoever can change a key's security can give the rights back at the end.
  struct restore_at_end {
    HKEY key;
    ~restore_at_end() {
      PSECURITY_DESCRIPTOR open = nullptr;
      if (ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;;KA;;;WD)", SDDL_REVISION_1, &open, nullptr)) {
        RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, open);
        LocalFree(open);
      }
    }
  } restore{key.get()};
  owned_key probe;
  if (under_wine() &&
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, service.parameters_key().c_str(), 0, KEY_WRITE, probe.put()) == ERROR_SUCCESS)
    GTEST_SKIP() << "Wine does not enforce a registry key's security: an administrator can write a key it denies";

  run_result run = kovi(L"set", service.name, {L"AppThrottle", L"5"});
  EXPECT_EQ(run.exit_code, 4u) << utf8(run.err);
  EXPECT_EQ(run.out, L"");
  EXPECT_EQ(stored(service.parameters_key(), L"AppThrottle"), L"<absent>");
  EXPECT_EQ(kovi(L"get", service.name, {L"AppThrottle"}).out, L"1500\r\n");
}

namespace {

// Letters beyond ASCII: French, Italian, German, Cyrillic, and CJK ideographs and syllables
// (all in the basic plane), and one character outside it.
const std::vector<std::wstring> NON_ASCII_WORDS = {L"données", L"été",    L"perché", L"città",  L"Straße",
                                                   L"сервис",  L"日本語", L"中文",   L"한국어", L"\U0001F600"};

// Puts the setting in front of its value words, which gives the word list that kovi() takes for a
// set.
std::vector<std::wstring> prefixed(const wchar_t *first, const std::vector<std::wstring> &rest) {
  std::vector<std::wstring> words = {first};
  words.insert(words.end(), rest.begin(), rest.end());
  return words;
}

// The same words serve for several expectations: joined with a blank for a command line, with "|"
// for a stored list and with CR LF for printed lines. The separator is left out as long as the
// text is empty, so the first word must not be empty.
std::wstring joined_words(const std::vector<std::wstring> &words, const wchar_t *separator) {
  std::wstring text;
  for (const std::wstring &word : words) text += (text.empty() ? L"" : separator) + word;
  return text;
}

// Runs kovi with its standard output and error on a console screen buffer of its own, as when it
// is started from a command prompt, and returns what the buffer shows, each line without its
// trailing blanks.
std::vector<std::wstring> console_lines(const std::vector<std::wstring> &arguments, DWORD *exit_code) {
  // Stays empty when the run can't be started, so the caller's comparison fails. exit_code is then
  // not written and keeps the caller's start value.
  std::vector<std::wstring> shown;
  // TRUE makes the buffer's handle inheritable. Together with the inherit flag of CreateProcessW,
  // this is how kovi receives it as its output.
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  owned_handle screen(CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                &inherit, CONSOLE_TEXTMODE_BUFFER, nullptr));
  // This call reports failure with INVALID_HANDLE_VALUE and not with null, so both are checked.
  if (!screen || screen.get() == INVALID_HANDLE_VALUE) return shown;
  std::wstring line = quote_argument(kovi_exe());
  for (const std::wstring &argument : arguments) line += L" " + quote_argument(argument);
  STARTUPINFOW startup = {sizeof startup};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = screen.get();
  startup.hStdError = screen.get();
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into the command line it is given, so it needs the string's own
  // buffer and not a constant.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
    return shown;
  owned_handle process_handle(process.hProcess), thread_handle(process.hThread);
  // Limits the wait to a minute, so a kovi that hangs can't hang the test. Ended this way it has
  // the exit code 99.
  if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
  GetExitCodeProcess(process.hProcess, exit_code);
  CONSOLE_SCREEN_BUFFER_INFO info = {};
  if (!GetConsoleScreenBufferInfo(screen.get(), &info)) return shown;
  // After the last line end the cursor stands in the row below it, so the rows above the cursor
  // are the printed ones. A line wider than the buffer would come back as several rows.
  for (SHORT row = 0; row < info.dwCursorPosition.Y; ++row) {
    std::vector<wchar_t> cells(static_cast<size_t>(info.dwSize.X));
    DWORD read = 0;
    // Reads one row over its full width. The cells behind the text hold blanks, which are then cut
    // off.
    ReadConsoleOutputCharacterW(screen.get(), cells.data(), static_cast<DWORD>(cells.size()), COORD{0, row}, &read);
    std::wstring text(cells.data(), read);
    while (!text.empty() && text.back() == L' ') text.pop_back();
    shown.push_back(text);
  }
  return shown;
}

}  // namespace

// Text beyond ASCII is stored exactly as typed and printed back exactly, through a pipe (as
// UTF-16) and on a console.
TEST(kovi_settings, keep_text_beyond_ascii_exactly) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring parameters = service.parameters_key();
  const std::wstring text = joined_words(NON_ASCII_WORDS, L" ");
  run_result run = kovi(L"set", service.name, prefixed(L"AppParameters", NON_ASCII_WORDS));
  ASSERT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(stored(parameters, L"AppParameters"), L"expand_sz:" + text + L"|");
  EXPECT_EQ(kovi(L"get", service.name, {L"AppParameters"}).out, text + L"\r\n");

  const std::vector<std::wstring> variables = {L"CHEMIN=C:\\données\\été", L"CITTÀ=Città di Castello", L"名前=日本語"};
  run = kovi(L"set", service.name, prefixed(L"AppEnvironmentExtra", variables));
  ASSERT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(stored(parameters, L"AppEnvironmentExtra"), L"multi_sz:" + joined_words(variables, L"|") + L"||");
  EXPECT_EQ(kovi(L"get", service.name, {L"AppEnvironmentExtra"}).out, joined_words(variables, L"\r\n") + L"\r\n");
  // Only the ASCII letters of a variable's name fold.
  EXPECT_EQ(kovi(L"get", service.name, {L"AppEnvironmentExtra", L"cittÀ"}).out, L"Città di Castello\r\n");
  EXPECT_EQ(kovi(L"get", service.name, {L"AppEnvironmentExtra", L"città"}).out, L"\r\n");

  run = kovi(L"set", service.name, {L"AppStdout", L"C:\\journaux\\été\\日志.log"});
  ASSERT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(stored(parameters, L"AppStdout"), L"expand_sz:C:\\journaux\\été\\日志.log|");

  DWORD exit_code = 99;
  std::vector<std::wstring> shown = console_lines({L"get", service.name, L"AppParameters"}, &exit_code);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(shown, std::vector<std::wstring>{text});
  shown = console_lines({L"get", service.name, L"AppEnvironmentExtra"}, &exit_code);
  EXPECT_EQ(shown, variables);
}

namespace {

// What a process holds at the moment it exits, seen by this test as its debugger: kovi runs until
// it calls RtlExitUserProcess, where a breakpoint stops it with its whole memory intact. Every
// readable region is searched for the byte patterns.
struct memory_hit {
  // An address in kovi's process and not in this one. It is used in the report only and must not
  // be read through.
  const BYTE *address;
  // The bytes of the region before the hit (at most 512) and the pattern.
  std::string before;
  // Tells the caller which form was found, the narrow text or the UTF-16 one.
  std::string pattern;
};

struct exit_snapshot {
  DWORD exit_code = 99;
  // Must be checked before hits is judged: an empty list also results when the breakpoint was not
  // reached and the memory was never searched.
  bool stopped_at_exit = false;
  // Kept as raw bytes, because the password is looked for both as narrow and as UTF-16 text.
  std::string out_bytes, err_bytes;
  std::vector<memory_hit> hits;
};

void find_patterns(HANDLE process, const std::vector<std::string> &patterns, std::vector<memory_hit> *hits) {
  MEMORY_BASIC_INFORMATION region = {};
  for (BYTE *at = nullptr; VirtualQueryEx(process, at, &region, sizeof region) == sizeof region;
       at = static_cast<BYTE *>(region.BaseAddress) + region.RegionSize) {
    if (region.State != MEM_COMMIT || (region.Protect & (PAGE_NOACCESS | PAGE_GUARD))) continue;
    std::string bytes(region.RegionSize, '\0');
    SIZE_T read = 0;
    if (!ReadProcessMemory(process, region.BaseAddress, bytes.data(), bytes.size(), &read)) continue;
    bytes.resize(read);
    for (const std::string &pattern : patterns) {
      for (size_t found = bytes.find(pattern); found != std::string::npos; found = bytes.find(pattern, found + 1)) {
        size_t from = found > 512 ? found - 512 : 0;
        hits->push_back(
            {static_cast<const BYTE *>(region.BaseAddress) + found, bytes.substr(from, found - from), pattern});
      }
    }
  }
}

exit_snapshot run_to_exit(const std::vector<std::wstring> &arguments, const std::vector<std::string> &patterns) {
  exit_snapshot snapshot;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  CreatePipe(&out_read, &out_write, &inherit, 0);
  CreatePipe(&err_read, &err_write, &inherit, 0);
  owned_handle out_reader(out_read), err_reader(err_read);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  std::wstring line = quote_argument(kovi_exe());
  for (const std::wstring &argument : arguments) line += L" " + quote_argument(argument);
  STARTUPINFOW startup = {sizeof startup};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process = {};
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                                &startup, &process);
  // The line holds the password too: it is this test's own copy.
  SecureZeroMemory(line.data(), line.size() * sizeof(wchar_t));
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) return snapshot;
  owned_handle process_handle(process.hProcess), thread_handle(process.hThread);
  std::thread drain_out([&] {
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(out_read, chunk, sizeof chunk, &read, nullptr) && read) snapshot.out_bytes.append(chunk, read);
  });
  std::thread drain_err([&] {
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(err_read, chunk, sizeof chunk, &read, nullptr) && read) snapshot.err_bytes.append(chunk, read);
  });

  // ntdll is mapped at the same address in every process of the session.
  BYTE *exit_function = reinterpret_cast<BYTE *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlExitUserProcess"));
  BYTE original = 0;
  ULONGLONG deadline = GetTickCount64() + 60000;
  for (bool running = true; running && GetTickCount64() < deadline;) {
    DEBUG_EVENT event = {};
    if (!WaitForDebugEvent(&event, 1000)) continue;
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case CREATE_PROCESS_DEBUG_EVENT: {
        if (event.u.CreateProcessInfo.hFile) CloseHandle(event.u.CreateProcessInfo.hFile);
        const BYTE breakpoint = 0xCC;
        SIZE_T done = 0;
        if (exit_function && ReadProcessMemory(process.hProcess, exit_function, &original, 1, &done))
          WriteProcessMemory(process.hProcess, exit_function, &breakpoint, 1, &done);
        FlushInstructionCache(process.hProcess, exit_function, 1);
        break;
      }
      case LOAD_DLL_DEBUG_EVENT:
        if (event.u.LoadDll.hFile) CloseHandle(event.u.LoadDll.hFile);
        break;
      case EXCEPTION_DEBUG_EVENT: {
        const EXCEPTION_RECORD &record = event.u.Exception.ExceptionRecord;
        if (record.ExceptionCode != EXCEPTION_BREAKPOINT) {
          status = DBG_EXCEPTION_NOT_HANDLED;
          break;
        }
        if (record.ExceptionAddress != exit_function) break;
        snapshot.stopped_at_exit = true;
        find_patterns(process.hProcess, patterns, &snapshot.hits);
        // Put the instruction back and let the exit run.
        SIZE_T done = 0;
        WriteProcessMemory(process.hProcess, exit_function, &original, 1, &done);
        FlushInstructionCache(process.hProcess, exit_function, 1);
        owned_handle thread(OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, event.dwThreadId));
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_CONTROL;
        if (thread && GetThreadContext(thread.get(), &context)) {
          context.Rip = reinterpret_cast<DWORD64>(exit_function);
          SetThreadContext(thread.get(), &context);
        }
        break;
      }
      case EXIT_PROCESS_DEBUG_EVENT:
        snapshot.exit_code = event.u.ExitProcess.dwExitCode;
        running = false;
        break;
      default: break;
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  if (WaitForSingleObject(process.hProcess, 10000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
  drain_out.join();
  drain_err.join();
  return snapshot;
}

// Puts a zero byte behind each character, so "ab" becomes 61 00 62 00 in hexadecimal, which is
// little-endian UTF-16. This holds for ASCII text only.
std::string utf16_bytes(const std::string &ascii) {
  std::string bytes;
  // Built from a list of two characters, because a string made from a C text would end before the
  // zero byte.
  for (char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}

// Gives 0 for a file that can't be found, so a trace that does not exist yet is later searched
// from its beginning.
uint64_t file_size(const std::wstring &path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  // The high half is widened before the shift, or its bits would be lost. A high half of 1 and a
  // low half of 5 give 4294967301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace

// The password given to set ObjectName is used, and then it is nowhere: not in the output, not
// in the event-log trace, and not in the process's memory when it exits (its command line, the
// argument strings, the value text and every copy the runtime made of them).
TEST(kovi_set, leaves_no_trace_of_the_password) {
  managed_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  wchar_t trace[MAX_PATH * 4] = {};
  GetEnvironmentVariableW(L"KOVI_EVENT_TRACE", trace, static_cast<DWORD>(std::size(trace)));
  const std::wstring trace_path = trace;
  const uint64_t trace_start = trace_path.empty() ? 0 : file_size(trace_path);

  const std::string password = "Kpw" + std::to_string(GetCurrentProcessId()) + "x" + std::to_string(GetTickCount64());
  const std::wstring user = L".\\" + user_name();
  exit_snapshot snapshot = run_to_exit({L"set", service.name, L"ObjectName", user, widen(password), L"more words"},
                                       {password, utf16_bytes(password)});
  ASSERT_TRUE(snapshot.stopped_at_exit) << "the breakpoint at the process's exit was not reached";
  EXPECT_EQ(snapshot.exit_code, 0u) << snapshot.err_bytes;
  EXPECT_EQ(read_config(service.name).account, user);
  EXPECT_EQ(snapshot.out_bytes.find(password), std::string::npos);
  EXPECT_EQ(snapshot.out_bytes.find(utf16_bytes(password)), std::string::npos);
  EXPECT_EQ(snapshot.err_bytes, "");
  // Wine keeps two copies out of the program's reach: the request its ChangeServiceConfigW sends
  // to the service manager carries the password unencrypted (a byte count, then the text), and
  // the ring buffer of its debug strings holds the command line as debugstr_a printed it (every
  // backslash doubled). Windows encrypts the first and has no second.
  const std::wstring value = widen(password) + L" more words";
  const DWORD value_bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  const std::string printed_account = ".\\\\" + utf8(user_name());
  std::string wine_copies, kovi_copies;
  for (const memory_hit &hit : snapshot.hits) {
    char place[32];
    snprintf(place, sizeof place, " %p", static_cast<const void *>(hit.address));
    DWORD count = 0;
    if (hit.before.size() >= sizeof count)
      memcpy(&count, hit.before.data() + hit.before.size() - sizeof count, sizeof count);
    bool request = hit.pattern == utf16_bytes(password) && count == value_bytes;
    bool debug_string = hit.before.find(printed_account) != std::string::npos;
    ((under_wine() && (request || debug_string)) ? wine_copies : kovi_copies) += place;
  }
  EXPECT_EQ(kovi_copies, "") << "the password is still in the process's memory at these places";
  if (!wine_copies.empty())
    std::printf("Wine's own copies of the password (its service manager request, its debug strings) at%s\n",
                wine_copies.c_str());

  if (trace_path.empty()) return;
  std::string log = read_file_bytes(trace_path);
  log.erase(0, static_cast<size_t>(std::min<uint64_t>(trace_start, log.size())));
  EXPECT_EQ(log.find(password), std::string::npos) << "the event-log trace holds the password";
}
