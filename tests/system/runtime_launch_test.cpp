// Launching the application as a service: command line, directory, environment, priority,
// affinity, the start-pending hold and the running report.
#include <gtest/gtest.h>

#include <algorithm>

#include "config.h"
#include "catalogue.h"
#include "harness/application.h"

TEST(service_launch, starts_the_application_as_configured_and_reports_running_after_the_throttle) {
  app_service app;
  std::wstring report = app.file(L"report.txt");
  ASSERT_TRUE(app.configure(L"--report " + quote_argument(report) + L" --wait -- \"two words\""));
  ASSERT_TRUE(app.service.set_multi_string(L"AppEnvironmentExtra", {L"KOVI_EXTRA=1", L"KOVI_JOINED=%KOVI_EXTRA%2"}));
  ASSERT_TRUE(app.service.set_string(L"AppAffinity", L"0"));
  ASSERT_TRUE(app.service.set_number(L"AppPriority", BELOW_NORMAL_PRIORITY_CLASS));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 3000));

  ULONGLONG started = GetTickCount64();
  ASSERT_TRUE(app.start());
  // The first report, before the parameters are even loaded.
  SERVICE_STATUS_PROCESS first = app.service.status();
  EXPECT_EQ(first.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_EQ(first.dwWaitHint, 2000u);
  EXPECT_EQ(first.dwControlsAccepted,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_RUNNING, 20000));
  // Held in start-pending for AppThrottle (the tick count is coarse: allow a little).
  EXPECT_GE(GetTickCount64() - started, 2900u);

  app_report facts;
  ASSERT_TRUE(read_report(report, &facts));
  EXPECT_EQ(facts.value("cmdline"),
            utf8(L"\"" + testapp_exe() + L"\" --event-file " + quote_argument(app.event_file) + L" --report " +
                 quote_argument(report) + L" --wait -- \"two words\""));
  EXPECT_EQ(facts.value("arg[7]"), "two words");
  EXPECT_EQ(facts.value("cwd"), utf8(app.directory));
  EXPECT_EQ(facts.value("affinity_process"), "0x1");
  std::vector<std::string> environment = facts.values("env");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "KOVI_EXTRA=1"), environment.end());
  EXPECT_NE(std::find(environment.begin(), environment.end(), "KOVI_JOINED=12"), environment.end());
  // Wine ignores the priority-class flags of CreateProcess and starts every child at normal
  // priority (the flags kovi passes are checked by the unit test of launch_creation_flags).
  const bool wine_ignores_priority = under_wine() && facts.value("priority_class") == "0x20";
  if (!wine_ignores_priority) { EXPECT_EQ(facts.value("priority_class"), "0x4000"); }

  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_STARTED, &event)) << describe(events_since(app.mark));
  std::wstring parameters = L"--event-file " + quote_argument(app.event_file) + L" --report " + quote_argument(report) +
      L" --wait -- \"two words\"";
  expect_event(event, EVT_STARTED, {testapp_exe(), parameters, app.service.name, app.directory});
  ASSERT_TRUE(app.wait_event(EVT_CONTROL_HANDLED, &event));
  expect_event(event, EVT_CONTROL_HANDLED, {app.service.name, L"START"});
  if (wine_ignores_priority) GTEST_SKIP() << "Wine starts the application at normal priority, whatever it is asked";
}

TEST(service_launch, an_environment_block_replaces_the_inherited_environment) {
  app_service app;
  std::wstring report = app.file(L"report.txt");
  ASSERT_TRUE(app.configure(L"--report " + quote_argument(report) + L" --wait"));
  ASSERT_TRUE(app.service.set_multi_string(L"AppEnvironment", {L"KOVI_ONLY=1", L"KOVI_PATH=%PATH%;C:\\bin"}));
  ASSERT_TRUE(app.start_and_wait_running());
  app_report facts;
  ASSERT_TRUE(read_report(report, &facts));
  std::vector<std::string> environment = facts.values("env");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "KOVI_ONLY=1"), environment.end());
  // PATH is gone when the entry is applied, so its reference stays as written.
  EXPECT_NE(std::find(environment.begin(), environment.end(), "KOVI_PATH=%PATH%;C:\\bin"), environment.end());
  for (const std::string &entry : environment) EXPECT_NE(entry.rfind("PATH=", 0), 0u) << entry;
}

