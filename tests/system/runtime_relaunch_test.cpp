// A relaunch that fails after an exit with the action Restart: the service stays up, waits paused
// and tries again until the launch works or the service is stopped.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "config.h"
#include "catalogue.h"
#include "harness/application.h"

namespace {

std::wstring reason_text(DWORD id) {
  message_text text = load_message_text(id);
  std::wstring line = text ? text.get() : L"";
  while (!line.empty() && (line.back() == L'\r' || line.back() == L'\n')) line.pop_back();
  return line;
}

// Watches the service's state on a thread of its own until it is told to end, and remembers
// whether it was ever seen stopped.
struct state_watch {
  const test_service &service;
  volatile LONG done = 0;
  volatile LONG stopped_seen = 0;
  HANDLE thread = nullptr;

  explicit state_watch(const test_service &watched) : service(watched) {
    thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
  }
  ~state_watch() { end(); }
  state_watch(const state_watch &) = delete;
  state_watch &operator=(const state_watch &) = delete;
  static DWORD WINAPI run(void *context) {
    auto *watch = static_cast<state_watch *>(context);
    while (!watch->done) {
      if (watch->service.status().dwCurrentState == SERVICE_STOPPED) InterlockedExchange(&watch->stopped_seen, 1);
      Sleep(20);
    }
    return 0;
  }
  void end() {
    InterlockedExchange(&done, 1);
    if (thread) {
      WaitForSingleObject(thread, 5000);
      CloseHandle(thread);
      thread = nullptr;
    }
  }
};

size_t count_numbered_lines(const std::string &bytes, size_t *malformed) {
  std::istringstream in(bytes);
  std::string line;
  size_t count = 0;
  *malformed = 0;
  while (std::getline(in, line)) {
    // "NNNNNN:xxx..." as the test application writes it, numbered from 0 in each launch.
    if (line.size() < 8 || line[6] != ':' || std::stoul(line.substr(0, 6)) != count % 100) ++*malformed;
    ++count;
  }
  return count;
}

}  // namespace

// The folder of the output file goes away between two runs and comes back some seconds later:
// the service never reports stopped meanwhile, it waits paused between attempts, relaunches
// within the retry delay after the folder is back, and everything the application writes from
// then on is in the file.
TEST(service_relaunch, an_output_folder_that_comes_back_is_waited_for_and_every_line_after_it_is_kept) {
  app_service app;
  std::wstring folder = app.file(L"out");
  std::wstring log = folder + L"\\out.log";
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(app.configure(L"--lines 100 24 --sleep 1800 --exit 1"));
  ASSERT_TRUE(app.service.set_string(L"AppStdout", log, REG_EXPAND_SZ));
  // Every relaunch waits 3 s: the folder is removed in that time, when no handle holds its file.
  ASSERT_TRUE(app.service.set_number(L"AppRestartDelay", 3000));
  ASSERT_TRUE(app.start_and_wait_running());
  ASSERT_TRUE(app.wait_event(EVT_RESTART_DELAYED, nullptr, 1, 15000)) << describe(events_since(app.mark));
  ASSERT_TRUE(DeleteFileW(log.c_str())) << GetLastError();
  ASSERT_TRUE(RemoveDirectoryW(folder.c_str())) << GetLastError();
  state_watch watch(app.service);
  ULONGLONG removed = GetTickCount64();
  size_t starts = app.count_lines("start");

  logged_event failed;
  ASSERT_TRUE(app.wait_event(EVT_RESTART_FAILED, &failed, 1, 10000)) << describe(events_since(app.mark, app.pid));
  expect_event(failed, EVT_RESTART_FAILED,
               {testapp_exe(), app.service.name, reason_text(EVT_REASON_STANDARD_HANDLES), L"4000"});
  EXPECT_EQ(app.events(EVT_IO_SETUP_FAILED).size(), 0u);
  EXPECT_EQ(app.events(EVT_START_FAILED).size(), 0u);
  EXPECT_TRUE(app.service.wait_for_state(SERVICE_PAUSED, 2000));

  ASSERT_TRUE(wait_until(12000, [&] { return GetTickCount64() - removed >= 8000; }));
  size_t failures = app.events(EVT_RESTART_FAILED).size();
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
  ULONGLONG back = GetTickCount64();
  EXPECT_EQ(app.count_lines("start"), starts) << "launched while the folder was missing";
  ASSERT_TRUE(app.wait_for_line("start", starts + 1, 20000)) << describe(events_since(app.mark, app.pid));
  // The delay that the last warning announced is the longest the relaunch can take.
  std::vector<logged_event> warnings = app.events(EVT_RESTART_FAILED);
  ASSERT_EQ(warnings.size(), failures);
  DWORD announced = static_cast<DWORD>(std::wcstoul(warnings.back().inserts.at(3).c_str(), nullptr, 10));
  EXPECT_LE(GetTickCount64() - back, announced + 1500ull);
  EXPECT_LE(announced, 30000u);
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_RUNNING, 5000));
  ASSERT_TRUE(app.wait_event(EVT_STARTED, nullptr, 2, 5000));

  // The relaunched application writes its lines and sleeps; the stop comes while it sleeps.
  ASSERT_TRUE(wait_until(10000, [&] {
    size_t malformed = 0;
    return count_numbered_lines(read_file_bytes(log), &malformed) >= 100;
  }));
  watch.end();
  EXPECT_EQ(watch.stopped_seen, 0) << "reported stopped while the folder was missing";
  ASSERT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 10000));
  size_t malformed = 0;
  size_t lines = count_numbered_lines(read_file_bytes(log), &malformed);
  EXPECT_EQ(lines, 100u * (app.count_lines("start") - starts));
  EXPECT_EQ(malformed, 0u);
}

