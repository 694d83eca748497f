// kovi's output as command-prompt scripts read it: redirected to a file or a pipe it is UTF-8
// without a byte-order mark, which `for /f`, `set /p`, findstr and batch files take as text,
// while a console gets it wide; and a verb whose output can't be written says so and fails.
#include <gtest/gtest.h>
#include <windows.h>

#include "catalogue.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <string>
#include <vector>

namespace {

std::wstring cmd_exe() {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  return std::wstring(system) + L"\\cmd.exe";
}

// Runs a batch file holding `script` (ASCII) with kovi.exe on the path as `kovi`; the script's
// folder is its current directory.
run_result run_script(const std::wstring &folder, const std::wstring &script) {
  const std::wstring path = folder + L"\\script.cmd";
  write_file_bytes(path, "@cd /d \"%~dp0\"\r\n" + utf8(script) + "\r\n");
  run_options options;
  wchar_t search[32767] = {};
  GetEnvironmentVariableW(L"PATH", search, static_cast<DWORD>(std::size(search)));
  options.environment = {L"PATH=" + module_directory() + L";" + search};
  options.command_line = L"cmd.exe /d /c \"" + path + L"\"";
  return run_program(cmd_exe(), {}, options);
}

// A kovi service that is never started, with an application and an AppThrottle of 2000.
struct script_service {
  test_service service{L"kovicmd"};
  std::wstring folder = scratch_directory(L"kovicmd");
  bool ready() {
    return service.created && service.set_application(testapp_exe(), L"", folder) &&
        service.set_number(L"AppThrottle", 2000);
  }
};

// The text as Wine 8's command prompt reads a batch file: in the OEM code page (437 here),
// whatever chcp said before.
std::wstring read_as_oem(const std::string &bytes) {
  int length = MultiByteToWideChar(437, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::wstring text(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(437, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), length);
  return text;
}

}  // namespace

TEST(script_output, command_prompt_loops_and_variables_read_what_kovi_prints) {
  script_service fixture;
  ASSERT_TRUE(fixture.ready());
  const std::wstring &name = fixture.service.name;
  struct row {
    const char *what;
    std::wstring script, expected;
  };
  const row rows[] = {
      {"for /f over kovi list, split at tabs",
       L"@for /f \"tokens=1,2 delims=\t\" %%a in ('kovi list') do @if \"%%a\"==\"" + name + L"\" echo [%%a] [%%b]",
       L"[" + name + L"] [SERVICE_STOPPED]\r\n"},
      {"for /f over kovi get", L"@for /f %%v in ('kovi get " + name + L" AppThrottle') do @echo T=%%v", L"T=2000\r\n"},
      {"set /p from a file kovi wrote",
       L"@kovi get " + name + L" AppThrottle > value.txt\r\n@set /p T=<value.txt\r\n@echo T=%T%", L"T=2000\r\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    run_result run = run_script(fixture.folder, r.script);
    EXPECT_EQ(run.exit_code, 0u) << run.err_bytes;
    EXPECT_EQ(run.out, r.expected) << run.out_bytes;
  }
}

TEST(script_output, findstr_finds_a_line_of_kovi_list) {
  script_service fixture;
  ASSERT_TRUE(fixture.ready());
  run_result probe = run_script(fixture.folder, L"@echo kovi-probe | findstr kovi-probe");
  // Wine 8's findstr is a stub that prints nothing and succeeds.
  if (under_wine() && probe.out.empty() && probe.exit_code == 0) GTEST_SKIP() << "findstr is a stub under Wine 8";
  run_result run = run_script(fixture.folder, L"@kovi list | findstr /b /c:\"" + fixture.service.name + L"\t\"");
  EXPECT_EQ(run.exit_code, 0u) << run.err_bytes;
  EXPECT_EQ(run.out, joined({fixture.service.name, L"SERVICE_STOPPED", L"0", testapp_exe()}, L"\t") + L"\r\n");
}

TEST(script_output, redirected_streams_are_utf8_without_a_byte_order_mark_and_a_console_stays_wide) {
  script_service fixture;
  ASSERT_TRUE(fixture.ready());
  const std::wstring &name = fixture.service.name;
  // Beyond ASCII: Latin, CJK and a character outside the basic plane (a surrogate pair).
  const std::wstring display = L"Caf\u00E9 \u00C6\u00D8\u00C5 \u6771\u4EAC \U0001F600";
  ASSERT_EQ(run_kovi({L"set", name, L"DisplayName", display}).exit_code, 0u);

  run_result get = run_kovi({L"get", name, L"DisplayName"});
  EXPECT_EQ(get.exit_code, 0u);
  EXPECT_EQ(get.out_bytes, utf8(display + L"\r\n"));
  run_result refused = run_kovi({L"set", name, L"AppPriority", L"\u00DCber"});
  EXPECT_NE(refused.exit_code, 0u);
  const std::string first = utf8(expected_message(MSG_INVALID_PRIORITY, L"\u00DCber"));
  EXPECT_EQ(refused.err_bytes.substr(0, first.size()), first);

  // The console shows the same characters (the Latin ones: a console cell may hold a wide
  // character twice).
  const std::wstring latin = L"Caf\u00E9 \u00C6\u00D8\u00C5";
  ASSERT_EQ(run_kovi({L"set", name, L"DisplayName", latin}).exit_code, 0u);
  console_run shown = run_kovi_on_console({L"get", name, L"DisplayName"});
  EXPECT_EQ(shown.exit_code, 0u);
  EXPECT_EQ(shown.lines, std::vector<std::wstring>{latin});
}

// A dump redirected to a file is a batch file: all ASCII it is the commands alone; otherwise it
// begins by switching the prompt to UTF-8, so that the prompt reads the rest as it was written.
// On a console the switch is left out.
TEST(script_output, a_dump_written_to_a_file_recreates_the_service_when_the_prompt_runs_it) {
  struct row {
    std::wstring display;
    bool switches;
  };
  const row rows[] = {{L"Plain dump", false}, {L"Caf\u00E9 dump \u00E0 \u6771\u4EAC", true}};
  const std::wstring folder = scratch_directory(L"kovidumpcmd");
  std::string wine_gap;
  for (const row &r : rows) {
    SCOPED_TRACE(utf8(r.display));
    const std::wstring name = unique_name(L"kovidumpcmd");
    removed_at_end guard(name);
    ASSERT_EQ(run_kovi({L"install", name, testapp_exe()}).exit_code, 0u);
    ASSERT_EQ(run_kovi({L"set", name, L"DisplayName", r.display}).exit_code, 0u);
    const std::wstring file = folder + L"\\" + name + L".cmd";
    run_result dumped = run_script(folder, L"@kovi dump " + name + L" > \"" + file + L"\"");
    ASSERT_EQ(dumped.exit_code, 0u) << dumped.err_bytes;
    const std::string bytes = read_file_bytes(file);
    const std::string switch_line = "@chcp 65001 >nul\r\n";
    EXPECT_EQ(bytes.rfind(switch_line, 0) == 0, r.switches) << bytes;
    EXPECT_EQ(bytes.substr(r.switches ? switch_line.size() : 0, 13), "kovi install ") << bytes;
    if (r.switches) {
      console_run shown = run_kovi_on_console({L"dump", name});
      ASSERT_FALSE(shown.lines.empty());
      EXPECT_EQ(shown.lines[0].rfind(L"kovi install ", 0), 0u) << utf8(shown.lines[0]);
    }

    ASSERT_EQ(run_kovi({L"remove", name, L"confirm"}).exit_code, 0u);
    ASSERT_TRUE(wait_until(20000, [&] { return service_gone(name); }));
    run_result ran = run_script(folder, L"@call \"" + file + L"\"");
    EXPECT_EQ(ran.exit_code, 0u) << ran.out_bytes << ran.err_bytes;
    const std::wstring recreated = read_config(name).display_name;
    if (r.switches && under_wine() && recreated == read_as_oem(utf8(r.display))) {
      wine_gap = "Wine 8's command prompt reads a batch file in the OEM code page whatever chcp says";
      continue;
    }
    EXPECT_EQ(recreated, r.display);
  }
  if (!wine_gap.empty()) GTEST_SKIP() << wine_gap;
}

// Standard output that takes no writes: a full disk, a file opened for reading, a pipe whose
// reader has gone, a handle that is not open. Each verb's failed write ends it with the reason on standard error
// and exit code 1; what the verb did besides stays done.
TEST(verb_output, a_failed_write_to_standard_output_ends_the_verb_with_the_reason_and_exit_code_1) {
  script_service fixture;
  ASSERT_TRUE(fixture.ready());
  const std::wstring &name = fixture.service.name;
  const std::wstring read_only = fixture.folder + L"\\read-only.txt";
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  struct target {
    const char *what;
    HANDLE handle;
    bool owned;
  };
  HANDLE reader = nullptr, writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, &inherit, 0));
  CloseHandle(reader);
  // A full disk, where the system has a device that is always full (Wine maps the unix
  // /dev/full there: error 112).
  HANDLE full = CreateFileW(L"Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr);
  const target targets[] = {
      {"a full disk", full, true},
      {"a file opened for reading",
       CreateFileW(read_only.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0,
                   nullptr),
       true},
      {"a pipe whose reader has gone", writer, true},
      {"a handle that is not open", reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7FFF0)), false},
  };
  const std::vector<std::vector<std::wstring>> verbs = {
      {L"dump", name},
      {L"list"},
      {L"get", name, L"AppThrottle"},
      {L"status", name},
      {L"set", name, L"AppThrottle", L"3000"},
  };
  for (const target &t : targets) {
    SCOPED_TRACE(t.what);
    if (t.handle == full && full == INVALID_HANDLE_VALUE) continue;
    ASSERT_NE(t.handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_FALSE(WriteFile(t.handle, "x", 1, &written, nullptr));
    const DWORD error = GetLastError();
    for (const std::vector<std::wstring> &verb : verbs) {
      SCOPED_TRACE(utf8(verb[0]));
      run_options options;
      options.stdout_handle = t.handle;
      run_result run = run_kovi(verb, options);
      EXPECT_EQ(run.exit_code, 1u);
      EXPECT_EQ(run.err, expected_message(MSG_OUTPUT_WRITE_FAILED, L"WriteFile()", system_text(error).c_str()));
    }
    if (t.owned) CloseHandle(t.handle);
  }
  std::vector<BYTE> data;
  DWORD type = 0;
  ASSERT_TRUE(read_value(fixture.service.parameters_key(), L"AppThrottle", &data, &type));
  ASSERT_EQ(data.size(), sizeof(DWORD));
  EXPECT_EQ(*reinterpret_cast<const DWORD *>(data.data()), 3000u);
}
