// Supervision beyond the exit: health checks against real local servers, hang detection by the
// output, readiness and scheduled restarts.
#include <gtest/gtest.h>

#include "config.h"
#include "catalogue.h"
#include "harness/application.h"
#include "harness/console.h"

namespace {

// A loopback port for this test process and row: tests run in parallel processes.
DWORD test_port(DWORD row) { return 20000 + (GetCurrentProcessId() * 7 + row * 101) % 30000; }

std::wstring reason(DWORD id, const std::wstring &first = L"") {
  DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(first.c_str()), reinterpret_cast<DWORD_PTR>(L"")};
  wchar_t buffer[1024] = {};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, id, 0, buffer,
                                static_cast<DWORD>(std::size(buffer)), reinterpret_cast<va_list *>(inserts));
  std::wstring text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return text;
}

void set_mode(const std::wstring &file, const std::string &mode) { write_file_bytes(file, mode); }

// A service whose application serves on a loopback port (or not), checked every 200 ms once it
// has had the time to come up (a process starts slowly under a loaded Wine). The checks keep their
// deadline exactly: a loaded machine gets a timeout well above the server's own answer time.
struct checked_app : app_service {
  std::wstring mode_file = file(L"mode.txt");
  bool configure_checked(const std::wstring &options, const std::wstring &check, DWORD timeout = 2000) {
    return configure(options) && service.set_string(L"AppHealthCheck", check, REG_EXPAND_SZ) &&
        service.set_number(L"AppHealthInterval", 200) && service.set_number(L"AppHealthTimeout", timeout) &&
        service.set_number(L"AppHealthRetries", 3) && service.set_number(L"AppHealthStartPeriod", 3000);
  }
  size_t served(const std::string &mode) const { return count_lines_with("served", " mode=" + mode); }
  size_t count_lines_with(const std::string &prefix, const std::string &part) const {
    size_t n = 0;
    for (const std::string &line : event_lines())
      if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace

// Each kind of check restarts the application after exactly AppHealthRetries failures in a row,
// with the reason in the event; a slow answer past the timeout is a failure.
TEST(health_check, each_kind_restarts_after_the_retries_and_names_the_reason) {
  struct row {
    const wchar_t *what;
    bool http;  // the server's kind
    bool command;  // the check is a command instead of the server's address
    std::string failing_mode;
    DWORD reason_id;
    bool counted;  // each failed check is one connection the server logs at once
  };
  const row rows[] = {
      {L"HTTP 500", true, false, "500", EVT_CHECK_HTTP_STATUS, true},
      {L"HTTP answering after the timeout", true, false, "slow 5000", EVT_CHECK_TIMED_OUT, false},
      {L"TCP refused", false, false, "refuse", EVT_CHECK_NO_CONNECTION, false},
      {L"a command that fails", false, true, "", EVT_CHECK_COMMAND_EXIT, false},
  };
  for (DWORD i = 0; i < std::size(rows); ++i) {
    const row &r = rows[i];
    SCOPED_TRACE(utf8(r.what));
    checked_app app;
    DWORD port = test_port(i);
    std::wstring server = (r.http ? L"--serve-http " : L"--serve-tcp ") + number(port) + L" " + app.mode_file;
    std::wstring failing = app.file(L"failing");
    std::wstring check = r.command ? quote_argument(testapp_exe()) + L" --exit-if-exists " + failing + L" 9"
        : r.http                   ? L"http://127.0.0.1:" + number(port) + L"/health"
                                   : L"tcp://127.0.0.1:" + number(port);
    ASSERT_TRUE(app.configure_checked(server + L" --wait", check));
    ULONGLONG begun = GetTickCount64();
    ASSERT_TRUE(app.start_and_wait_running());
    // Healthy for a while, past the start period: checks pass and nothing restarts.
    if (r.http) {
      ASSERT_TRUE(wait_until(10000, [&] { return app.served("ok") >= 5; }))
          << describe(events_since(app.mark, app.pid));
    }
    ASSERT_TRUE(wait_until(10000, [&] { return GetTickCount64() - begun >= 3500; }));
    EXPECT_EQ(app.events(EVT_HEALTH_RESTART).size(), 0u);
    if (r.command)
      write_file_bytes(failing, "x");
    else
      set_mode(app.mode_file, r.failing_mode);
    logged_event event;
    ASSERT_TRUE(app.wait_event(EVT_HEALTH_RESTART, &event, 1, 15000)) << describe(events_since(app.mark, app.pid));
    std::wstring expected_reason = r.reason_id == EVT_CHECK_HTTP_STATUS ? reason(r.reason_id, L"500")
        : r.reason_id == EVT_CHECK_TIMED_OUT                            ? reason(r.reason_id, L"2000")
        : r.reason_id == EVT_CHECK_COMMAND_EXIT                         ? reason(r.reason_id, L"9")
                                                                        : L"";
    ASSERT_EQ(event.inserts.size(), 5u);
    EXPECT_EQ(event.inserts[0], app.service.name);
    EXPECT_EQ(event.inserts[1], L"3");
    EXPECT_EQ(event.inserts[2], check);
    if (!expected_reason.empty()) {
      EXPECT_EQ(event.inserts[3], expected_reason);
    } else {
      // The error text of a refused connection is the system's own.
      std::wstring start = reason(r.reason_id, L"127.0.0.1:" + number(port));
      EXPECT_EQ(event.inserts[3].substr(0, start.size()), start) << utf8(event.inserts[3]);
    }
    EXPECT_EQ(event.inserts[4], testapp_exe());
    // Stopped with the stop methods and started again as after an exit with the action Restart.
    ASSERT_TRUE(app.wait_for_line("start", 2, 15000)) << describe(events_since(app.mark, app.pid));
    if (r.counted) { EXPECT_EQ(app.served(r.failing_mode), 3u) << describe(events_since(app.mark, app.pid)); }
    EXPECT_EQ(app.events(EVT_EXIT_ACTION_RESTART).size(), 0u);
    EXPECT_TRUE(app.service.wait_for_state(SERVICE_RUNNING, 10000));
  }
}

// A server that takes the connection and never answers, as a frozen or deadlocked one does, fails
// each check at the check's own deadline: the application is restarted after exactly
// AppHealthRetries checks, within AppHealthRetries x (AppHealthInterval + AppHealthTimeout).
TEST(health_check, a_server_that_never_answers_is_restarted_after_the_retries_in_their_time) {
  constexpr DWORD interval = 200, timeout = 1000, retries = 3;
  checked_app app;
  DWORD port = test_port(11);
  std::wstring check = L"http://127.0.0.1:" + number(port) + L"/health";
  ASSERT_TRUE(
      app.configure_checked(L"--serve-http " + number(port) + L" " + app.mode_file + L" --wait", check, timeout));
  ASSERT_TRUE(app.service.set_number(L"AppHealthStartPeriod", 0));
  ASSERT_TRUE(app.start_and_wait_running());
  ASSERT_TRUE(wait_until(10000, [&] { return app.served("ok") >= 3; })) << describe(events_since(app.mark, app.pid));
  ULONGLONG switched = GetTickCount64();
  set_mode(app.mode_file, "silent");
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_HEALTH_RESTART, &event, 1, 15000)) << describe(events_since(app.mark, app.pid));
  ULONGLONG took = GetTickCount64() - switched;
  ASSERT_EQ(event.inserts.size(), 5u);
  EXPECT_EQ(event.inserts[1], number(retries));
  EXPECT_EQ(event.inserts[3], reason(EVT_CHECK_TIMED_OUT, number(timeout)));
  // Each check waited its whole timeout, and none more than that.
  EXPECT_GE(took, retries * timeout);
  EXPECT_LE(took, retries * (interval + timeout)) << "ms from the first silent answer to the restart";
  ASSERT_TRUE(app.wait_for_line("start", 2, 15000)) << describe(events_since(app.mark, app.pid));
  std::string first_launch = " pid=" + std::to_string(app.pid_of_line("start", 1)) + " mode=silent";
  EXPECT_EQ(app.count_lines_with("served", first_launch), static_cast<size_t>(retries));
}