// The file's variables reach the application and win over both blocks; %VAR% is expanded; a bad
// line is left out with a warning that names the file and the line.
TEST(service_launch, an_environment_file_gives_its_variables_and_names_a_bad_line) {
  app_service app;
  std::wstring report = app.file(L"report.txt");
  std::wstring secrets = app.file(L"secrets.env");
  write_file_bytes(secrets,
                   "\xEF\xBB\xBF# the service's secrets\r\nKOVI_TOKEN=s3cret\r\nKOVI_WON=file\r\nnot a variable\r\n"
                   "KOVI_JOINED=%KOVI_TOKEN%-x\r\n");
  ASSERT_TRUE(app.configure(L"--report " + quote_argument(report) + L" --wait"));
  ASSERT_TRUE(app.service.set_multi_string(L"AppEnvironmentExtra", {L"KOVI_WON=extra"}));
  ASSERT_TRUE(app.service.set_string(L"AppEnvironmentFile", secrets, REG_EXPAND_SZ));
  ASSERT_TRUE(app.start_and_wait_running()) << describe(events_since(app.mark));
  app_report facts;
  ASSERT_TRUE(read_report(report, &facts));
  std::vector<std::string> environment = facts.values("env");
  for (const char *entry : {"KOVI_TOKEN=s3cret", "KOVI_WON=file", "KOVI_JOINED=s3cret-x"})
    EXPECT_NE(std::find(environment.begin(), environment.end(), entry), environment.end()) << entry;
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_ENVIRONMENT_FILE_BAD_LINE, &event));
  expect_event(event, EVT_ENVIRONMENT_FILE_BAD_LINE, {app.service.name, secrets, L"4"}, EVENTLOG_WARNING_TYPE);
}

// A file that is not there fails the launch with the reason: the service stops with exit code 2
// rather than run without the file's variables.
TEST(service_launch, an_environment_file_that_is_missing_fails_the_launch) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--wait"));
  std::wstring missing = app.file(L"missing.env");
  ASSERT_TRUE(app.service.set_string(L"AppEnvironmentFile", missing, REG_EXPAND_SZ));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 20000)) << describe(events_since(app.mark));
  SERVICE_STATUS_PROCESS status = app.service.status();
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 2u);
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_ENVIRONMENT_FILE_UNREADABLE, &event)) << describe(events_since(app.mark, app.pid));
  expect_event(event, EVT_ENVIRONMENT_FILE_UNREADABLE, {app.service.name, missing, error_text(ERROR_FILE_NOT_FOUND)});
  EXPECT_EQ(app.count_lines("start"), 0u);
}

// The service control manager waits for the running report, so a long AppThrottle is cut to
// 20000 ms for it (and said so); the back-off still counts the whole AppThrottle.
TEST(service_launch, a_throttle_over_20_seconds_reports_running_after_20_seconds) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--wait"));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 30000));
  ASSERT_TRUE(app.start());
  // StartService returns at the first (start-pending) report, before the start wait begins.
  ULONGLONG started = GetTickCount64();
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_START_WAIT_CAPPED, &event, 1, 10000)) << describe(events_since(app.mark));
  // An information identifier reported with the warning type.
  expect_event(event, EVT_START_WAIT_CAPPED, {app.service.name, L"30000", L"KOVI", L"20000"}, EVENTLOG_WARNING_TYPE);
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_RUNNING, 30000));
  ULONGLONG took = GetTickCount64() - started;
  EXPECT_GE(took, 19000u);
  EXPECT_LT(took, 29000u);  // well before the whole AppThrottle, even on a loaded machine
}

TEST(service_launch, failures_stop_the_service_with_their_exit_codes) {
  struct row {
    const wchar_t *what;
    DWORD code;
    DWORD event;
  };
  const row rows[] = {
      {L"no Application value", 2, EVT_GET_PARAMETERS_FAILED},
      {L"a program that does not exist", 3, EVT_CREATE_PROCESS_FAILED},
      {L"an output folder that does not exist", 4, EVT_IO_SETUP_FAILED},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(utf8(r.what));
    app_service app;
    std::wstring missing = app.file(L"no-such-program.exe");
    if (r.code == 2) {
      ASSERT_TRUE(app.service.set_string(L"AppParameters", L""));
    } else if (r.code == 4) {
      ASSERT_TRUE(app.configure(L"--wait"));
      ASSERT_TRUE(app.service.set_string(L"AppStdout", app.file(L"missing") + L"\\out.log", REG_EXPAND_SZ));
    } else {
      ASSERT_TRUE(app.service.set_application(missing, L"", app.directory));
    }
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 20000)) << describe(events_since(app.mark));
    SERVICE_STATUS_PROCESS status = app.service.status();
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, r.code);
    logged_event event;
    ASSERT_TRUE(app.wait_event(r.event, &event)) << describe(events_since(app.mark, app.pid));
    if (r.code != 3) {
      expect_event(event, r.event, {app.service.name});
    } else {
      expect_event(event, r.event, {app.service.name, missing, error_text(ERROR_FILE_NOT_FOUND)});
    }
    ASSERT_TRUE(app.wait_event(EVT_START_FAILED, &event));
    std::wstring application = r.code == 2 ? L"" : r.code == 3 ? missing : testapp_exe();
    expect_event(event, EVT_START_FAILED, {application, app.service.name, number(r.code)});
    // The first launch of a start is not tried again.
    EXPECT_EQ(app.events(EVT_RESTART_FAILED).size(), 0u);
  }
}
