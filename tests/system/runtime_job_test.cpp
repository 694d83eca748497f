// The application's job: it holds everything the application starts, so a stop finds it, except
// a process that asks to start outside it; an updater does so to stop and start the service, and
// a kovi command that the application runs to stop its own service carries on outside the job.
#include <gtest/gtest.h>

#include "catalogue.h"
#include "harness/application.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "owned.h"

#include <string>
#include <vector>

namespace {

// The children the application's "spawn pid=P child=C" lines name, in order.
std::vector<DWORD> spawned_children(const app_service &app, DWORD parent) {
  std::vector<DWORD> children;
  const std::string prefix = "spawn pid=" + std::to_string(parent) + " child=";
  for (const std::string &line : app.event_lines())
    if (line.rfind(prefix, 0) == 0) children.push_back(static_cast<DWORD>(std::stoul(line.substr(prefix.size()))));
  return children;
}

// A command line that runs kovi.exe with these words, for the application's --run and --start.
std::wstring kovi_command(const std::vector<std::wstring> &words) {
  std::wstring line = quote_argument(kovi_exe());
  for (const std::wstring &word : words) line += L" " + quote_argument(word);
  return line;
}

// The application's lines, for a failure's message.
std::string lines_of(const app_service &app) {
  std::string text;
  for (const std::string &line : app.event_lines()) text += line + "\n";
  return text;
}

// Waits until the service runs again in another process than `before`.
bool runs_again(const app_service &app, DWORD before, DWORD timeout_ms = 60000) {
  return wait_until(timeout_ms, [&] {
    SERVICE_STATUS_PROCESS status = app.service.status();
    return status.dwCurrentState == SERVICE_RUNNING && status.dwProcessId && status.dwProcessId != before;
  });
}

}  // namespace

// A child started with CREATE_BREAKAWAY_FROM_JOB starts, outside the job, and the stop leaves it
// running; an ordinary child ends with the stop.
TEST(application_job, lets_a_child_that_asks_start_outside_and_a_stop_leaves_it_while_ordinary_children_end) {
  app_service app;
  std::wstring child = L"--event-file " + quote_argument(app.event_file) + L" --ctrl-c ignore --wait";
  ASSERT_TRUE(app.configure(L"--ctrl-c exit:11 --spawn " + quote_argument(child) + L" --spawn-breakaway " +
                            quote_argument(child) + L" --wait"));
  ASSERT_TRUE(app.start_and_wait_running());
  ASSERT_TRUE(app.wait_for_line("start", 3, 30000));
  DWORD application = app.pid_of_line("start");
  ASSERT_TRUE(app.wait_for_line("spawn pid=" + std::to_string(application), 2, 10000));
  EXPECT_EQ(app.count_lines("spawn-refused"), 0u);
  std::vector<DWORD> children = spawned_children(app, application);
  ASSERT_EQ(children.size(), 2u);
  const DWORD ordinary = children[0], leaver = children[1];

  EXPECT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  EXPECT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 30000)) << describe(events_since(app.mark));
  EXPECT_TRUE(wait_process_end(ordinary, 5000));
  EXPECT_TRUE(process_alive(leaver));
  logged_event left;
  EXPECT_TRUE(app.wait_event(EVT_TREE_PROCESS_LEFT_JOB, &left)) << describe(events_since(app.mark));
  expect_event(left, EVT_TREE_PROCESS_LEFT_JOB, {app.service.name, number(leaver)});
  end_process(leaver);
}