// A check that waits for its answer holds up nothing else: with a 60 s AppHealthTimeout against a
// server that never answers, AppRestartEvery still restarts on time and a silent application is
// still caught by AppOutputTimeout.
TEST(health_check, a_check_under_way_holds_up_neither_the_schedule_nor_hang_detection) {
  struct row {
    const wchar_t *what;
    const wchar_t *options;  // after the server
    const wchar_t *setting;
    DWORD value;
    DWORD event_id;
  };
  const row rows[] = {
      {L"AppRestartEvery 3", L"--wait", L"AppRestartEvery", 3, EVT_SCHEDULED_RESTART},
      {L"AppOutputTimeout 1000", L"--lines 1 16 --wait", L"AppOutputTimeout", 1000, EVT_HEALTH_RESTART},
  };
  for (DWORD i = 0; i < std::size(rows); ++i) {
    const row &r = rows[i];
    SCOPED_TRACE(utf8(r.what));
    checked_app app;
    DWORD port = test_port(12 + i);
    set_mode(app.mode_file, "silent");
    ASSERT_TRUE(app.configure_checked(L"--serve-http " + number(port) + L" " + app.mode_file + L" " + r.options,
                                      L"http://127.0.0.1:" + number(port) + L"/", 60000));
    ASSERT_TRUE(app.service.set_string(L"AppStdout", app.file(L"out.log"), REG_EXPAND_SZ));
    ASSERT_TRUE(app.service.set_number(L"AppHealthRetries", 2));
    ASSERT_TRUE(app.service.set_number(r.setting, r.value));
    ASSERT_TRUE(app.start_and_wait_running());
    ULONGLONG started = GetTickCount64();
    ASSERT_TRUE(wait_until(10000, [&] { return app.served("silent") >= 1; }));
    logged_event event;
    ASSERT_TRUE(app.wait_event(r.event_id, &event, 1, 15000)) << describe(events_since(app.mark, app.pid));
    ULONGLONG took = GetTickCount64() - started;
    if (r.event_id == EVT_SCHEDULED_RESTART) {
      EXPECT_LE(took, 5000u);
      // And again for the next launch, whose own check is as stuck.
      ASSERT_TRUE(app.wait_event(r.event_id, &event, 2, 15000)) << describe(events_since(app.mark, app.pid));
      ASSERT_TRUE(app.wait_for_line("start", 3, 15000));
    } else {
      ASSERT_EQ(event.inserts.size(), 5u);
      EXPECT_EQ(event.inserts[2], L"AppOutputTimeout");
      EXPECT_EQ(event.inserts[3], reason(EVT_CHECK_NO_OUTPUT, L"1000"));
      ASSERT_TRUE(app.wait_for_line("start", 2, 15000));
    }
  }
}

