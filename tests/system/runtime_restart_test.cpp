// What the service does when its application exits: throttled restarts, the continue control,
// the restart delay and the four exit actions.
#include <gtest/gtest.h>

#include "config.h"
#include "catalogue.h"
#include "harness/application.h"

TEST(service_restart, quick_exits_back_off_paused_and_continue_cuts_the_delay_short_and_resets_it) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--exit 7"));
  ASSERT_TRUE(app.start());
  const wchar_t *delays[] = {L"2000", L"4000", L"8000", L"16000"};
  for (size_t i = 0; i < std::size(delays); ++i) {
    const wchar_t *delay = delays[i];
    std::vector<logged_event> throttled;
    ASSERT_TRUE(wait_until(20000, [&] {
      throttled = app.events(EVT_RESTART_THROTTLED);
      return throttled.size() > i;
    })) << describe(events_since(app.mark));
    expect_event(throttled.back(), EVT_RESTART_THROTTLED, {app.service.name, L"1500", delay});
    EXPECT_TRUE(app.service.wait_for_state(SERVICE_PAUSED, 1000)) << delay;
  }
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_PROGRAM_EXITED, &event));
  expect_event(event, EVT_PROGRAM_EXITED, {testapp_exe(), app.service.name, L"7"});
  ASSERT_TRUE(app.wait_event(EVT_EXIT_ACTION_RESTART, &event));
  expect_event(event, EVT_EXIT_ACTION_RESTART, {app.service.name, L"7", L"Restart", testapp_exe()});

  // Continue during the 16000 ms delay: the application starts again before the delay is over
  // (the bound leaves room for a loaded machine), and the events say that continue cut it short.
  size_t starts = app.count_lines("start");
  event_mark before_continue = mark_events();
  ASSERT_TRUE(app.service.control(SERVICE_CONTROL_CONTINUE));
  ASSERT_TRUE(app.wait_for_line("start", starts + 1, 10000));
  ASSERT_TRUE(find_event(before_continue, EVT_RESUME_RESETS_THROTTLE, &event, app.pid));
  expect_event(event, EVT_RESUME_RESETS_THROTTLE, {app.service.name});
  ASSERT_TRUE(find_event(before_continue, EVT_CONTROL_HANDLED, &event, app.pid));
  expect_event(event, EVT_CONTROL_HANDLED, {app.service.name, L"CONTINUE"});

  // The back-off was reset: the next quick exit restarts without delay, the one after waits 2000.
  ASSERT_TRUE(wait_for_event(before_continue, EVT_RESTART_THROTTLED, 15000, &event, app.pid));
  expect_event(event, EVT_RESTART_THROTTLED, {app.service.name, L"1500", L"2000"});
  EXPECT_EQ(app.count_lines("start"), starts + 2);
}

TEST(service_restart, a_run_longer_than_the_throttle_restarts_at_once) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--sleep 800 --exit 5"));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 300));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_for_line("start", 3, 20000)) << describe(events_since(app.mark, app.pid));
  EXPECT_EQ(app.events(EVT_RESTART_THROTTLED).size(), 0u) << describe(events_since(app.mark));
  EXPECT_EQ(app.events(EVT_RESTART_DELAYED).size(), 0u);
}

TEST(service_restart, app_restart_delay_delays_every_restart_also_after_long_runs) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--sleep 800 --exit 5"));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 300));
  ASSERT_TRUE(app.service.set_number(L"AppRestartDelay", 3000));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_for_line("start", 1, 10000));
  ULONGLONG first = GetTickCount64();
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_RESTART_DELAYED, &event, 1, 10000)) << describe(events_since(app.mark));
  expect_event(event, EVT_RESTART_DELAYED, {app.service.name, L"3000"});
  EXPECT_TRUE(app.service.wait_for_state(SERVICE_PAUSED, 1000));
  ASSERT_TRUE(app.wait_for_line("start", 2, 10000));
  EXPECT_GE(GetTickCount64() - first, 3700u);
}

namespace {

struct exit_case {
  const wchar_t *options;
  const wchar_t *code;  // the AppExit value name, empty for the default action
  const wchar_t *action;  // as stored, in any letter case
  const wchar_t *reported;  // the exit code kovi reports
};

}  // namespace

