// The control handler's answers and the events it logs, on a record without a service manager.
#include <gtest/gtest.h>

#include "config.h"
#include "base.h"
#include "harness/events.h"
#include "harness/harness.h"
#include "catalogue.h"
#include "harness/runtime_state.h"
#include "runtime_internal.h"

namespace {

struct control_fixture : testing::Test {
  test_runtime run;
  service_runtime *service = run.get();
  event_mark mark;
  bool saved_condition_variables = use_condition_variables;
  void SetUp() override {
    runtime_state_reset();
    ASSERT_TRUE(run);
    wcscpy(service->settings->name, L"controlled");
    mark = mark_events();
  }
  void TearDown() override { use_condition_variables = saved_condition_variables; }
  std::vector<logged_event> logged() { return events_since(mark, GetCurrentProcessId()); }
  size_t logged_with(DWORD id) {
    size_t n = 0;
    for (const logged_event &event : logged()) n += event.id == id;
    return n;
  }
  // The halt that a stop control started has ended, within `bound` ms.
  bool halt_ended(DWORD bound) {
    return service->halt_thread && WaitForSingleObject(service->halt_thread.get(), bound) == WAIT_OBJECT_0;
  }
};

}  // namespace

TEST_F(control_fixture, refuses_pause_and_unknown_codes_and_logs_each_its_own_way) {
  struct row {
    DWORD control;
    DWORD result;
    DWORD event;
    const wchar_t *insert;
  };
  // Unknown codes are logged as eight lower-case hexadecimal digits, so 129 becomes 0x00000081.
  // SERVICE_CONTROL_PARAMCHANGE is a standard code but is answered like the unknown ones.
  const row rows[] = {
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED, EVT_CONTROL_UNSUPPORTED, L"PAUSE"},
      {129, ERROR_CALL_NOT_IMPLEMENTED, EVT_CONTROL_UNKNOWN, L"0x00000081"},
      {0xC0DE1234, ERROR_CALL_NOT_IMPLEMENTED, EVT_CONTROL_UNKNOWN, L"0xc0de1234"},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED, EVT_CONTROL_UNKNOWN, L"0x00000006"},
  };
  for (const row &r : rows) {
    // A new mark for each row lets the count of one below speak for this control alone.
    mark = mark_events();
    EXPECT_EQ(control_handler(r.control, 0, nullptr, service), r.result) << r.control;
    std::vector<logged_event> events = logged();
    ASSERT_EQ(events.size(), 1u) << describe(events);
    EXPECT_EQ(events[0].id, r.event);
    EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{L"controlled", r.insert}));
  }
}

TEST_F(control_fixture, interrogate_is_answered_without_a_log_entry) {
  EXPECT_EQ(control_handler(SERVICE_CONTROL_INTERROGATE, 0, nullptr, service), static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(logged().empty()) << describe(logged());
}

TEST_F(control_fixture, rotate_requests_rotation_only_of_streams_rotated_online) {
  struct row {
    LONG before, after;
  };
  const row rows[] = {{0, 0}, {1, 2}, {2, 2}};
  for (const row &r : rows) {
    service->output.rotate_stdout_online = r.before;
    service->output.rotate_stderr_online = r.before == 1 ? 0 : 1;
    EXPECT_EQ(control_handler(CONTROL_ROTATE, 0, nullptr, service), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(service->output.rotate_stdout_online, r.after) << r.before;
    EXPECT_EQ(service->output.rotate_stderr_online, r.before == 1 ? 0 : 2) << r.before;
  }
  std::vector<logged_event> events = logged();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].id, EVT_CONTROL_HANDLED);
  EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{L"controlled", L"ROTATE"}));
}

TEST_F(control_fixture, continue_while_an_application_runs_keeps_the_state) {
  use_condition_variables = true;
  service->status.dwCurrentState = SERVICE_RUNNING;
  service->throttle_count = 4;
  service->process_handle.reset(GetCurrentProcess());
  EXPECT_EQ(control_handler(SERVICE_CONTROL_CONTINUE, 0, nullptr, service), static_cast<DWORD>(NO_ERROR));
  // The pseudo-handle is not closed.
  static_cast<void>(service->process_handle.release());
  EXPECT_EQ(service->status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(service->status.dwWaitHint, 3000u);
  EXPECT_EQ(service->throttle_count, 0u);
  std::vector<logged_event> events = logged();
  ASSERT_EQ(events.size(), 2u) << describe(events);
  EXPECT_EQ(events[0].id, EVT_CONTROL_HANDLED);
  EXPECT_EQ(events[0].inserts, (std::vector<std::wstring>{L"controlled", L"CONTINUE"}));
  EXPECT_EQ(events[1].id, EVT_RESUME_RESETS_THROTTLE);
  EXPECT_EQ(events[1].inserts, (std::vector<std::wstring>{L"controlled"}));
}

// The service manager may send a second stop (a shutdown, an impatient client) while the first
// runs: it is answered with the state as it is, and no second halt races the first.
TEST_F(control_fixture, two_stop_controls_at_once_run_one_halt) {
  EXPECT_EQ(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, service), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(control_handler(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, service), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(halt_ended(20000));
  EXPECT_EQ(logged_with(EVT_CONTROL_HANDLED), 2u) << describe(logged());
  EXPECT_EQ(logged_with(EVT_STOP_NOT_RUNNING), 1u) << describe(logged());
  EXPECT_EQ(service->status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // Nor does an exit action's stop after it.
  mark = mark_events();
  EXPECT_EQ(halt_service(service, 3, true, false), 3u);
  EXPECT_EQ(logged_with(EVT_STOP_NOT_RUNNING), 0u) << describe(logged());
}

// A process that inherited the application's output keeps its pipe open: the stop waits for the
// logging thread no longer than its bound, and says so.
TEST_F(control_fixture, a_stop_logs_a_logging_thread_that_outlives_its_bound) {
  std::wstring path = scratch_directory(L"halt") + L"\\out.log";
  HANDLE file = open_output_file(path.c_str(), FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(file);
  HANDLE read_end = nullptr, write_end = nullptr;
  service->output.stdout_thread = create_logging_thread(
      L"controlled", path.c_str(), FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, &read_end,
      &write_end, file, &service->output.stdout_thread_id, &service->output.rotate_stdout_online, nullptr);
  ASSERT_TRUE(service->output.stdout_thread);
  owned_handle held(write_end);
  HANDLE thread = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), service->output.stdout_thread, GetCurrentProcess(), &thread, 0,
                              FALSE, DUPLICATE_SAME_ACCESS));
  owned_handle logging(thread);
  EXPECT_EQ(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, service), static_cast<DWORD>(NO_ERROR));
  ASSERT_TRUE(halt_ended(LOGGING_DRAIN_MS + 20000));
  std::vector<logged_event> late;
  for (const logged_event &event : logged())
    if (event.id == EVT_LOGGING_NOT_ENDED) late.push_back(event);
  ASSERT_EQ(late.size(), 1u) << describe(logged());
  EXPECT_EQ(late[0].inserts, (std::vector<std::wstring>{L"controlled", std::to_wstring(LOGGING_DRAIN_MS)}));
  EXPECT_EQ(WaitForSingleObject(logging.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Once the last writer lets go the thread ends.
  held.reset();
  EXPECT_EQ(WaitForSingleObject(logging.get(), 20000), WAIT_OBJECT_0);
}
