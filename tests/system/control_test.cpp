// The control verbs (start, stop, restart, pause, continue, status, rotate) as a user runs them,
// against services run by kovi and against a throwaway service hosted by this very test program
// (it records its start arguments, goes through its pending states at a pace it is given, and can
// refuse user controls).
#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include "scm.h"
#include "harness/application.h"
#include "harness/harness.h"
#include "harness/services.h"
#include "harness/console.h"
#include "harness/registry.h"
#include "harness/rotation.h"
#include "harness/services.h"

#include <cwchar>
#include <string>
#include <vector>

namespace {

// --- The hosted service: this test program started by the service manager.

constexpr wchar_t HOST_TEST[] = L"control_host.DISABLED_serves_one_throwaway_service";
constexpr wchar_t REPORT_OPTION[] = L"--host-report=";
constexpr wchar_t STOP_DELAY_OPTION[] = L"--host-stop-delay=";
constexpr wchar_t START_DELAY_OPTION[] = L"--host-start-delay=";
constexpr wchar_t WAIT_HINT_OPTION[] = L"--host-wait-hint=";
constexpr wchar_t CHECKPOINT_OPTION[] = L"--host-checkpoint-every=";
constexpr wchar_t REFUSE_OPTION[] = L"--host-refuse-user-controls";

// How the hosted service goes through its pending states: it stays start-pending for start_delay
// and stop-pending for stop_delay, reporting wait_hint (0: the delay and 5 s more) and moving its
// check point on every checkpoint_every milliseconds (0: never).
struct host_pace {
  DWORD stop_delay_ms = 0;
  DWORD start_delay_ms = 0;
  DWORD wait_hint_ms = 0;
  DWORD checkpoint_every_ms = 0;
};

struct host_state {
  std::wstring report;
  host_pace pace;
  bool refuse_user_controls = false;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status = {};
};
host_state host;

void host_report_state(DWORD state, DWORD wait_hint = 0) {
  host.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  host.status.dwCurrentState = state;
  host.status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE : 0;
  host.status.dwWaitHint = wait_hint;
  host.status.dwCheckPoint = 0;
  SetServiceStatus(host.handle, &host.status);
}

struct pending_phase {
  DWORD pending_state, final_state, delay_ms;
};
pending_phase start_phase, stop_phase;

// Reports the pending state, moves the check point on at the pace asked for, and reports the
// final state once the delay is over.
DWORD WINAPI host_pending(void *parameter) {
  const pending_phase &phase = *static_cast<const pending_phase *>(parameter);
  ULONGLONG end = GetTickCount64() + phase.delay_ms;
  for (ULONGLONG now; (now = GetTickCount64()) < end;) {
    DWORD left = static_cast<DWORD>(end - now);
    DWORD every = host.pace.checkpoint_every_ms;
    Sleep(every && every < left ? every : left);
    if (every && GetTickCount64() < end) {
      ++host.status.dwCheckPoint;
      SetServiceStatus(host.handle, &host.status);
    }
  }
  host_report_state(phase.final_state);
  return 0;
}

void host_begin_pending(pending_phase *phase) {
  host_report_state(phase->pending_state, host.pace.wait_hint_ms ? host.pace.wait_hint_ms : phase->delay_ms + 5000);
  HANDLE thread = CreateThread(nullptr, 0, host_pending, phase, 0, nullptr);
  if (thread)
    CloseHandle(thread);
  else
    host_report_state(phase->final_state);
}

DWORD WINAPI host_handler(DWORD control, DWORD, void *, void *) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      stop_phase = {SERVICE_STOP_PENDING, SERVICE_STOPPED, host.pace.stop_delay_ms};
      host_begin_pending(&stop_phase);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    case CONTROL_ROTATE: return host.refuse_user_controls ? ERROR_CALL_NOT_IMPLEMENTED : NO_ERROR;
    default: return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// One line per start: the arguments separated by tabs, appended in one write.
void WINAPI host_main(DWORD argc, wchar_t **argv) {
  host.handle = RegisterServiceCtrlHandlerExW(L"", host_handler, nullptr);
  if (!host.handle) return;
  std::wstring line;
  for (DWORD i = 0; i < argc; ++i) line += (i ? L"\t" : L"") + std::wstring(argv[i]);
  std::string bytes = utf8(line) + "\n";
  HANDLE file = CreateFileW(host.report.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
  }
  start_phase = {SERVICE_START_PENDING, SERVICE_RUNNING, host.pace.start_delay_ms};
  if (host.pace.start_delay_ms)
    host_begin_pending(&start_phase);
  else
    host_report_state(SERVICE_RUNNING);
}

// A hosted service deleted at the end of the test: this program with the options above.
struct host_service : plain_service {
  std::wstring report;
  host_service(const std::wstring &service_name, const std::wstring &display_name, const host_pace &pace = {},
               bool refuse_user_controls = false)
      : host_service(service_name, display_name, pace, refuse_user_controls,
                     scratch_directory(L"kovihost") + L"\\starts.txt") {}
  ~host_service() {
    // A slow stop must be over before the service can go.
    if (read_state() != SERVICE_STOPPED) {
      SERVICE_STATUS status = {};
      control(SERVICE_CONTROL_STOP, &status);
      wait_until(30000, [&] { return read_state() == SERVICE_STOPPED; });
    }
    DeleteFileW(report.c_str());
    RemoveDirectoryW(report.substr(0, report.find_last_of(L'\\')).c_str());
  }

