// `kovi dump` as a user runs it to move a service to another machine: the printed lines, pasted
// into a command prompt, recreate the service with the same registry values, and dump the same.
#include <gtest/gtest.h>
#include <windows.h>

#include "catalogue.h"
#include "config.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// The full path from the system directory picks the command prompt of Windows itself, whatever
// PATH or the current directory hold.
std::wstring cmd_exe() {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  return std::wstring(system) + L"\\cmd.exe";
}

// Splits at CR LF and drops empty lines. A last line without a line end is kept, and a lone LF
// stays inside its line. Example: "a\r\n\r\nb" gives "a" (start moves to 3), nothing for the empty
// stretch at 3, then "b", where find returns npos and the end of the text takes its place.
std::vector<std::wstring> lines_of(const std::wstring &text) {
  std::vector<std::wstring> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find(L"\r\n", start);
    if (end == std::wstring::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    // After a last line without CR LF this lands two past the end; the loop condition is a plain
    // less-than, so that ends the loop.
    start = end + 2;
  }
  return lines;
}

// One line as if typed at a command prompt, with kovi.exe found on the path as `kovi`.
run_result run_at_prompt(const std::wstring &line) {
  run_options options;
  // 32767 characters is the Windows limit for an environment variable, its terminator included.
  // With no PATH defined the buffer stays zeroed and reads as an empty text.
  wchar_t path[32767] = {};
  GetEnvironmentVariableW(L"PATH", path, static_cast<DWORD>(std::size(path)));
  // The module directory goes first, so a kovi.exe there is found before one in a later PATH
  // directory.
  options.environment = {L"PATH=" + module_directory() + L";" + path};
  // With /s, cmd takes off the first and the last quote after /c and keeps everything between them
  // as it is, so quotes inside the line survive. Without it, cmd decides by the number of quotes
  // and by special characters. /d keeps AutoRun commands from the registry out of the run.
  options.command_line = L"cmd.exe /d /s /c \"" + line + L"\"";
  return run_program(cmd_exe(), {}, options);
}

}  // namespace

