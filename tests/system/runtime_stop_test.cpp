// Stopping the service: the escalation from Control-C through window and thread messages to
// termination, the stop-pending reports of long waits, the process tree and stops that race
// with a launch.
#include <gtest/gtest.h>

#include "config.h"
#include "catalogue.h"
#include "runtime_internal.h"
#include "harness/application.h"
#include "owned.h"

#include <set>
#include <string>
#include <vector>

namespace {

// Stops the service and waits for its stopped report. Which stop method ended the application
// shows in its own lines ("ctrl-c", "wm-close") and in kovi's events, not in the time it took.
void stop_service(app_service &app, DWORD timeout_ms = 30000) {
  EXPECT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  EXPECT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, timeout_ms)) << describe(events_since(app.mark));
}

// The same, returning how long it took: a lower bound shows that a stop method's wait was waited.
ULONGLONG stop_and_time(app_service &app, DWORD timeout_ms = 30000) {
  ULONGLONG begun = GetTickCount64();
  stop_service(app, timeout_ms);
  return GetTickCount64() - begun;
}

// One stop-pending report as a client sees it, and when it saw it first.
struct pending_report {
  ULONGLONG seen_at;
  DWORD check_point, wait_hint;
};

// Sends the stop and follows the service's status until it is stopped, as a client that heeds the
// wait hint does. The last entry is the stopped report (check point and hint 0).
std::vector<pending_report> follow_stop(app_service &app, DWORD timeout_ms) {
  std::vector<pending_report> reports;
  EXPECT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  bool stopped = wait_until(timeout_ms, [&] {
    SERVICE_STATUS_PROCESS status = app.service.status();
    if (status.dwCurrentState == SERVICE_STOPPED) {
      reports.push_back({GetTickCount64(), 0, 0});
      return true;
    }
    if (status.dwCurrentState == SERVICE_STOP_PENDING &&
        (reports.empty() || reports.back().check_point != status.dwCheckPoint ||
         reports.back().wait_hint != status.dwWaitHint))
      reports.push_back({GetTickCount64(), status.dwCheckPoint, status.dwWaitHint});
    return false;
  });
  EXPECT_TRUE(stopped) << describe(events_since(app.mark));
  return reports;
}

// How many of the application's lines are exactly "<name> pid=P" (a prefix would also count the
// lines of pid P0, P1, ...).
size_t count_lines_of(const app_service &app, const std::string &name, DWORD pid) {
  std::string wanted = name + " pid=" + std::to_string(pid);
  size_t count = 0;
  for (const std::string &line : app.event_lines())
    if (line == wanted) ++count;
  return count;
}

}  // namespace

TEST(service_stop, a_control_c_aware_application_ends_by_control_c) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--ctrl-c exit:11 --wait"));
  ASSERT_TRUE(app.service.set_number(L"AppStopMethodSkip", 0));
  ASSERT_TRUE(app.start_and_wait_running());
  DWORD application = app.pid_of_line("start");
  stop_service(app);
  EXPECT_TRUE(app.wait_for_line("exit pid=" + std::to_string(application) + " code=11", 1, 5000));
  EXPECT_EQ(app.count_lines("ctrl-c"), 1u);
  EXPECT_EQ(app.count_lines("wm-close"), 0u);
  SERVICE_STATUS_PROCESS status = app.service.status();
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_CONTROL_HANDLED, &event, 2));
  expect_event(event, EVT_CONTROL_HANDLED, {app.service.name, L"STOP"});
  ASSERT_TRUE(app.wait_event(EVT_KILLING_PROCESS, &event));
  expect_event(event, EVT_KILLING_PROCESS, {app.service.name, testapp_exe()});
  EXPECT_EQ(app.events(EVT_PROGRAM_EXITED).size(), 0u);
}

TEST(service_stop, an_application_that_ignores_control_c_ends_by_wm_close_after_the_console_wait) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--ctrl-c ignore --window close:wparam --wait"));
  ASSERT_TRUE(app.service.set_number(L"AppStopMethodConsole", 1000));
  ASSERT_TRUE(app.start_and_wait_running());
  DWORD application = app.pid_of_line("start");
  ULONGLONG took = stop_and_time(app);
  EXPECT_GE(took, 950u);
  EXPECT_TRUE(app.wait_for_line("exit pid=" + std::to_string(application) + " code=0", 1, 5000));
  std::vector<std::string> lines = app.event_lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("ctrl-c", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "wm-close pid=" + std::to_string(application) + " wparam=0");
  EXPECT_EQ(app.count_lines("wm-quit"), 0u);
}