TEST(health_check, a_healthy_server_is_never_restarted_over_500_checks) {
  checked_app app;
  DWORD port = test_port(7);
  ASSERT_TRUE(app.configure_checked(L"--serve-http " + number(port) + L" " + app.mode_file + L" --wait",
                                    L"http://127.0.0.1:" + number(port) + L"/"));
  ASSERT_TRUE(app.service.set_number(L"AppHealthInterval", 25));
  ASSERT_TRUE(app.start_and_wait_running());
  ASSERT_TRUE(wait_until(120000, [&] { return app.served("ok") >= 500; })) << app.served("ok");
  EXPECT_EQ(app.events(EVT_HEALTH_RESTART).size(), 0u) << describe(app.events(EVT_HEALTH_RESTART));
  EXPECT_EQ(app.count_lines("start"), 1u);
}

// A stop while a check waits for a server that never answers is not held up by the check.
TEST(health_check, a_stop_during_a_slow_check_is_not_held_up) {
  // The same application stopped without checks, then while a check with a 60 s timeout waits for
  // a server that took the connection and never answers.
  ULONGLONG took[2] = {};
  for (int checked = 0; checked < 2; ++checked) {
    SCOPED_TRACE(checked ? "with a check under way" : "without checks");
    checked_app app;
    DWORD port = test_port(8 + static_cast<DWORD>(checked));
    set_mode(app.mode_file, "silent");
    ASSERT_TRUE(app.configure_checked(L"--serve-http " + number(port) + L" " + app.mode_file + L" --wait",
                                      checked ? L"http://127.0.0.1:" + number(port) + L"/" : L"", 60000))
        << app.service.create_error;
    ASSERT_TRUE(app.start_and_wait_running());
    if (checked) {
      ASSERT_TRUE(wait_until(10000, [&] { return app.served("silent") >= 1; }));
    } else {
      Sleep(1000);
    }
    ULONGLONG asked = GetTickCount64();
    ASSERT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 10000));
    took[checked] = GetTickCount64() - asked;
    EXPECT_TRUE(app.process_ended(5000, nullptr));
  }
  EXPECT_LT(took[1], took[0] + 800) << took[0] << " ms without checks";
}