TEST(kovi_dump, recreates_a_service_with_many_settings_from_lines_typed_at_a_command_prompt) {
  const std::wstring name = unique_name(L"kovidump");
  removed_at_end guard(name);
  const std::wstring dependency = unique_name(L"kovidumpdep");
  // DependOnService below names this service, so the dependency exists both when it is first set
  // and when the dumped line sets it again.
  plain_service depended_on(dependency, dependency);
  ASSERT_TRUE(depended_on.created);

  // Texts with everything a prompt or an argument parser acts on: quotes, backslashes before
  // quotes, & | < > ( ) ^, percent signs around the name of a variable that is defined, blanks.
  const std::wstring parameters = L"--name \"two words\" --path \"C:\\dir with space\\\\\" & (x|y) <z> ^w %PATH% 100%";
  // The parameters travel as one argument. Their path ends in two backslashes and a quote, which
  // an argument parser reads as one backslash and a closing quote, so a dump that quoted them
  // without doubling the backslashes would lose one on the way back.
  ASSERT_EQ(run_kovi({L"install", name, testapp_exe(), parameters}).exit_code, 0u);
  // Each row holds the words that follow "set" and the service name, starting with the setting.
  // {AppExit, 3, Ignore} runs as "kovi set <name> AppExit 3 Ignore". AppExit has four rows because
  // its second word, an exit code or "default", selects a separate entry; AppEnvironmentExtra
  // takes several entries in one call.
  const std::vector<std::vector<std::wstring>> settings = {
      // The install would take the quotes off.
      {L"Application", L"\"" + testapp_exe() + L"\""},
      {L"DisplayName", L"Dump \"test\" 100% & more"},
      {L"Description", L"He said \"hi\" & left (a|b) <c> ^d %SystemRoot%"},
      {L"Start", L"SERVICE_DEMAND_START"},
      {L"ObjectName", L"NT AUTHORITY\\LocalService"},
      {L"DependOnService", dependency},
      {L"AppDirectory", L"C:\\dump dir\\work"},
      {L"AppStdin", L"C:\\in put.txt"},
      {L"AppStdout", L"%TEMP%\\dump out.log"},
      {L"AppStderr", L"C:\\logs\\err\"or.log"},
      {L"AppStdoutCreationDisposition", L"2"},
      {L"AppStderrShareMode", L"1"},
      {L"AppEnvironmentExtra", L"A=1", L"B=two words", L"C=%PATH%;x", L"D=\"q\" & r"},
      {L"AppEnvironmentFile", L"%ProgramData%\\dump app\\secrets.env"},
      {L"AppPriority", L"HIGH_PRIORITY_CLASS"},
      {L"AppAffinity", L"0"},
      {L"AppThrottle", L"2500"},
      {L"AppRestartDelay", L"7000"},
      {L"AppNoConsole", L"1"},
      {L"AppStopMethodSkip", L"6"},
      {L"AppStopMethodConsole", L"3000"},
      {L"AppRotateFiles", L"1"},
      {L"AppRotateOnline", L"1"},
      {L"AppRotateSeconds", L"86400"},
      {L"AppRotateBytes", L"1048576"},
      {L"AppRotateBytesHigh", L"1"},
      {L"AppRotateKeep", L"5"},
      {L"AppRotateKeepDays", L"30"},
      {L"AppRotateCompress", L"1"},
      {L"AppTimestampLines", L"1"},
      {L"AppRotateEvery", L"04:00"},
      {L"AppHealthCheck", L"http://127.0.0.1:8080/health"},
      {L"AppHealthInterval", L"2000"},
      {L"AppHealthRetries", L"5"},
      {L"AppOutputTimeout", L"60000"},
      {L"AppReadiness", L"1"},
      {L"AppRestartAt", L"04:30"},
      {L"AppRestartEvery", L"86400"},
      {L"AppExit", L"default", L"Exit"},
      {L"AppExit", L"3", L"Ignore"},
      {L"AppExit", L"12", L"Suicide"},
      {L"AppExit", L"4", L"Restart"},
  };
  for (const std::vector<std::wstring> &setting : settings) {
    std::vector<std::wstring> arguments = {L"set", name};
    arguments.insert(arguments.end(), setting.begin(), setting.end());
    run_result set = run_kovi(arguments);
    // Stops at the first refused setting: the comparison at the end would still hold without it
    // and so would no longer cover it.
    ASSERT_EQ(set.exit_code, 0u) << utf8(setting[0]) << ": " << utf8(set.err);
  }

  run_result first = run_kovi({L"dump", name});
  ASSERT_EQ(first.exit_code, 0u) << utf8(first.err);
  // Silence on standard error means that no setting was reported as left out. It also shows that
  // the LocalService account brings no message about a password.
  EXPECT_EQ(first.err, L"");
  std::vector<std::wstring> lines = lines_of(first.out);
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match at the very start or not at all, so this is a test for a
  // prefix. The install line has to come first because the set lines need an existing service.
  EXPECT_EQ(lines[0].rfind(L"kovi install " + name + L" ", 0), 0u) << utf8(lines[0]);
  // Taken before the removal, which deletes the service's registry key along with the service.
  registry_values before = service_values(name);

  ASSERT_EQ(run_kovi({L"remove", name, L"confirm"}).exit_code, 0u);
  // Windows keeps a service that is marked for deletion until the last handle to it is closed, and
  // creating one of the same name fails until then.
  ASSERT_TRUE(wait_until(20000, [&] { return service_gone(name); }));
  // Typed in the order of the dump. PATH is defined at this prompt, so a %PATH% left unprotected
  // would turn into its value and show up as a difference below. A failing line doesn't stop the
  // loop, so one run reports every line that fails.
  for (const std::wstring &line : lines) {
    run_result typed = run_at_prompt(line);
    EXPECT_EQ(typed.exit_code, 0u) << utf8(line) << "\n" << utf8(typed.err);
  }

  run_result second = run_kovi({L"dump", name});
  EXPECT_EQ(second.exit_code, 0u) << utf8(second.err);
  registry_values after = service_values(name);
  // Wine's QueryServiceConfigW hands out no dependencies, so the dump cannot see them there: the
  // registry values that hold them are then left out of the comparison.
  const bool wine_hides_dependencies = under_wine() && first.out.find(L"DependOnService") == std::wstring::npos;
  if (wine_hides_dependencies) {
    // Pointers, because a braced list of the maps themselves would hold copies and the erasing
    // would be lost.
    for (registry_values *values : {&before, &after}) {
      values->erase(L"DependOnService");
      values->erase(L"DependOnGroup");
    }
  } else {
    EXPECT_NE(first.out.find(L"DependOnService " + dependency), std::wstring::npos);
  }
  // Equal dumps alone prove too little: a setting that the dump overlooks would be absent from
  // both texts. The registry comparison after it catches that.
  EXPECT_EQ(second.out, first.out);
  EXPECT_TRUE(after == before) << "before:\n" << describe_values(before) << "after:\n" << describe_values(after);
  // Skipping comes last, so under Wine the other checks have already run and their failures still
  // count.
  if (wine_hides_dependencies)
    GTEST_SKIP() << "Wine's QueryServiceConfigW returns no dependencies: the dump could not carry them";
}