// "Exit" stops the service with the application's exit code, also for a code of 259 (which
// counts as 0 for the look-up); the look-up ignores letter case.
TEST(service_exit_action, exit_stops_the_service_with_the_applications_exit_code) {
  const exit_case cases[] = {
      {L"--exit 7", L"7", L"exit", L"7"},
      {L"--exit 259", L"0", L"EXIT", L"0"},
  };
  for (const exit_case &c : cases) {
    SCOPED_TRACE(utf8(c.options));
    app_service app;
    ASSERT_TRUE(app.configure(c.options));
    ASSERT_TRUE(app.service.set_exit_action(c.code, c.action));
    ASSERT_TRUE(app.start());
    ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 20000)) << describe(events_since(app.mark));
    SERVICE_STATUS_PROCESS status = app.service.status();
    DWORD code = static_cast<DWORD>(std::wcstoul(c.reported, nullptr, 10));
    EXPECT_EQ(status.dwWin32ExitCode, code ? static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR) : 0u);
    EXPECT_EQ(status.dwServiceSpecificExitCode, code);
    logged_event event;
    ASSERT_TRUE(app.wait_event(EVT_PROGRAM_EXITED, &event));
    expect_event(event, EVT_PROGRAM_EXITED, {testapp_exe(), app.service.name, c.options + 7});
    ASSERT_TRUE(app.wait_event(EVT_EXIT_ACTION_EXIT, &event));
    expect_event(event, EVT_EXIT_ACTION_EXIT, {app.service.name, c.reported, L"Exit"});
    EXPECT_EQ(app.count_lines("start"), 1u) << describe(events_since(app.mark, app.pid));
  }
}

TEST(service_exit_action, ignore_leaves_the_service_running_without_the_application) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--exit 8"));
  ASSERT_TRUE(app.service.set_exit_action(L"8", L"IGNORE"));
  ASSERT_TRUE(app.start());
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_EXIT_ACTION_IGNORE, &event)) << describe(events_since(app.mark));
  expect_event(event, EVT_EXIT_ACTION_IGNORE, {app.service.name, L"8", L"Ignore", testapp_exe()});
  EXPECT_FALSE(app.wait_for_line("start", 2, 2500));
  EXPECT_EQ(app.service.status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  event_mark before_stop = mark_events();
  ASSERT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 10000));
  ASSERT_TRUE(find_event(before_stop, EVT_STOP_NOT_RUNNING, &event, app.pid));
  expect_event(event, EVT_STOP_NOT_RUNNING, {app.service.name, testapp_exe()});
  EXPECT_EQ(app.service.status().dwWin32ExitCode, 0u);
}

TEST(service_exit_action, suicide_ends_the_service_process_with_the_exit_code_and_no_stopped_report) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--sleep 500 --exit 9"));
  ASSERT_TRUE(app.service.set_exit_action(L"9", L"sUiCiDe"));
  ASSERT_TRUE(app.start());
  DWORD process_code = 0;
  ASSERT_TRUE(app.process_ended(20000, &process_code));
  EXPECT_EQ(process_code, 9u);
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_EXIT_ACTION_SUICIDE, &event)) << describe(events_since(app.mark));
  expect_event(event, EVT_EXIT_ACTION_SUICIDE, {app.service.name, L"9", L"Suicide"});
  EXPECT_EQ(app.events(EVT_CLEAN_EXIT_STOPS_GRACEFULLY).size(), 0u);
  // Without a stopped report the service manager sees the service die while it runs: it marks it
  // stopped by itself, with no service-specific exit code, and applies its recovery actions.
  const bool stopped = app.service.wait_for_state(SERVICE_STOPPED, 3000);
  const SERVICE_STATUS_PROCESS status = app.service.status();
  if (under_wine() && !stopped && status.dwCurrentState == SERVICE_RUNNING)
    GTEST_SKIP() << "Wine keeps a service whose process ended without a stopped report in its last state";
  EXPECT_TRUE(stopped) << "state " << status.dwCurrentState;
  EXPECT_NE(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
}

TEST(service_exit_action, a_default_suicide_for_exit_code_0_stops_gracefully) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--sleep 500 --exit 0"));
  ASSERT_TRUE(app.service.set_exit_action(L"", L"Suicide"));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 20000)) << describe(events_since(app.mark));
  SERVICE_STATUS_PROCESS status = app.service.status();
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0u);
  DWORD process_code = 99;
  ASSERT_TRUE(app.process_ended(10000, &process_code));
  EXPECT_EQ(process_code, 0u);
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_CLEAN_EXIT_STOPS_GRACEFULLY, &event));
  expect_event(event, EVT_CLEAN_EXIT_STOPS_GRACEFULLY,
               {app.service.name, testapp_exe(), L"Suicide", L"Suicide", L"Suicide", L"Exit"});
}