// Hang detection: no output for AppOutputTimeout is a failed check; steady output is not.
TEST(health_check, an_application_that_stops_writing_is_restarted_and_one_that_writes_is_not) {
  struct row {
    const wchar_t *options;
    bool restarted;
  };
  const row rows[] = {{L"--lines 1 16 --wait", true}, {L"--write-every 100 --wait", false}};
  for (const row &r : rows) {
    SCOPED_TRACE(utf8(r.options));
    app_service app;
    ASSERT_TRUE(app.configure(r.options));
    ASSERT_TRUE(app.service.set_string(L"AppStdout", app.file(L"out.log"), REG_EXPAND_SZ));
    ASSERT_TRUE(app.service.set_number(L"AppOutputTimeout", 1000));
    ASSERT_TRUE(app.service.set_number(L"AppHealthInterval", 200));
    ASSERT_TRUE(app.service.set_number(L"AppHealthRetries", 2));
    ASSERT_TRUE(app.start_and_wait_running());
    logged_event event;
    bool restarted = app.wait_event(EVT_HEALTH_RESTART, &event, 1, r.restarted ? 10000 : 4000);
    EXPECT_EQ(restarted, r.restarted) << describe(events_since(app.mark, app.pid));
    if (restarted) {
      ASSERT_EQ(event.inserts.size(), 5u);
      EXPECT_EQ(event.inserts[2], L"AppOutputTimeout");
      EXPECT_EQ(event.inserts[3], reason(EVT_CHECK_NO_OUTPUT, L"1000"));
      EXPECT_TRUE(app.wait_for_line("start", 2, 10000));
    } else {
      EXPECT_EQ(app.count_lines("start"), 1u);
    }
  }
}