TEST(kovi_dump, of_a_fresh_install_is_the_install_line_alone) {
  const std::wstring name = unique_name(L"kovidump");
  removed_at_end guard(name);
  ASSERT_EQ(run_kovi({L"install", name, testapp_exe()}).exit_code, 0u);
  run_result dump = run_kovi({L"dump", name});
  EXPECT_EQ(dump.exit_code, 0u);
  EXPECT_EQ(dump.err, L"");
  // The whole output is compared, so a set line for a value that still has its default would fail
  // here. The path is expected without quotes, which relies on a test program path that needs
  // none.
  EXPECT_EQ(dump.out, L"kovi install " + name + L" " + testapp_exe() + L"\r\n");
}

TEST(kovi_dump, names_the_account_without_its_password_and_says_that_the_password_is_missing) {
  const std::wstring name = unique_name(L"kovidump");
  removed_at_end guard(name);
  ASSERT_EQ(run_kovi({L"install", name, testapp_exe()}).exit_code, 0u);
  wchar_t user[256] = {};
  // On input this is the size of the buffer in characters, not bytes.
  DWORD length = static_cast<DWORD>(std::size(user));
  ASSERT_TRUE(GetUserNameW(user, &length));
  const std::wstring account = L".\\" + std::wstring(user);
  {
    owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    owned_service service(OpenServiceW(manager.get(), name.c_str(), SERVICE_CHANGE_CONFIG));
    // SERVICE_NO_CHANGE and the null pointers leave the rest of the configuration alone. Windows
    // stores the password without trying to log on; it would matter at a start, which this test
    // doesn't do.
    ASSERT_TRUE(ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, nullptr, account.c_str(), L"not shown", nullptr));
  }
  // Read back because the stored spelling of the account may differ from the one passed in, and
  // the dump is expected to show the stored one.
  std::wstring stored = read_config(name).account;
  run_result dump = run_kovi({L"dump", name});
  EXPECT_EQ(dump.exit_code, 0u);
  // The line end directly after the account shows that no further word, such as a password,
  // follows it.
  EXPECT_NE(dump.out.find(L"kovi set " + name + L" ObjectName " + stored + L"\r\n"), std::wstring::npos)
      << utf8(dump.out);
  EXPECT_EQ(dump.out.find(L"not shown"), std::wstring::npos);
  // The missing password is reported while the exit code stays 0, unlike a setting that is left
  // out, which gives 1 in the tests below.
  EXPECT_EQ(dump.err, expected_message(MSG_DUMP_PASSWORD_NEEDED, name.c_str(), stored.c_str()));
}