TEST(service_stop, an_application_that_ignores_everything_is_terminated) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--ctrl-c ignore --window ignore-close --thread-queue ignore-quit --wait"));
  for (const wchar_t *wait : {L"AppStopMethodConsole", L"AppStopMethodWindow", L"AppStopMethodThreads"})
    ASSERT_TRUE(app.service.set_number(wait, 500));
  ASSERT_TRUE(app.start_and_wait_running());
  DWORD application = app.pid_of_line("start");
  EXPECT_GE(stop_and_time(app), 1400u);
  EXPECT_TRUE(wait_process_end(application, 5000));
  std::string pid = std::to_string(application);
  EXPECT_EQ(app.count_lines("ctrl-c"), 1u);
  EXPECT_EQ(app.count_lines("wm-close pid=" + pid + " wparam=0"), 1u);
  EXPECT_EQ(app.count_lines("wm-endsession pid=" + pid + " wparam=1 lparam=0xc0000001"), 1u);
  EXPECT_EQ(app.count_lines("wm-quit pid=" + pid), 1u);
  EXPECT_EQ(app.count_lines("exit"), 0u);
}

TEST(service_stop, without_termination_a_surviving_application_is_left_running_and_the_service_stops) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--ctrl-c ignore --wait"));
  ASSERT_TRUE(app.service.set_number(L"AppStopMethodSkip", STOP_BY_TERMINATE));
  ASSERT_TRUE(app.service.set_number(L"AppStopMethodConsole", 300));
  ASSERT_TRUE(app.start_and_wait_running());
  DWORD application = app.pid_of_line("start");
  stop_service(app);
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_PROCESS_LEFT_RUNNING, &event));
  expect_event(event, EVT_PROCESS_LEFT_RUNNING, {app.service.name, number(application), L"KOVI", L"AppStopMethodSkip"});
  EXPECT_TRUE(process_alive(application));
  end_process(application);
}

// A wait longer than one chunk: stop-pending reports with rising check points and growing wait
// hints, and a progress entry after each full chunk.
TEST(service_stop, a_long_console_wait_reports_progress) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--ctrl-c ignore --wait"));
  ASSERT_TRUE(app.service.set_number(L"AppStopMethodConsole", 21000));
  ASSERT_TRUE(app.start_and_wait_running());
  ASSERT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  std::vector<std::pair<DWORD, DWORD>> seen;  // check point, wait hint
  wait_until(40000, [&] {
    SERVICE_STATUS_PROCESS status = app.service.status();
    if (status.dwCurrentState == SERVICE_STOPPED) return true;
    if (status.dwCurrentState == SERVICE_STOP_PENDING &&
        (seen.empty() || seen.back() != std::make_pair(status.dwCheckPoint, status.dwWaitHint)))
      seen.emplace_back(status.dwCheckPoint, status.dwWaitHint);
    return false;
  });
  ASSERT_EQ(app.service.status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // Check point 0 with the first hint may be seen before the console wait begins.
  std::vector<std::pair<DWORD, DWORD>> chunks;
  for (const auto &report : seen)
    if (report.first > 0) chunks.push_back(report);
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], std::make_pair(1ul, 22000ul));
  EXPECT_EQ(chunks[1], std::make_pair(2ul, 23000ul));
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_STOP_WAIT_PROGRESS, &event));
  expect_event(event, EVT_STOP_WAIT_PROGRESS, {L"kill_console()", app.service.name, L"20000", L"1000", L"21000"});
  EXPECT_EQ(app.events(EVT_STOP_WAIT_PROGRESS).size(), 1u);
}