  static std::wstring host_command_line(const std::wstring &report_file, const host_pace &pace, bool refuse) {
    wchar_t program[MAX_PATH * 4] = {};
    GetModuleFileNameW(nullptr, program, static_cast<DWORD>(std::size(program)));
    std::wstring line = quote_argument(program) + L" --gtest_also_run_disabled_tests --gtest_filter=" + HOST_TEST +
        L" " + quote_argument(REPORT_OPTION + report_file);
    const std::pair<const wchar_t *, DWORD> numbers[] = {{STOP_DELAY_OPTION, pace.stop_delay_ms},
                                                         {START_DELAY_OPTION, pace.start_delay_ms},
                                                         {WAIT_HINT_OPTION, pace.wait_hint_ms},
                                                         {CHECKPOINT_OPTION, pace.checkpoint_every_ms}};
    for (const auto &[option, value] : numbers) line += L" " + std::wstring(option) + std::to_wstring(value);
    if (refuse) line += std::wstring(L" ") + REFUSE_OPTION;
    return line;
  }
  bool control(DWORD code, SERVICE_STATUS *status) const {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS) : nullptr;
    BOOL ok = service && ControlService(service, code, status);
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return ok;
  }
  DWORD read_state() const { return current_state(name); }
  // The start lines the host has written so far, each split at its tabs.
  std::vector<std::vector<std::wstring>> starts() const {
    std::vector<std::vector<std::wstring>> lines;
    std::wstring text = widen(read_file_bytes(report));
    size_t begin = 0;
    for (size_t end; (end = text.find(L'\n', begin)) != std::wstring::npos; begin = end + 1) {
      std::vector<std::wstring> fields;
      std::wstring line = text.substr(begin, end - begin);
      size_t from = 0;
      for (size_t tab; (tab = line.find(L'\t', from)) != std::wstring::npos; from = tab + 1)
        fields.push_back(line.substr(from, tab - from));
      fields.push_back(line.substr(from));
      lines.push_back(fields);
    }
    return lines;
  }

private:
  host_service(const std::wstring &service_name, const std::wstring &display_name, const host_pace &pace,
               bool refuse_user_controls, std::wstring report_file)
      : plain_service(service_name, display_name, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                      host_command_line(report_file, pace, refuse_user_controls)),
        report(std::move(report_file)) {
    // Wine reuses process ids quickly, so a scratch folder of an earlier run may have the same name.
    DeleteFileW(report.c_str());
  }
};