// With AppReadiness the start waits, start-pending, for the first healthy check.
TEST(health_readiness, the_service_reports_running_only_after_a_healthy_check) {
  checked_app app;
  DWORD port = test_port(9);
  set_mode(app.mode_file, "500");
  ASSERT_TRUE(app.configure_checked(L"--serve-http " + number(port) + L" " + app.mode_file + L" --wait",
                                    L"http://127.0.0.1:" + number(port) + L"/"));
  ASSERT_TRUE(app.service.set_number(L"AppReadiness", 1));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(wait_until(10000, [&] { return app.served("500") >= 5; }));
  SERVICE_STATUS_PROCESS pending = app.service.status();
  EXPECT_EQ(pending.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  Sleep(1200);
  SERVICE_STATUS_PROCESS later = app.service.status();
  EXPECT_EQ(later.dwCurrentState, static_cast<DWORD>(SERVICE_START_PENDING));
  EXPECT_GT(later.dwCheckPoint, pending.dwCheckPoint);
  set_mode(app.mode_file, "ok");
  EXPECT_TRUE(app.service.wait_for_state(SERVICE_RUNNING, 3000));
  EXPECT_EQ(app.events(EVT_HEALTH_RESTART).size(), 0u);
}

TEST(health_readiness, an_application_never_healthy_fails_the_start) {
  checked_app app;
  DWORD port = test_port(10);
  set_mode(app.mode_file, "500");
  ASSERT_TRUE(app.configure_checked(L"--serve-http " + number(port) + L" " + app.mode_file + L" --wait",
                                    L"http://127.0.0.1:" + number(port) + L"/"));
  ASSERT_TRUE(app.service.set_number(L"AppReadiness", 1));
  ASSERT_TRUE(app.service.set_number(L"AppHealthRetries", 1));
  ULONGLONG begun = GetTickCount64();
  run_result started = run_kovi({L"start", app.service.name});
  EXPECT_EQ(started.exit_code, 1u) << utf8(started.out) << utf8(started.err);
  EXPECT_EQ(started.err,
            expected_message(MSG_UNEXPECTED_STATUS, app.service.name.c_str(), L"SERVICE_STOPPED", L"START") +
                expected_message(MSG_START_STOPPED_NEVER_HEALTHY, app.service.name.c_str(), L"5"));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 10000));
  EXPECT_GE(GetTickCount64() - begun, 29000u);  // at least 30 s are given
  SERVICE_STATUS_PROCESS status = app.service.status();
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 5u);
  std::vector<logged_event> never = all_events(app.mark, EVT_NEVER_HEALTHY);
  ASSERT_EQ(never.size(), 1u) << describe(events_since(app.mark));
  expect_event(never[0], EVT_NEVER_HEALTHY,
               {app.service.name, testapp_exe(), L"30000", reason(EVT_CHECK_HTTP_STATUS, L"500")});
}

// A scheduled restart is logged as such, is not a failure and does not count toward the back-off.
TEST(health_schedule, restart_every_restarts_after_its_seconds_without_back_off) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--wait"));
  ASSERT_TRUE(app.service.set_number(L"AppRestartEvery", 2));
  // Every run is shorter than the throttle: only a restart that does not count goes at once.
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 5000));
  ASSERT_TRUE(app.start());
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_SCHEDULED_RESTART, &event, 2, 20000)) << describe(events_since(app.mark, app.pid));
  expect_event(event, EVT_SCHEDULED_RESTART, {app.service.name, testapp_exe(), L"AppRestartEvery", L"2"});
  ASSERT_TRUE(app.wait_for_line("start", 3, 10000));
  EXPECT_EQ(app.events(EVT_RESTART_THROTTLED).size(), 0u);
  EXPECT_EQ(app.events(EVT_HEALTH_RESTART).size(), 0u);
}

TEST(health_schedule, restart_at_restarts_at_the_time_of_day) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--wait"));
  SYSTEMTIME now;
  GetLocalTime(&now);
  // The next minute, or the one after when this one is nearly over.
  DWORD minutes = (now.wHour * 60u + now.wMinute + (now.wSecond > 50 ? 2u : 1u)) % (24 * 60);
  wchar_t at[8];
  swprintf(at, std::size(at), L"%02u:%02u", minutes / 60, minutes % 60);
  run_result set = run_kovi({L"set", app.service.name, L"AppRestartAt", at});
  ASSERT_EQ(set.exit_code, 0u) << utf8(set.err);
  ASSERT_TRUE(app.start_and_wait_running());
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_SCHEDULED_RESTART, &event, 1, 140000)) << describe(events_since(app.mark, app.pid));
  SYSTEMTIME fired;
  GetLocalTime(&fired);
  EXPECT_EQ(fired.wHour * 60u + fired.wMinute, minutes);
  expect_event(event, EVT_SCHEDULED_RESTART, {app.service.name, testapp_exe(), L"AppRestartAt", at});
  ASSERT_TRUE(app.wait_for_line("start", 2, 10000));
}