// After the application exits, its child and grandchild are stopped too.
TEST(service_stop, the_process_tree_is_killed_when_the_application_exits) {
  app_service app;
  std::wstring events = quote_argument(app.event_file);
  // Quoting one level down for the child, two for the grandchild.
  // Both ignore Control-C, so that each of them is still there when the walk comes to it.
  std::wstring grandchild = L"--event-file " + events + L" --ctrl-c ignore --wait";
  std::wstring child =
      L"--event-file " + events + L" --ctrl-c ignore --spawn " + quote_argument(grandchild) + L" --wait";
  // Time enough, also on a loaded machine, for the grandchild to exist before the exit.
  ASSERT_TRUE(app.configure(L"--spawn " + quote_argument(child) + L" --sleep 5000 --exit 0"));
  ASSERT_TRUE(app.service.set_exit_action(L"", L"Ignore"));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_for_line("start", 3, 20000));
  DWORD application = app.pid_of_line("start", 1);
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_EXIT_ACTION_IGNORE, &event)) << describe(events_since(app.mark));
  std::vector<DWORD> descendants = {app.pid_of_line("start", 2), app.pid_of_line("start", 3)};
  for (DWORD pid : descendants) EXPECT_TRUE(wait_process_end(pid, 5000)) << pid;
  std::vector<logged_event> trees = app.events(EVT_KILLING_TREE);
  std::vector<logged_event> killed = app.events(EVT_KILLING_TREE_PROCESS);
  ASSERT_EQ(trees.size(), 3u) << describe(events_since(app.mark));
  ASSERT_EQ(killed.size(), 3u);
  std::vector<DWORD> order = {application, descendants[0], descendants[1]};
  for (size_t i = 0; i < order.size(); ++i) {
    expect_event(trees[i], EVT_KILLING_TREE, {app.service.name, number(order[i]), L"0"});
    expect_event(killed[i], EVT_KILLING_TREE_PROCESS, {number(order[i]), number(application), app.service.name});
  }
  // Stopping the tree is no stop of the service: it still runs, and stops when asked to.
  EXPECT_EQ(app.service.status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  stop_service(app, 5000);
}

// The Control-C of a tree kill does not leave later launches deaf to Control-C: the relaunched
// application still stops by it.
TEST(service_stop, after_a_tree_kill_the_next_launch_still_stops_by_control_c) {
  app_service app;
  std::wstring child = L"--event-file " + quote_argument(app.event_file) + L" --ctrl-c ignore --wait";
  ASSERT_TRUE(app.configure(L"--spawn " + quote_argument(child) + L" --sleep 2500 --exit 3"));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_for_line("start", 2, 20000));
  // Only the relaunch reads the new arguments.
  ASSERT_TRUE(app.service.set_string(L"AppParameters",
                                     L"--event-file " + quote_argument(app.event_file) + L" --ctrl-c exit:11 --wait",
                                     REG_EXPAND_SZ));
  ASSERT_TRUE(app.wait_for_line("start", 3, 20000));
  DWORD relaunched = app.pid_of_line("start", 3);
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_RUNNING, 10000));
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_KILLING_TREE_PROCESS, &event, 2));
  stop_service(app);
  EXPECT_TRUE(app.wait_for_line("exit pid=" + std::to_string(relaunched) + " code=11", 1, 5000));
}

TEST(service_stop, a_stop_during_a_restart_delay_reports_stopped_at_once) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--exit 5"));
  ASSERT_TRUE(app.start());
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_RESTART_THROTTLED, &event, 2));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_PAUSED, 2000));
  size_t starts = app.count_lines("start");
  stop_service(app, 3000);
  ASSERT_TRUE(app.wait_event(EVT_STOP_NOT_RUNNING, &event));
  expect_event(event, EVT_STOP_NOT_RUNNING, {app.service.name, testapp_exe()});
  DWORD code = 0;
  EXPECT_TRUE(app.process_ended(5000, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(app.count_lines("start"), starts);
}

// A stop that arrives while a relaunch holds the service in its start wait: the launch reports
// nothing more (no running report, no exit wait, no "started" entry), the application is stopped
// and the stopped report is the last.
TEST(service_stop, a_stop_during_the_start_wait_of_a_relaunch_wins) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--ctrl-c exit:11 --sleep 2000 --exit 5"));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 10000));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_for_line("start", 2, 30000));
  DWORD relaunched = app.pid_of_line("start", 2);
  ASSERT_EQ(app.service.status().dwCurrentState, static_cast<DWORD>(SERVICE_PAUSED));
  stop_service(app, 10000);
  EXPECT_TRUE(app.wait_for_line("exit pid=" + std::to_string(relaunched) + " code=11", 1, 5000));
  DWORD code = 99;
  EXPECT_TRUE(app.process_ended(5000, &code));
  EXPECT_EQ(code, 0u);
  SERVICE_STATUS_PROCESS status = app.service.status();
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(status.dwWin32ExitCode, 0u);
  // Only the first launch was started and watched.
  EXPECT_EQ(app.events(EVT_STARTED).size(), 1u) << describe(events_since(app.mark));
  EXPECT_EQ(app.events(EVT_PROGRAM_EXITED).size(), 1u);
  EXPECT_EQ(app.count_lines("start"), 2u);
}