// The self-update pattern: the application starts an updater outside its job, which stops the
// service, would replace the files, and starts it again. The relaunch finds the marker and does not
// start another.
TEST(application_job, an_updater_the_application_starts_outside_stops_and_starts_the_service_again) {
  app_service app;
  const std::wstring marker = app.file(L"updated");
  std::wstring updater = L"--event-file " + quote_argument(app.event_file) + L" --run " +
      quote_argument(kovi_command({L"stop", app.service.name})) + L" --run " +
      quote_argument(kovi_command({L"start", app.service.name})) + L" --exit 0";
  ASSERT_TRUE(app.configure(L"--ctrl-c exit:11 --skip-if-exists " + quote_argument(marker) + L" 2 --touch " +
                            quote_argument(marker) + L" --spawn-updater " + quote_argument(updater) + L" --wait"));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.wait_for_line("ran ", 2, 60000)) << lines_of(app) << describe(events_since(app.mark));
  for (const std::string &line : app.event_lines()) {
    if (line.rfind("ran ", 0) == 0) { EXPECT_EQ(line.substr(line.size() - 7), " exit=0") << lines_of(app); }
  }
  EXPECT_EQ(app.service.status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(runs_again(app, app.pid)) << describe(events_since(app.mark));
  EXPECT_EQ(app.count_lines("spawn-refused"), 0u);
}

// An application that runs `kovi restart` on its own service, itself or through a helper that has
// gone by then: the command goes on outside the job, and the service runs again.
TEST(application_job, an_application_that_restarts_its_own_service_leaves_it_running) {
  struct row {
    const char *what;
    bool through_helper;
  };
  for (const row &r : {row{"kovi run by the application", false}, row{"kovi run by a helper that exits", true}}) {
    SCOPED_TRACE(r.what);
    app_service app;
    const std::wstring marker = app.file(L"restarted");
    const std::wstring restart = kovi_command({L"restart", app.service.name});
    std::wstring helper =
        L"--event-file " + quote_argument(app.event_file) + L" --start " + quote_argument(restart) + L" --exit 0";
    std::wstring first_launch =
        r.through_helper ? L"--spawn " + quote_argument(helper) : L"--run " + quote_argument(restart);
    ASSERT_TRUE(app.configure(L"--ctrl-c exit:11 --skip-if-exists " + quote_argument(marker) + L" 2 --touch " +
                              quote_argument(marker) + L" " + first_launch + L" --wait"));
    ASSERT_TRUE(app.start());
    EXPECT_TRUE(runs_again(app, app.pid)) << describe(events_since(app.mark));
    app.service.stop_or_kill();
  }
}

// kovi run in a job that is not the service's (a build agent's, say) stops the service as it would
// anywhere: the same output and exit code, whether it finds out that the job is another's or
// leaves it for a copy of itself to be sure.
TEST(application_job, a_stop_from_inside_another_job_prints_and_exits_as_any_stop) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--ctrl-c exit:11 --wait"));
  ASSERT_TRUE(app.start_and_wait_running());
  owned_handle job(CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(job);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits));
  run_options options;
  options.job = job.get();
  run_result stop = run_kovi({L"stop", app.service.name}, options);
  EXPECT_EQ(stop.start_error, 0u);
  EXPECT_EQ(stop.exit_code, 0u) << utf8(stop.err);
  EXPECT_EQ(stop.out, joined({app.service.name, L"STOP", system_text(ERROR_SUCCESS)}));
  // Where the job could not be told apart from the service's, the notice of the copy that did the
  // work is all there is on standard error.
  if (!stop.err.empty()) {
    const std::wstring notice = expected_message(MSG_JOB_CARRIED_ON, app.service.name.c_str(), L"#");
    const std::wstring head = notice.substr(0, notice.find(L'#')), tail = notice.substr(notice.find(L'#') + 1);
    ASSERT_GT(stop.err.size(), head.size() + tail.size()) << utf8(stop.err);
    EXPECT_EQ(stop.err.substr(0, head.size()), head);
    EXPECT_EQ(stop.err.substr(stop.err.size() - tail.size()), tail);
    std::wstring pid = stop.err.substr(head.size(), stop.err.size() - head.size() - tail.size());
    EXPECT_EQ(pid.find_first_not_of(L"0123456789"), std::wstring::npos) << utf8(stop.err);
  }
  EXPECT_EQ(app.service.status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}