// Each failed attempt says why it failed and how long the service waits before the next; the
// waits grow as the back-off does. The causes change between the attempts, as the registry is read
// again at each one.
TEST(service_relaunch, three_failed_relaunches_each_give_their_reason_then_the_fourth_starts) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--sleep 3000 --exit 1"));
  ASSERT_TRUE(app.start_and_wait_running());
  std::wstring missing_folder = app.file(L"missing") + L"\\out.log";
  std::wstring missing_program = app.file(L"no-such-program.exe");
  std::wstring parameters = L"--event-file " + quote_argument(app.event_file) + L" --sleep 3000 --exit 1";
  struct attempt {
    const wchar_t *what;
    std::function<bool()> cause;  // made while the previous attempt waits
    std::wstring application;  // as the warning names it
    DWORD reason;
    const wchar_t *delay;
  };
  const attempt attempts[] = {
      {L"an output folder that is missing",
       [&] { return app.service.set_string(L"AppStdout", missing_folder, REG_EXPAND_SZ); }, testapp_exe(),
       EVT_REASON_STANDARD_HANDLES, L"2000"},
      {L"a program that does not exist",
       [&] {
         return app.service.delete_value(L"AppStdout") &&
             app.service.set_string(L"Application", missing_program, REG_EXPAND_SZ);
       },
       missing_program, EVT_REASON_CREATE_PROCESS, L"4000"},
      {L"no Application value", [&] { return app.service.delete_value(L"Application"); }, L"", EVT_REASON_PARAMETERS,
       L"8000"},
  };
  state_watch watch(app.service);
  for (size_t i = 0; i < std::size(attempts); ++i) {
    const attempt &a = attempts[i];
    SCOPED_TRACE(utf8(a.what));
    ASSERT_TRUE(a.cause());
    logged_event failed;
    ASSERT_TRUE(app.wait_event(EVT_RESTART_FAILED, &failed, i + 1, 15000)) << describe(events_since(app.mark, app.pid));
    expect_event(failed, EVT_RESTART_FAILED, {a.application, app.service.name, reason_text(a.reason), a.delay});
    EXPECT_TRUE(app.service.wait_for_state(SERVICE_PAUSED, 2000));
  }
  ASSERT_TRUE(app.service.set_application(testapp_exe(), parameters, app.directory));
  ASSERT_TRUE(app.wait_for_line("start", 2, 15000)) << describe(events_since(app.mark, app.pid));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_RUNNING, 5000));
  logged_event started;
  ASSERT_TRUE(app.wait_event(EVT_STARTED, &started, 2, 5000));
  EXPECT_EQ(started.inserts.at(0), testapp_exe());
  watch.end();
  EXPECT_EQ(watch.stopped_seen, 0);
  EXPECT_EQ(app.events(EVT_RESTART_FAILED).size(), std::size(attempts));
  EXPECT_EQ(app.events(EVT_START_FAILED).size(), 0u);
}

// A stop while the service waits to try again ends the wait at once: stopped within a second,
// the service's process gone, no application left, and nothing tried or reported after it.
TEST(service_relaunch, a_stop_during_the_wait_before_a_retry_stops_at_once) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--sleep 3000 --exit 1"));
  ASSERT_TRUE(app.start_and_wait_running());
  ASSERT_TRUE(app.service.set_string(L"AppStdout", app.file(L"missing") + L"\\out.log", REG_EXPAND_SZ));
  // The second failure announces a wait of 4 s: the stop falls well inside it.
  ASSERT_TRUE(app.wait_event(EVT_RESTART_FAILED, nullptr, 2, 15000)) << describe(events_since(app.mark, app.pid));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_PAUSED, 2000));
  event_mark before_stop = mark_events();
  ULONGLONG asked = GetTickCount64();
  ASSERT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 5000));
  EXPECT_LT(GetTickCount64() - asked, 1000u);
  EXPECT_EQ(app.service.status().dwWin32ExitCode, 0u);
  DWORD code = 99;
  EXPECT_TRUE(app.process_ended(5000, &code));
  EXPECT_EQ(code, 0u);
  // Past the end of the wait that the stop cut short, still nothing new.
  EXPECT_FALSE(app.wait_for_line("start", 2, 5000));
  EXPECT_EQ(app.service.status().dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(count_events(before_stop, EVT_RESTART_FAILED, app.pid), 0u);
  EXPECT_EQ(count_events(before_stop, EVT_STARTED, app.pid), 0u);
  logged_event event;
  ASSERT_TRUE(find_event(before_stop, EVT_STOP_NOT_RUNNING, &event, app.pid));
  expect_event(event, EVT_STOP_NOT_RUNNING, {app.service.name, testapp_exe()});
}
