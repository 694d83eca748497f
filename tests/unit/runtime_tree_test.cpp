// Which processes belong to the application's tree: parent ids, the times that keep reused
// process ids out, and the job that holds every process the application starts.
#include <gtest/gtest.h>

#include "config.h"
#include "catalogue.h"
#include "harness/application.h"
#include "harness/events.h"
#include "harness/harness.h"
#include "harness/records.h"
#include "harness/runtime_state.h"
#include "runtime_internal.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

FILETIME at(uint64_t ticks) { return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

}  // namespace

TEST(tree_time_check, takes_only_processes_created_while_the_application_lived) {
  struct row {
    uint64_t created, exited, entry;
    tree_membership result;
  };
  constexpr tree_membership member = tree_membership::member, before = tree_membership::before_application,
                            after = tree_membership::after_exit;
  const row rows[] = {
      {1000, 2000, 1500, member}, {1000, 2000, 1000, member},  // the same instant as the application: not before it
      {1000, 2000, 2000, member},  // the same instant as the exit: not after it
      {1000, 2000, 999, before},  {1000, 2000, 2001, after},
      {0, 2000, 5, member},  // an unknown creation time excludes nothing by age
      {0, 2000, 2001, after},
  };
  for (const row &r : rows) {
    FILETIME created = at(r.created), exited = at(r.exited), entry = at(r.entry);
    EXPECT_EQ(tree_time_check(&created, &exited, &entry), r.result) << r.created << " " << r.exited << " " << r.entry;
  }
}

// A real child of this test process stands in for a child of the application.
TEST(belongs_to_tree, checks_the_parent_then_the_times_of_a_real_process) {
  test_runtime run;
  ASSERT_TRUE(run);
  service_runtime *service = run.get();
  wcscpy(service->settings->name, L"tree");
  std::wstring line = L"\"" + testapp_exe() + L"\" --sleep 20000";
  STARTUPINFOW startup = {sizeof startup};
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
  FILETIME child_created = {};
  ASSERT_EQ(process_creation_time(child.hProcess, &child_created), process_time::read);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  entry.th32ProcessID = child.dwProcessId;
  entry.th32ParentProcessID = GetCurrentProcessId();

  ULARGE_INTEGER created = {{child_created.dwLowDateTime, child_created.dwHighDateTime}};
  auto set_times = [&](int64_t before_child, int64_t after_child) {
    service->creation_time = at(created.QuadPart + static_cast<uint64_t>(before_child));
    service->exit_time = at(created.QuadPart + static_cast<uint64_t>(after_child));
  };
  set_times(-10000000, 10000000);
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId()), tree_membership::member);
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId() + 4), tree_membership::not_a_child);
  // The application started after this process: its id was reused.
  set_times(10, 10000000);
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId()), tree_membership::before_application);
  // Created after the application had exited: not one of its processes.
  set_times(-10000000, -10);
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId()), tree_membership::after_exit);
  // Inside the application's lifetime but older than the process now holding its parent's id:
  // the parent it was started by is gone and the id is someone else's.
  set_times(-10000000, 10000000);
  FILETIME newer_parent = at(created.QuadPart + 10), older_parent = at(created.QuadPart - 10), seen = {};
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId(), &newer_parent), tree_membership::before_parent);
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId(), &older_parent, &seen), tree_membership::member);
  EXPECT_EQ(CompareFileTime(&seen, &child_created), 0);

  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, 5000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
}

// A process that has ended and left no handle behind cannot be opened.
TEST(belongs_to_tree, a_process_that_cannot_be_opened_is_left_out) {
  test_runtime run;
  ASSERT_TRUE(run);
  service_runtime *service = run.get();
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  entry.th32ProcessID = 0xFFFFFFF0;
  entry.th32ParentProcessID = 42;
  EXPECT_EQ(belongs_to_tree(service, &entry, 42), tree_membership::not_opened);
}