// A stop that comes after the running report, while the start wait measures the rest of a long
// AppThrottle: the launch is over when the stop ends the application, and no "started" entry
// follows the stop.
TEST(service_stop, a_stop_during_the_rest_of_a_long_start_wait_logs_no_start) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--ctrl-c exit:11 --wait"));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 0xFFFFFFFF));
  ASSERT_TRUE(app.start());
  // Running after the 20 s cap; the start wait goes on for the rest of AppThrottle.
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_RUNNING, 40000)) << describe(events_since(app.mark));
  DWORD application = app.pid_of_line("start");
  stop_service(app);
  EXPECT_TRUE(app.wait_for_line("exit pid=" + std::to_string(application) + " code=11", 1, 5000));
  DWORD code = 99;
  EXPECT_TRUE(app.process_ended(10000, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(app.events(EVT_KILLING_PROCESS).size(), 1u);
  EXPECT_EQ(app.events(EVT_STARTED).size(), 0u) << describe(events_since(app.mark));
}

// A process whose parent has already exited is not found by the walk through live parents; it is
// in the application's job, and the stop ends it.
TEST(service_stop, a_descendant_whose_parent_has_exited_ends_with_the_stop) {
  app_service app;
  std::wstring events = quote_argument(app.event_file);
  std::wstring orphan = L"--event-file " + events + L" --ctrl-c ignore --wait";
  std::wstring helper = L"--event-file " + events + L" --spawn " + quote_argument(orphan) + L" --exit 0";
  ASSERT_TRUE(app.configure(L"--ctrl-c exit:11 --spawn " + quote_argument(helper) + L" --wait"));
  ASSERT_TRUE(app.start_and_wait_running());
  ASSERT_TRUE(app.wait_for_line("start", 3, 20000));
  DWORD helper_pid = app.pid_of_line("start", 2), orphan_pid = app.pid_of_line("start", 3);
  ASSERT_TRUE(app.wait_for_line("exit pid=" + std::to_string(helper_pid), 1, 10000));
  ASSERT_TRUE(process_alive(orphan_pid));
  stop_service(app);
  EXPECT_TRUE(wait_process_end(orphan_pid, 5000)) << describe(events_since(app.mark));
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_ENDING_JOB, &event)) << describe(events_since(app.mark));
  expect_event(event, EVT_ENDING_JOB, {app.service.name, number(orphan_pid)});
  end_process(orphan_pid);
}

// The same orphan holding the output pipe: it is gone before the relaunch, so the previous
// launch's logging thread has let go of the file and the relaunch rotates it.
TEST(service_stop, a_descendant_whose_parent_has_exited_is_gone_before_the_relaunch) {
  app_service app;
  std::wstring output = app.file(L"out.log");
  ASSERT_TRUE(app.service.set_string(L"AppStdout", output));
  ASSERT_TRUE(app.service.set_number(L"AppRotateFiles", 1));
  ASSERT_TRUE(app.service.set_number(L"AppRotateOnline", 1));
  ASSERT_TRUE(app.service.set_number(L"AppThrottle", 0));
  std::wstring events = quote_argument(app.event_file);
  std::wstring orphan = L"--event-file " + events + L" --ctrl-c ignore --wait";
  std::wstring helper = L"--event-file " + events + L" --spawn " + quote_argument(orphan) + L" --exit 0";
  ASSERT_TRUE(app.configure(L"--write first\\n --spawn " + quote_argument(helper) + L" --sleep 2000 --exit 3"));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_for_line("start", 3, 20000));
  owned_handle orphan_process(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, app.pid_of_line("start", 3)));
  ASSERT_TRUE(orphan_process);
  // Only the relaunch reads the new arguments.
  ASSERT_TRUE(app.service.set_string(L"AppParameters", L"--event-file " + events + L" --wait", REG_EXPAND_SZ));
  ASSERT_TRUE(app.wait_for_line("start", 4, 30000)) << describe(events_since(app.mark));
  owned_handle relaunched(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, app.pid_of_line("start", 4)));
  ASSERT_TRUE(relaunched);
  ASSERT_EQ(WaitForSingleObject(orphan_process.get(), 5000), WAIT_OBJECT_0);
  FILETIME created, exited, kernel, user, orphan_exited;
  ASSERT_TRUE(GetProcessTimes(orphan_process.get(), &created, &orphan_exited, &kernel, &user));
  ASSERT_TRUE(GetProcessTimes(relaunched.get(), &created, &exited, &kernel, &user));
  EXPECT_LE(CompareFileTime(&orphan_exited, &created), 0);
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_ROTATED, &event)) << describe(events_since(app.mark));
  EXPECT_EQ(app.events(EVT_ROTATE_FAILED).size(), 0u) << describe(events_since(app.mark));
  stop_service(app);
}