TEST(kovi_dump, leaves_out_a_text_with_a_line_break_says_so_and_exits_1) {
  const std::wstring name = unique_name(L"kovidump");
  removed_at_end guard(name);
  ASSERT_EQ(run_kovi({L"install", name, testapp_exe()}).exit_code, 0u);
  ASSERT_EQ(run_kovi({L"set", name, L"AppThrottle", L"2500"}).exit_code, 0u);
  {
    owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    owned_service service(OpenServiceW(manager.get(), name.c_str(), SERVICE_CHANGE_CONFIG));
    // A writable array, since the description structure takes a pointer to non-const text.
    wchar_t text[] = L"first line\r\nsecond line";
    SERVICE_DESCRIPTIONW description = {text};
    ASSERT_TRUE(ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description));
  }
  run_result dump = run_kovi({L"dump", name});
  EXPECT_EQ(dump.exit_code, 1u);
  EXPECT_EQ(dump.err, expected_message(MSG_DUMP_LINE_BREAK, L"Description", name.c_str()));
  // The throttle line is still there: leaving out the description doesn't end the dump. A prompt
  // would take the line break as the end of the command and run the second half as another one.
  EXPECT_EQ(dump.out,
            L"kovi install " + name + L" " + testapp_exe() + L"\r\nkovi set " + name + L" AppThrottle 2500\r\n");
}

// A command prompt ignores a line longer than 8191 characters: such a setting is left out with a
// message and the dump exits 1; a line of 8191 characters is kept.
TEST(kovi_dump, leaves_out_a_line_longer_than_a_command_prompt_reads) {
  const std::wstring name = unique_name(L"kovidump");
  removed_at_end guard(name);
  ASSERT_EQ(run_kovi({L"install", name, testapp_exe()}).exit_code, 0u);
  ASSERT_EQ(run_kovi({L"set", name, L"AppThrottle", L"2500"}).exit_code, 0u);
  // Everything on the line before the value. The value is made of x alone and needs no quoting, so
  // the length of the line is exactly this head plus the value.
  const std::wstring head = L"kovi set " + name + L" AppParameters ";
  struct length_case {
    size_t line_length;
    bool kept;
  };
  // The first two cases sit on either side of the limit. In the third the value alone, 9000
  // characters, is already over it.
  const length_case cases[] = {{8191, true}, {8192, false}, {9000 + head.size(), false}};
  for (const length_case &c : cases) {
    // With a head of 50 characters, for example, the case of 8191 gets 8141 times x. The CR LF at
    // the end isn't part of the length.
    const std::wstring line = head + std::wstring(c.line_length - head.size(), L'x');
    ASSERT_EQ(run_kovi({L"set", name, L"AppParameters", line.substr(head.size())}).exit_code, 0u);
    run_result dump = run_kovi({L"dump", name});
    const std::wstring install = L"kovi install " + name + L" " + testapp_exe() + L"\r\n";
    const std::wstring throttle = L"kovi set " + name + L" AppThrottle 2500\r\n";
    if (c.kept) {
      EXPECT_EQ(dump.exit_code, 0u) << c.line_length;
      EXPECT_EQ(dump.err, L"") << c.line_length;
      // Compared inside EXPECT_TRUE, so a failure prints the length of the case and not two texts
      // of over 8000 characters.
      EXPECT_TRUE(dump.out == install + line + L"\r\n" + throttle) << c.line_length;
    } else {
      EXPECT_EQ(dump.exit_code, 1u) << c.line_length;
      EXPECT_EQ(dump.err,
                expected_message(MSG_DUMP_LINE_TOO_LONG, L"AppParameters", name.c_str(),
                                 static_cast<int>(c.line_length), 8191))
          << c.line_length;
      EXPECT_EQ(dump.out, install + throttle) << c.line_length;
    }
  }
}