TEST(job_pid_text, lists_the_pids_and_says_so_when_it_cuts_the_list) {
  const DWORD pids[] = {12, 3456, 78, 9};
  struct row {
    DWORD count;
    size_t capacity;
    const wchar_t *text;
  };
  const row rows[] = {
      {0, 16, L""},
      {1, 16, L"12"},
      // "12, 3456, 78, 9" and its terminator need 16.
      {4, 16, L"12, 3456, 78, 9"},
      {4, 15, L"12, 3456, ..."},
      {3, 13, L"12, 3456, 78"},
      {3, 12, L"12, ..."},
      {3, 6, L", ..."},
  };
  for (const row &r : rows) {
    wchar_t text[32];
    wmemset(text, L'#', std::size(text));
    job_pid_text(pids, r.count, text, r.capacity);
    EXPECT_STREQ(text, r.text) << r.count << " " << r.capacity;
  }
}

namespace {

// A record with the test application started the way a launch starts it: in a job made by
// create_application_job, created suspended, put in with assign_application_job and resumed.
// Every process of the tree writes its lines ("start pid=P", ...) to one file.
struct job_launch {
  test_runtime service;
  std::wstring directory = scratch_directory(L"kovijob");
  std::wstring events = directory + L"\\events.txt";
  PROCESS_INFORMATION process = {};

  explicit job_launch(DWORD stop_method) {
    wcscpy(service->settings->name, L"jobtree");
    wcscpy(service->settings->application, testapp_exe().c_str());
    service->settings->stop_method = stop_method;
  }
  ~job_launch() {
    for (const std::string &line : lines())
      if (line.rfind("start", 0) == 0) end_process(pid_in(line));
    if (process.hThread) CloseHandle(process.hThread);
    if (process.hProcess) CloseHandle(process.hProcess);
  }
  job_launch(const job_launch &) = delete;
  job_launch &operator=(const job_launch &) = delete;

  // The options of a process of the tree: its lines go to the common file.
  std::wstring options(const std::wstring &rest) const {
    return L"--event-file " + quote_argument(events) + L" " + rest;
  }

  bool launch(const std::wstring &rest) {
    HANDLE job = create_application_job(service.get());
    if (!job) return false;
    std::wstring line = L"\"" + testapp_exe() + L"\" " + options(rest);
    STARTUPINFOW startup = {sizeof startup};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &process)) {
      CloseHandle(job);
      return false;
    }
    service->job_handle.reset(assign_application_job(service.get(), job, process.hProcess));
    bool timed = process_creation_time(process.hProcess, &service->creation_time) == process_time::read;
    ResumeThread(process.hThread);
    return timed && service->job_handle.get() != nullptr;
  }

  // What the exit handling does once the application has gone: the tree kill.
  void kill_tree_now(DWORD exit_code) {
    GetSystemTimeAsFileTime(&service->exit_time);
    kill_tree(service.get(), process.dwProcessId, exit_code, process.dwProcessId);
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> found;
    std::string bytes = read_file_bytes(events), line;
    for (char c : bytes) {
      if (c != '\n') {
        line += c;
      } else if (!line.empty()) {
        found.push_back(line);
        line.clear();
      }
    }
    return found;
  }
  static DWORD pid_in(const std::string &line) {
    size_t at = line.find("pid=");
    return at == std::string::npos ? 0 : std::strtoul(line.c_str() + at + 4, nullptr, 10);
  }
  // The pids of the processes that have written a "start" line, waiting until there are `count`.
  std::vector<DWORD> started(size_t count) const {
    std::vector<DWORD> pids;
    wait_until(20000, [&] {
      pids.clear();
      for (const std::string &line : lines())
        if (line.rfind("start", 0) == 0) pids.push_back(pid_in(line));
      return pids.size() >= count;
    });
    return pids;
  }
  size_t count_lines(const std::string &prefix) const {
    size_t count = 0;
    for (const std::string &line : lines())
      if (line.rfind(prefix, 0) == 0) ++count;
    return count;
  }
};