// A kovi service whose application runs until it is stopped, with the given settings.
struct running_kovi_service : test_service {
  bool running = false;
  explicit running_kovi_service(std::initializer_list<std::pair<const wchar_t *, std::wstring>> texts = {},
                                std::initializer_list<std::pair<const wchar_t *, DWORD>> numbers = {})
      : test_service(L"kovictl") {
    if (!created) return;
    set_application(testapp_exe(), L"--wait", module_directory());
    for (const auto &[value, text] : texts) set_string(value, text, REG_EXPAND_SZ);
    for (const auto &[value, number] : numbers) set_number(value, number);
    running = start() && wait_for_state(SERVICE_RUNNING, 20000);
  }
};

std::wstring success_line(const std::wstring &name, const wchar_t *control) {
  return joined({name, control, system_text(ERROR_SUCCESS)});
}

bool database_locked(const run_result &run) {
  const std::wstring locked = system_text(ERROR_SERVICE_DATABASE_LOCKED);
  return run.exit_code == 1 && run.err.size() >= locked.size() &&
      run.err.compare(run.err.size() - locked.size(), locked.size(), locked) == 0;
}

// Wine's service manager starts one service at a time and gives up waiting for that lock after
// a few seconds (ERROR_SERVICE_DATABASE_LOCKED) while a service of another test is still on its
// way up; such a start is tried again.
run_result run_start(const std::vector<std::wstring> &arguments) {
  ULONGLONG deadline = GetTickCount64() + 60000;
  for (;;) {
    run_result run = run_kovi(arguments);
    if (!database_locked(run) || GetTickCount64() > deadline) return run;
  }
}

}  // namespace

// Not a test of its own: the body of the hosted service, run when the service manager starts this
// program with the options above.
TEST(control_host, DISABLED_serves_one_throwaway_service) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 0; argv && i < argc; ++i) {
    std::wstring argument = argv[i];
    if (argument.rfind(REPORT_OPTION, 0) == 0) host.report = argument.substr(wcslen(REPORT_OPTION));
    const std::pair<const wchar_t *, DWORD *> numbers[] = {{STOP_DELAY_OPTION, &host.pace.stop_delay_ms},
                                                           {START_DELAY_OPTION, &host.pace.start_delay_ms},
                                                           {WAIT_HINT_OPTION, &host.pace.wait_hint_ms},
                                                           {CHECKPOINT_OPTION, &host.pace.checkpoint_every_ms}};
    for (const auto &[option, value] : numbers)
      if (argument.rfind(option, 0) == 0) *value = wcstoul(argument.c_str() + wcslen(option), nullptr, 10);
    if (argument == REFUSE_OPTION) host.refuse_user_controls = true;
  }
  LocalFree(argv);
  if (host.report.empty()) GTEST_SKIP() << "only run by the service manager";
  static wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, host_main}, {nullptr, nullptr}};
  EXPECT_TRUE(StartServiceCtrlDispatcherW(table));
}

TEST(kovi_control, without_a_service_name_shows_the_usage_and_exits_1) {
  const std::wstring usage = expected_usage();
  for (const wchar_t *verb : {L"START", L"stop", L"restart", L"pause", L"continue", L"status", L"rotate"}) {
    run_result run = run_kovi({verb});
    EXPECT_EQ(run.exit_code, 1u) << utf8(verb);
    EXPECT_EQ(run.err, usage) << utf8(verb);
    EXPECT_EQ(run.out, L"") << utf8(verb);
  }
}

TEST(kovi_control, an_unknown_service_cannot_be_opened_exit_code_3) {
  const std::wstring name = unique_name(L"kovinone");
  for (const wchar_t *verb : {L"start", L"stop", L"status"}) {
    run_result run = run_kovi({verb, name});
    EXPECT_EQ(run.exit_code, 3u) << utf8(verb);
    EXPECT_EQ(run.err, expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST)));
    EXPECT_EQ(run.out, L"");
  }
}