// A value that can't be read is named on standard error and left out; the other settings are
// dumped all the same, and the exit code says the dump is not complete.
TEST(kovi_dump, names_each_unreadable_value_and_dumps_the_rest) {
  const std::wstring name = unique_name(L"kovidump");
  removed_at_end guard(name);
  ASSERT_EQ(run_kovi({L"install", name, testapp_exe()}).exit_code, 0u);
  ASSERT_EQ(run_kovi({L"set", name, L"AppRestartDelay", L"7000"}).exit_code, 0u);
  const std::wstring parameters = service_key_path(name) + L"\\Parameters";
  const std::wstring garbage = L"garbage", throttle = L"2000";
  const ULONGLONG keep = 5;
  // The reason is text expected ahead of the two general messages; it is empty where the value
  // brings no message of its own.
  struct bad_value {
    const wchar_t *setting;
    DWORD type;
    const void *data;
    DWORD bytes;
    std::wstring reason;
  };
  // In the order of the settings, which the dump follows.
  const bad_value cases[] = {
      {L"AppAffinity", REG_SZ, garbage.c_str(), static_cast<DWORD>((garbage.size() + 1) * sizeof(wchar_t)),
       expected_message(MSG_AFFINITY_INVALID, garbage.c_str(), processor_count() - 1)},
      {L"AppThrottle", REG_SZ, throttle.c_str(), static_cast<DWORD>((throttle.size() + 1) * sizeof(wchar_t)), L""},
      {L"AppRotateKeep", REG_QWORD, &keep, sizeof keep, L""},
  };
  std::wstring err;
  for (const bad_value &c : cases) {
    // Written straight to the registry to get types and contents past the set command. "2000" is a
    // fine number but stored as a string, and 5 is stored as a REG_QWORD: both have to count as
    // unreadable because of their type.
    ASSERT_TRUE(write_value(parameters, c.setting, c.type, c.data, c.bytes)) << utf8(c.setting);
    // The expected text grows in the order of the cases and is compared as a whole, so a new case
    // has to go where the dump reaches its setting.
    err += c.reason + expected_message(MSG_GET_PARAMETER_FAILED, c.setting, name.c_str()) +
        expected_message(MSG_DUMP_UNREADABLE, c.setting, name.c_str());
  }
  run_result dump = run_kovi({L"dump", name});
  EXPECT_EQ(dump.exit_code, 1u);
  EXPECT_EQ(dump.err, err);
  EXPECT_EQ(dump.out,
            L"kovi install " + name + L" " + testapp_exe() + L"\r\nkovi set " + name + L" AppRestartDelay 7000\r\n");
}

TEST(kovi_dump, refuses_a_service_kovi_does_not_run_an_unknown_service_and_a_wrong_number_of_words) {
  const std::wstring name = unique_name(L"kovidumpforeign");
  // The service runs the test program directly, so it exists and can be opened but isn't managed
  // by kovi.
  plain_service foreign(name, name, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, L"\"" + testapp_exe() + L"\"");
  ASSERT_TRUE(foreign.created);
  run_result dump = run_kovi({L"dump", name});
  EXPECT_EQ(dump.exit_code, 1u);
  EXPECT_EQ(dump.out, L"");
  EXPECT_EQ(dump.err,
            expected_message(MSG_NOT_MANAGED_SERVICE, name.c_str(), L"KOVI", (L"\"" + testapp_exe() + L"\"").c_str()));

  run_result unknown = run_kovi({L"dump", unique_name(L"kovinosuchservice")});
  // 3 sets a service that doesn't exist apart from the 1 of the other refusals here.
  EXPECT_EQ(unknown.exit_code, 3u);
  EXPECT_EQ(unknown.out, L"");
  EXPECT_EQ(unknown.err, expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST)));

  const std::wstring usage = expected_usage();
  // One word too few and one too many. The first element spells out its type because the type of
  // the list is deduced from it; the second, in bare braces, then converts to it. The usage text
  // shows that the number of words was refused, as this service alone would give 1 as well.
  for (const std::vector<std::wstring> &words : {std::vector<std::wstring>{L"dump"}, {L"dump", name, L"more"}}) {
    run_result wrong = run_kovi(words);
    EXPECT_EQ(wrong.exit_code, 1u);
    EXPECT_EQ(wrong.out, L"");
    EXPECT_EQ(wrong.err, usage);
  }
}