bool in_job(DWORD pid, HANDLE job) {
  owned_handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  BOOL member = FALSE;
  return process && IsProcessInJob(process.get(), job, &member) && member;
}

// The pids of a "12, 34" insert.
std::set<DWORD> pid_set(const std::wstring &text) {
  std::set<DWORD> pids;
  for (size_t at = 0; at < text.size();) {
    wchar_t *end = nullptr;
    pids.insert(std::wcstoul(text.c_str() + at, &end, 10));
    at = static_cast<size_t>(end - text.c_str());
    while (at < text.size() && (text[at] == L',' || text[at] == L' ')) ++at;
  }
  return pids;
}

}  // namespace

// The job follows the whole tree, also below a parent that has gone and into detached
// processes; only a process that asks to start outside it (CREATE_BREAKAWAY_FROM_JOB) does. The
// walk still finds what hangs from live parents, the job ends everything the walk leaves at once,
// the orphans included, and the process that left is not the service's to end.
TEST(application_job, holds_the_whole_tree_and_ends_what_is_left_at_once) {
  job_launch app(STOP_BY_CONSOLE | STOP_BY_WINDOW | STOP_BY_THREADS | STOP_BY_TERMINATE);
  std::wstring grand = app.options(L"--wait");
  // A child that stays with its own child, and one that starts three and goes.
  std::wstring staying = app.options(L"--spawn " + quote_argument(grand) + L" --wait");
  std::wstring leaving =
      app.options(L"--spawn " + quote_argument(grand) + L" --spawn-detached " + quote_argument(grand) +
                  L" --spawn-breakaway " + quote_argument(grand) + L" --exit 0");
  ASSERT_TRUE(app.launch(L"--spawn " + quote_argument(staying) + L" --spawn " + quote_argument(leaving) + L" --wait"));
  std::vector<DWORD> pids = app.started(7);
  ASSERT_EQ(pids.size(), 7u);
  ASSERT_TRUE(wait_until(10000, [&] { return app.count_lines("exit") == 1; }));
  EXPECT_EQ(app.count_lines("spawn-refused"), 0u);
  // The leaving child's third child asked to start outside the job.
  DWORD leaving_pid = 0, outside = 0;
  size_t spawned = 0;
  for (const std::string &line : app.lines()) {
    if (line.rfind("spawn pid=" + std::to_string(app.process.dwProcessId) + " ", 0) == 0 && ++spawned == 2)
      leaving_pid = std::strtoul(line.c_str() + line.find("child=") + 6, nullptr, 10);
  }
  spawned = 0;
  for (const std::string &line : app.lines()) {
    if (leaving_pid && line.rfind("spawn pid=" + std::to_string(leaving_pid) + " ", 0) == 0 && ++spawned == 3)
      outside = std::strtoul(line.c_str() + line.find("child=") + 6, nullptr, 10);
  }
  ASSERT_NE(outside, 0u);
  std::set<DWORD> running;
  for (DWORD pid : pids)
    if (pid != outside && process_alive(pid)) running.insert(pid);
  ASSERT_EQ(running.size(), 5u);
  for (DWORD pid : running) EXPECT_TRUE(in_job(pid, app.service->job_handle.get())) << pid;
  EXPECT_FALSE(in_job(outside, app.service->job_handle.get()));

  event_mark mark = mark_events();
  app.kill_tree_now(7);
  EXPECT_EQ(app.service->job_handle.get(), nullptr);
  for (DWORD pid : running) {
    DWORD code = 0;
    EXPECT_TRUE(wait_process_end(pid, 5000, &code)) << pid;
    EXPECT_EQ(code, 7u) << pid;
  }
  EXPECT_TRUE(process_alive(outside));
  std::vector<logged_event> own = own_events(mark);
  std::vector<logged_event> walked, ending;
  for (const logged_event &event : own) {
    if (event.id == EVT_KILLING_TREE_PROCESS) walked.push_back(event);
    if (event.id == EVT_ENDING_JOB) ending.push_back(event);
  }
  // The application, the staying child and its child: what hangs from live parents.
  ASSERT_EQ(walked.size(), 3u) << describe(own);
  std::set<DWORD> walked_pids;
  for (const logged_event &event : walked) walked_pids.insert(std::wcstoul(event.inserts[0].c_str(), nullptr, 10));
  EXPECT_TRUE(walked_pids.count(app.process.dwProcessId));
  ASSERT_EQ(ending.size(), 1u) << describe(own);
  ASSERT_EQ(ending[0].inserts.size(), 2u);
  EXPECT_EQ(ending[0].inserts[0], L"jobtree");
  std::set<DWORD> left = running;
  left.erase(app.process.dwProcessId);
  EXPECT_EQ(pid_set(ending[0].inserts[1]), left) << utf8(ending[0].inserts[1]);
}