TEST(kovi_control, a_stopped_service_is_reported_stopped_and_stopping_it_succeeds) {
  test_service service(L"kovictl");
  ASSERT_TRUE(service.created) << service.create_error;
  run_result status = run_kovi({L"status", service.name});
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_EQ(status.out, L"SERVICE_STOPPED\r\n");
  EXPECT_EQ(status.err, L"");

  // There is nothing left to stop: the system's text says so, and the command succeeds.
  run_result stop = run_kovi({L"stop", service.name});
  EXPECT_EQ(stop.exit_code, 0u);
  EXPECT_EQ(stop.err, joined({service.name, L"STOP", system_text(ERROR_SERVICE_NOT_ACTIVE)}));
  EXPECT_EQ(stop.out, L"");

  run_result pause = run_kovi({L"pause", service.name});
  EXPECT_EQ(pause.exit_code, 1u);
  EXPECT_EQ(pause.err, joined({service.name, L"PAUSE", system_text(ERROR_SERVICE_NOT_ACTIVE)}));
}

TEST(kovi_control, a_running_kovi_service_reports_running_rotates_at_once_and_stops) {
  const std::wstring folder = scratch_directory(L"kovictl");
  running_kovi_service service({{L"AppStdout", folder + L"\\out.log"}},
                               {{L"AppRotateFiles", 1}, {L"AppRotateOnline", 1}});
  ASSERT_TRUE(service.running) << service_state_name(service.status().dwCurrentState);

  run_result status = run_kovi({L"status", service.name});
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_EQ(status.out, L"SERVICE_RUNNING\r\n");

  // No state to wait for: the success line comes from the first status query.
  run_result rotate = run_kovi({L"rotate", service.name});
  EXPECT_EQ(rotate.exit_code, 0u) << utf8(rotate.err);
  EXPECT_EQ(rotate.out, success_line(service.name, L"ROTATE"));

  run_result stop = run_kovi({L"stop", service.name});
  EXPECT_EQ(stop.exit_code, 0u) << utf8(stop.err);
  EXPECT_EQ(stop.out, success_line(service.name, L"STOP"));
  EXPECT_EQ(service.status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

// A rotate that would copy nothing says which setting is missing, and the file stays as it is.
TEST(kovi_control, rotate_without_online_rotation_names_the_setting_and_copies_nothing) {
  struct row {
    const char *what;
    bool output_file;
    DWORD files, online;
  };
  const row rows[] = {
      {"AppRotateOnline 0", true, 1, 0},
      {"AppRotateFiles 0", true, 0, 1},
      {"no output file", false, 1, 1},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const std::wstring folder = scratch_directory(L"kovictl");
    running_kovi_service service({{L"AppStdout", r.output_file ? folder + L"\\out.log" : L""}},
                                 {{L"AppRotateFiles", r.files}, {L"AppRotateOnline", r.online}});
    ASSERT_TRUE(service.running) << service_state_name(service.status().dwCurrentState);
    run_result rotate = run_kovi({L"rotate", service.name});
    EXPECT_EQ(rotate.exit_code, 1u);
    EXPECT_EQ(rotate.out, L"");
    EXPECT_EQ(rotate.err, expected_message(MSG_ROTATE_NOT_ONLINE, service.name.c_str(), service.name.c_str()));
    EXPECT_EQ(files_in(folder).size(), r.output_file ? 1u : 0u);
    EXPECT_EQ(service.status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  }
}

TEST(kovi_control, pause_of_a_kovi_service_is_refused) {
  running_kovi_service service;
  ASSERT_TRUE(service.running) << service_state_name(service.status().dwCurrentState);
  run_result pause = run_kovi({L"pause", service.name});
  EXPECT_EQ(pause.exit_code, 1u);
  EXPECT_EQ(pause.out, L"");
  EXPECT_EQ(service.status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  if (under_wine() &&
      pause.err == expected_message(MSG_UNEXPECTED_STATUS, service.name.c_str(), L"SERVICE_RUNNING", L"PAUSE"))
    GTEST_SKIP() << "Wine does not pass the control handler's refusal of pause back to ControlService; the "
                    "command still fails, after polling, with the unexpected status";
  EXPECT_EQ(pause.err, joined({service.name, L"PAUSE", system_text(ERROR_CALL_NOT_IMPLEMENTED)}));
}

// A kovi service that can't launch its application stops during the start: the command names the
// exit code, what kovi means by it, and where the details are.
TEST(kovi_control, a_start_that_stops_names_the_exit_code_and_what_it_means) {
  const std::wstring folder = scratch_directory(L"kovictl");
  struct row {
    const char *what;
    bool application;
    std::wstring directory, output;
    DWORD code, message;
  };
  const row rows[] = {
      {"AppStdout in a missing folder", true, folder, folder + L"\\missing\\out.log", SERVICE_EXIT_STANDARD_HANDLES,
       MSG_START_STOPPED_STANDARD_HANDLES},
      {"a missing AppDirectory", true, folder + L"\\missing", L"", SERVICE_EXIT_CREATE_PROCESS,
       MSG_START_STOPPED_CREATE_PROCESS},
      {"no Application", false, L"", L"", SERVICE_EXIT_PARAMETERS, MSG_START_STOPPED_PARAMETERS},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    test_service service(L"kovictl");
    ASSERT_TRUE(service.created) << service.create_error;
    if (r.application) { ASSERT_TRUE(service.set_application(testapp_exe(), L"--wait", r.directory)); }
    if (!r.output.empty()) { ASSERT_TRUE(service.set_string(L"AppStdout", r.output)); }
    run_result start = run_start({L"start", service.name});
    EXPECT_EQ(start.exit_code, 1u);
    EXPECT_EQ(start.out, L"");
    EXPECT_EQ(start.err,
              expected_message(MSG_UNEXPECTED_STATUS, service.name.c_str(), L"SERVICE_STOPPED", L"START") +
                  expected_message(r.message, service.name.c_str(), number(r.code).c_str()));
    SERVICE_STATUS_PROCESS status = service.status();
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, r.code);
  }
}

TEST(kovi_control, start_by_display_name_prints_the_key_name_and_passes_every_word) {
  const std::wstring name = unique_name(L"KoviHost");
  const std::wstring display = L"Kovi Hosted " + name;
  host_service service(name, display);
  ASSERT_TRUE(service.created);
  std::wstring typed = display;
  for (wchar_t &c : typed) c = static_cast<wchar_t>(towlower(c));

  run_result run = run_start({L"start", typed, L"a", L"b c"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, success_line(name, L"START"));
  EXPECT_EQ(run.err, L"");
  ASSERT_TRUE(wait_until(5000, [&] { return service.starts().size() == 1; }));
  // The service manager puts the service's name first; then come all three words as typed.
  std::vector<std::wstring> arguments = service.starts()[0];
  ASSERT_GE(arguments.size(), 3u);
  EXPECT_EQ(std::vector<std::wstring>(arguments.end() - 3, arguments.end()),
            (std::vector<std::wstring>{typed, L"a", L"b c"}));

  run_result again = run_start({L"start", name});
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_EQ(again.err, joined({name, L"START", system_text(ERROR_SERVICE_ALREADY_RUNNING)}));
}

// A service that takes longer than the first 2750 ms of polling is waited for as long as it keeps
// moving its check point on within its wait hint; one that stops doing so is reported in its
// pending state, and restart then leaves it alone.
TEST(kovi_control, waits_for_a_pending_service_while_it_makes_progress) {
  struct pace_case {
    const char *what;
    host_pace pace;
    const wchar_t *verb;
    bool succeeds;
  };
  const pace_case cases[] = {
      {"a stop that moves its check point on", {3500, 0, 1000, 300}, L"stop", true},
      {"a stop within its wait hint", {3500, 0, 6000, 0}, L"stop", true},
      {"a start that moves its check point on", {0, 3500, 1000, 300}, L"start", true},
      {"a restart whose stop moves its check point on", {3500, 0, 1000, 300}, L"restart", true},
      {"a stop past its wait hint", {5000, 0, 500, 0}, L"stop", false},
      {"a restart whose stop goes past its wait hint", {5000, 0, 500, 0}, L"restart", false},
  };
  for (const pace_case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name = unique_name(L"kovislow");
    host_service service(name, name, c.pace);
    ASSERT_TRUE(service.created);
    if (!names_equal(c.verb, L"start")) {
      ASSERT_EQ(run_start({L"start", name}).exit_code, 0u);
      ASSERT_TRUE(wait_until(20000, [&] { return service.read_state() == SERVICE_RUNNING; }));
    }
    run_result run = names_equal(c.verb, L"start") ? run_start({c.verb, name}) : run_kovi({c.verb, name});
    if (names_equal(c.verb, L"restart") && database_locked(run)) {
      // The stop went through; only the start met Wine's start lock (see run_start).
      std::wstring stopped = run.out;
      run = run_start({L"start", name});
      run.out = stopped + run.out;
    }
    if (c.succeeds) {
      EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
      std::wstring expected = names_equal(c.verb, L"restart")
          ? success_line(name, L"STOP") + success_line(name, L"START")
          : success_line(name, names_equal(c.verb, L"stop") ? L"STOP" : L"START");
      EXPECT_EQ(run.out, expected);
      EXPECT_EQ(run.err, L"");
      EXPECT_EQ(service.read_state(),
                static_cast<DWORD>(names_equal(c.verb, L"stop") ? SERVICE_STOPPED : SERVICE_RUNNING));
    } else {
      EXPECT_EQ(run.exit_code, 1u);
      EXPECT_EQ(run.err, expected_message(MSG_UNEXPECTED_STATUS, name.c_str(), L"SERVICE_STOP_PENDING", L"STOP"));
      EXPECT_EQ(run.out, L"");
      ASSERT_TRUE(wait_until(20000, [&] { return service.read_state() == SERVICE_STOPPED; }));
    }
    EXPECT_EQ(service.starts().size(), names_equal(c.verb, L"restart") && c.succeeds ? 2u : 1u);
  }
}

// A kovi service holds its first start pending for AppThrottle; it announces the hold in its wait
// hint, so `kovi start` waits for it instead of giving up after its first polls.
TEST(kovi_control, start_waits_out_a_long_start_hold) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--wait"));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 6000));
  run_result run = run_start({L"start", app.service.name});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, success_line(app.service.name, L"START"));
  EXPECT_EQ(run.err, L"");
  EXPECT_EQ(app.service.status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
}

// However long a service keeps making progress, the wait ends at its overall limit.
TEST(poll_control_result, ends_at_its_limit_while_the_service_still_makes_progress) {
  const std::wstring name = unique_name(L"kovislow");
  host_service service(name, name, {6000, 0, 1000, 200});
  ASSERT_TRUE(service.created);
  ASSERT_EQ(run_start({L"start", name}).exit_code, 0u);
  ASSERT_TRUE(wait_until(20000, [&] { return service.read_state() == SERVICE_RUNNING; }));
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service opened(OpenServiceW(manager.get(), name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
  SERVICE_STATUS status = {};
  ASSERT_TRUE(ControlService(opened.get(), SERVICE_CONTROL_STOP, &status));
  ULONGLONG begun = GetTickCount64();
  EXPECT_EQ(poll_control_result(SERVICE_CONTROL_STOP, opened.get(), &status, status.dwCurrentState, 3500),
            CONTROL_STILL_PENDING);
  EXPECT_GE(GetTickCount64() - begun, 3500u);
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
  EXPECT_GT(status.dwCheckPoint, 0u);
}

TEST(kovi_control, restart_stops_and_starts_again) {
  const std::wstring name = unique_name(L"kovihost");
  host_service service(name, name);
  ASSERT_TRUE(service.created);
  ASSERT_EQ(run_start({L"start", name}).exit_code, 0u);
  run_result restart = run_kovi({L"restart", name});
  EXPECT_EQ(restart.out.substr(0, success_line(name, L"STOP").size()), success_line(name, L"STOP"));
  std::wstring started = restart.out.substr(std::min(restart.out.size(), success_line(name, L"STOP").size()));
  if (database_locked(restart)) {
    // The stop went through; only the start met Wine's start lock (see run_start).
    restart = run_start({L"start", name});
    started = restart.out;
  }
  EXPECT_EQ(restart.exit_code, 0u) << utf8(restart.err);
  EXPECT_EQ(started, success_line(name, L"START"));
  EXPECT_EQ(service.starts().size(), 2u);
}

TEST(kovi_control, rotate_of_a_service_that_refuses_user_controls_fails) {
  const std::wstring name = unique_name(L"kovihost");
  host_service service(name, name, {}, true);
  ASSERT_TRUE(service.created);
  ASSERT_EQ(run_start({L"start", name}).exit_code, 0u);
  run_result rotate = run_kovi({L"rotate", name});
  if (under_wine() && rotate.exit_code == 0)
    GTEST_SKIP() << "Wine does not pass a user control's refusal back to ControlService";
  EXPECT_EQ(rotate.exit_code, 1u);
  EXPECT_EQ(rotate.err, joined({name, L"ROTATE", system_text(ERROR_CALL_NOT_IMPLEMENTED)}));
}

// The main use from end to end: install an application as a service, control it, remove it.
TEST(kovi_control, install_start_status_rotate_stop_and_remove_a_supervised_application) {
  removed_at_end service(unique_name(L"kovie2e"));
  const std::wstring started = scratch_directory(L"kovie2e") + L"\\started.txt";
  run_result install = run_kovi({L"install", service.name, testapp_exe(), L"--touch", started, L"--wait"});
  ASSERT_EQ(install.exit_code, 0u) << utf8(install.err);
  // The service reports running only after AppThrottle (1500 ms by default) of the application's
  // life; with the launch on a busy test machine that can outlast the 2750 ms the command polls.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (service_key_path(service.name) + L"\\Parameters").c_str(), 0,
                          KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  DWORD no_wait = 0, online = 1;
  RegSetValueExW(key, L"AppThrottle", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&no_wait), sizeof no_wait);
  // A rotate copies the output file only with online rotation.
  RegSetValueExW(key, L"AppRotateFiles", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&online), sizeof online);
  RegSetValueExW(key, L"AppRotateOnline", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&online), sizeof online);
  const std::wstring output = started.substr(0, started.find_last_of(L'\\')) + L"\\out.log";
  RegSetValueExW(key, L"AppStdout", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(output.c_str()),
                 static_cast<DWORD>((output.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);

  run_result start = run_start({L"start", service.name});
  // A launch slower than the command's polling (a busy test machine) is reported as such; the
  // service still comes up.
  if (start.exit_code == 1 &&
      start.err == expected_message(MSG_UNEXPECTED_STATUS, service.name.c_str(), L"SERVICE_START_PENDING", L"START")) {
    ASSERT_TRUE(wait_until(20000, [&] { return current_state(service.name) == SERVICE_RUNNING; }));
  } else {
    EXPECT_EQ(start.exit_code, 0u) << utf8(start.err);
    EXPECT_EQ(start.out, success_line(service.name, L"START"));
  }
  EXPECT_TRUE(wait_until(10000, [&] { return read_file_bytes(started).rfind("started ", 0) == 0; }));
  EXPECT_EQ(run_kovi({L"status", service.name}).out, L"SERVICE_RUNNING\r\n");
  EXPECT_EQ(run_kovi({L"rotate", service.name}).out, success_line(service.name, L"ROTATE"));

  run_result stop = run_kovi({L"stop", service.name});
  EXPECT_EQ(stop.exit_code, 0u) << utf8(stop.err);
  EXPECT_EQ(stop.out, success_line(service.name, L"STOP"));
  EXPECT_EQ(run_kovi({L"status", service.name}).out, L"SERVICE_STOPPED\r\n");

  run_result remove = run_kovi({L"remove", service.name, L"confirm"});
  EXPECT_EQ(remove.exit_code, 0u) << utf8(remove.err);
  EXPECT_TRUE(service_gone(service.name));
  const std::wstring folder = started.substr(0, started.find_last_of(L'\\'));
  for (const output_file &file : files_in(folder)) DeleteFileW((folder + L"\\" + file.name).c_str());
  RemoveDirectoryW(folder.c_str());
}