// A hundred-process tree the size of a test: the Control-C of the stop reaches every process on
// the console once, and what is left after the application has gone is ended together by the
// job instead of getting a Control-C to the whole console per process. The walk still names
// each process it finds.
TEST(service_stop, a_wide_tree_gets_one_control_c_and_is_ended_together) {
  app_service app;
  constexpr int children = 12;
  std::wstring child = L"--event-file " + quote_argument(app.event_file) + L" --ctrl-c ignore --wait";
  std::wstring options = L"--ctrl-c exit:11";
  for (int i = 0; i < children; ++i) options += L" --spawn " + quote_argument(child);
  ASSERT_TRUE(app.configure(options + L" --wait"));
  ASSERT_TRUE(app.start_and_wait_running());
  ASSERT_TRUE(app.wait_for_line("start", children + 1, 30000));
  DWORD application = app.pid_of_line("start");
  std::set<DWORD> descendants;
  for (int i = 2; i <= children + 1; ++i) descendants.insert(app.pid_of_line("start", static_cast<size_t>(i)));
  stop_service(app);
  for (DWORD pid : descendants) EXPECT_TRUE(wait_process_end(pid, 5000)) << pid;
  EXPECT_TRUE(app.wait_for_line("exit pid=" + std::to_string(application) + " code=11", 1, 5000));
  for (DWORD pid : descendants) EXPECT_LE(count_lines_of(app, "ctrl-c", pid), 1u) << pid;
  EXPECT_EQ(app.events(EVT_KILLING_TREE_PROCESS).size(), descendants.size() + 1) << describe(events_since(app.mark));
  std::vector<logged_event> ending = app.events(EVT_ENDING_JOB);
  ASSERT_EQ(ending.size(), 1u) << describe(events_since(app.mark));
  std::set<DWORD> ended;
  std::wstring list = ending[0].inserts.at(1);
  for (const wchar_t *at = list.c_str(); *at;) {
    wchar_t *end = nullptr;
    ended.insert(std::wcstoul(at, &end, 10));
    at = end;
    while (*at == L',' || *at == L' ') ++at;
  }
  EXPECT_EQ(ended, descendants);
  for (DWORD pid : descendants) end_process(pid);
}

// Every phase of a stop moves the check point on before the wait hint has passed: the console
// wait reports itself, and the tree walk and the wait for the logging thread (which a surviving
// application keeps waiting for its pipe) have no wait of their own. Without termination the
// application and its children are left running, so those phases take their time.
TEST(service_stop, every_phase_of_a_stop_moves_the_check_point_on_within_the_wait_hint) {
  app_service app;
  ASSERT_TRUE(app.service.set_string(L"AppStdout", app.file(L"out.log")));
  ASSERT_TRUE(app.service.set_number(L"AppRotateFiles", 1));
  ASSERT_TRUE(app.service.set_number(L"AppRotateOnline", 1));
  ASSERT_TRUE(app.service.set_number(L"AppStopMethodSkip", STOP_BY_TERMINATE));
  ASSERT_TRUE(app.service.set_number(L"AppStopMethodConsole", 300));
  std::wstring child = L"--event-file " + quote_argument(app.event_file) + L" --ctrl-c ignore --wait";
  ASSERT_TRUE(app.configure(L"--ctrl-c ignore --spawn " + quote_argument(child) + L" --spawn " + quote_argument(child) +
                            L" --wait"));
  ASSERT_TRUE(app.start_and_wait_running());
  ASSERT_TRUE(app.wait_for_line("start", 3, 20000));
  std::vector<pending_report> reports = follow_stop(app, 40000);
  ASSERT_GE(reports.size(), 2u);
  // The stop lasts the whole wait for the logging thread, several times the largest hint.
  EXPECT_GE(reports.back().seen_at - reports.front().seen_at, LOGGING_DRAIN_MS);
  for (size_t i = 1; i < reports.size(); ++i) {
    const pending_report &before = reports[i - 1], &after = reports[i];
    EXPECT_TRUE(after.check_point > before.check_point || after.wait_hint == 0)
        << "check point " << before.check_point << " then " << after.check_point;
    EXPECT_LT(after.seen_at - before.seen_at, before.wait_hint)
        << "check point " << before.check_point << " (hint " << before.wait_hint << " ms) stood still for "
        << after.seen_at - before.seen_at << " ms";
  }
  logged_event event;
  EXPECT_TRUE(app.wait_event(EVT_PROCESS_LEFT_RUNNING, &event, 3)) << describe(events_since(app.mark));
  for (size_t i = 1; i <= 3; ++i) end_process(app.pid_of_line("start", i));
}