// Closing the job is what ends the application when the service process ends without a stop; it
// does so only where termination is allowed (AppStopMethodSkip without 8).
TEST(application_job, closing_it_ends_its_processes_only_where_termination_is_allowed) {
  struct row {
    DWORD stop_method;
    bool ends;
  };
  const row rows[] = {
      {STOP_BY_CONSOLE | STOP_BY_WINDOW | STOP_BY_THREADS | STOP_BY_TERMINATE, true},
      {STOP_BY_TERMINATE, true},
      {STOP_BY_CONSOLE | STOP_BY_WINDOW | STOP_BY_THREADS, false},
  };
  for (const row &r : rows) {
    job_launch app(r.stop_method);
    ASSERT_TRUE(app.launch(L"--wait"));
    ASSERT_EQ(app.started(1).size(), 1u);
    app.service->job_handle.reset();
    // Where it must not end, half a second of life after the close stands for "left running".
    DWORD waited = WaitForSingleObject(app.process.hProcess, r.ends ? 5000 : 500);
    EXPECT_EQ(waited, r.ends ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT)) << r.stop_method;
  }
}

// Without termination the job still finds the descendants the walk cannot reach: they get the
// stop methods like everything the walk finds, and what survives them is reported and left.
TEST(application_job, without_termination_an_orphan_gets_the_stop_methods_and_is_left_running) {
  job_launch app(STOP_BY_THREADS);
  std::wstring orphan = app.options(L"--thread-queue ignore-quit --wait");
  std::wstring child = app.options(L"--spawn " + quote_argument(orphan) + L" --exit 0");
  ASSERT_TRUE(app.launch(L"--spawn " + quote_argument(child) + L" --thread-queue ignore-quit --wait"));
  std::vector<DWORD> pids = app.started(3);
  ASSERT_EQ(pids.size(), 3u);
  ASSERT_TRUE(wait_until(10000, [&] { return app.count_lines("exit") == 1; }));
  DWORD orphaned = 0;
  for (DWORD pid : pids)
    if (pid != app.process.dwProcessId && process_alive(pid)) orphaned = pid;
  ASSERT_NE(orphaned, 0u);

  event_mark mark = mark_events();
  app.kill_tree_now(0);
  EXPECT_EQ(app.service->job_handle.get(), nullptr);
  EXPECT_TRUE(wait_until(5000, [&] { return app.count_lines("wm-quit pid=" + std::to_string(orphaned)) == 1; }));
  EXPECT_TRUE(process_alive(orphaned));
  std::vector<logged_event> own = own_events(mark);
  std::vector<std::wstring> left_running;
  for (const logged_event &event : own) {
    if (event.id == EVT_PROCESS_LEFT_RUNNING) left_running.push_back(event.inserts.at(1));
    EXPECT_NE(event.id, static_cast<DWORD>(EVT_ENDING_JOB));
  }
  // The application, found by the walk, and the orphan, found in the job.
  EXPECT_EQ(left_running, (std::vector<std::wstring>{number(app.process.dwProcessId), number(orphaned)}))
      << describe(own);
}
