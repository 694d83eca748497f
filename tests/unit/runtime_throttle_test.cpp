// The restart back-off: its delays, the paused state while it waits, and the continue control and
// a stop that cut it short, with either way of waiting.
#include <gtest/gtest.h>

#include "config.h"
#include "base.h"
#include "harness/events.h"
#include "harness/harness.h"
#include "catalogue.h"
#include "harness/runtime_state.h"
#include "runtime_internal.h"

#include <atomic>
#include <algorithm>
#include <thread>

TEST(restart_delay, doubles_from_2_to_256_seconds_and_takes_the_minimum_delay) {
  struct row {
    DWORD count, minimum, delay, new_count;
  };
  const row rows[] = {
      {0, 0, 0, 1},         {1, 0, 2000, 2},      {2, 0, 4000, 3},        {3, 0, 8000, 4},    {4, 0, 16000, 5},
      {5, 0, 32000, 6},     {6, 0, 64000, 7},     {7, 0, 128000, 8},      {8, 0, 256000, 8},  {0, 10000, 0, 1},
      {1, 10000, 10000, 2}, {4, 10000, 16000, 5}, {8, 300000, 300000, 8}, {1, 2000, 2000, 2},
  };
  for (const row &r : rows) {
    DWORD next = 99;
    EXPECT_EQ(restart_delay(r.count, r.minimum, &next), r.delay) << r.count << " " << r.minimum;
    EXPECT_EQ(next, r.new_count) << r.count;
  }
}

// A failed relaunch counts as one more quick exit, also right after a long run (count 0), and
// waits at most 30 s whatever the back-off or AppRestartDelay would say.
TEST(relaunch_retry_delay, follows_the_back_off_from_2_seconds_up_to_30) {
  struct row {
    DWORD count, minimum, delay, new_count;
  };
  const row rows[] = {
      {0, 0, 2000, 2},  {1, 0, 2000, 2},  {2, 0, 4000, 3},      {4, 0, 16000, 5},
      {5, 0, 30000, 6}, {8, 0, 30000, 8}, {1, 10000, 10000, 2}, {1, 300000, 30000, 2},
  };
  test_runtime run;
  ASSERT_TRUE(run);
  service_runtime *service = run.get();
  for (const row &r : rows) {
    service->throttle_count = r.count;
    service->settings->app_restart_delay = r.minimum;
    EXPECT_EQ(relaunch_retry_delay(service), r.delay) << r.count << " " << r.minimum;
    EXPECT_EQ(service->throttle_count, r.new_count) << r.count;
  }
}

namespace {

struct throttle_fixture : testing::Test {
  test_runtime run;
  service_runtime *service = run.get();
  bool saved_condition_variables = use_condition_variables;

  void SetUp() override {
    runtime_state_reset();
    ASSERT_TRUE(run);
    wcscpy(service->settings->name, L"throttled");
    service->settings->app_throttle = 1500;
  }
  void TearDown() override {
    use_condition_variables = saved_condition_variables;
    runtime_state_reset();
  }
  void use_condition_variable() { use_condition_variables = true; }
  void use_timer() {
    use_condition_variables = false;
    service->throttle_timer.reset(CreateWaitableTimerW(nullptr, TRUE, nullptr));
    ASSERT_TRUE(service->throttle_timer);
  }
  // Runs restart_backoff with a delay of two minutes, calls `interrupt` once the service shows
  // paused, and tells whether the back-off then ended within half of its delay: only the
  // interruption can have ended it.
  template <typename F>
  bool delay_interrupted_by(F interrupt) {
    service->throttle_count = 1;
    service->settings->app_restart_delay = 120000;
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
      restart_backoff(service);
      ended = true;
    });
    EXPECT_TRUE(wait_until(5000, [&] { return service->status.dwCurrentState == SERVICE_PAUSED; }));
    interrupt();
    bool early = wait_until(60000, [&] { return ended.load(); });
    waiter.join();
    return early;
  }
};

}  // namespace

TEST_F(throttle_fixture, a_first_launch_is_not_delayed) {
  use_condition_variable();
  event_mark mark = mark_events();
  restart_backoff(service);
  std::vector<DWORD> delays = {EVT_RESTART_THROTTLED, EVT_RESTART_DELAYED};
  for (DWORD id : event_ids(own_events(mark))) EXPECT_EQ(std::count(delays.begin(), delays.end(), id), 0);
  EXPECT_EQ(service->throttle_count, 1u);
  EXPECT_NE(service->status.dwCurrentState, static_cast<DWORD>(SERVICE_PAUSED));
}

TEST_F(throttle_fixture, a_quick_restart_waits_paused_and_says_why) {
  use_condition_variable();
  event_mark mark = mark_events();
  service->throttle_count = 1;
  ULONGLONG begun = GetTickCount64();
  restart_backoff(service);
  EXPECT_GE(GetTickCount64() - begun, 1950u);
  EXPECT_EQ(service->status.dwCurrentState, static_cast<DWORD>(SERVICE_PAUSED));
  EXPECT_EQ(service->throttle_count, 2u);
  logged_event event;
  ASSERT_TRUE(wait_for_event(mark, EVT_RESTART_THROTTLED, 5000, &event, GetCurrentProcessId()));
  EXPECT_EQ(event.type, EVENTLOG_WARNING_TYPE);
  EXPECT_EQ(event.inserts, (std::vector<std::wstring>{L"throttled", L"1500", L"2000"}));
}

TEST_F(throttle_fixture, a_configured_restart_delay_is_announced_as_such) {
  use_timer();
  event_mark mark = mark_events();
  EXPECT_TRUE(delay_interrupted_by([&] { control_handler(SERVICE_CONTROL_CONTINUE, 0, nullptr, service); }));
  logged_event event;
  ASSERT_TRUE(wait_for_event(mark, EVT_RESTART_DELAYED, 5000, &event, GetCurrentProcessId()));
  EXPECT_EQ(event.type, EVENTLOG_INFORMATION_TYPE);
  EXPECT_EQ(event.inserts, (std::vector<std::wstring>{L"throttled", L"120000"}));
}

TEST_F(throttle_fixture, continue_ends_the_delay_and_resets_the_back_off_with_a_condition_variable) {
  use_condition_variable();
  EXPECT_TRUE(delay_interrupted_by([&] {
    EXPECT_EQ(control_handler(SERVICE_CONTROL_CONTINUE, 0, nullptr, service), static_cast<DWORD>(NO_ERROR));
  }));
  EXPECT_EQ(service->throttle_count, 0u);
  EXPECT_EQ(service->status.dwCurrentState, static_cast<DWORD>(SERVICE_CONTINUE_PENDING));
  EXPECT_EQ(service->status.dwWaitHint, 3000u);
  // Reset: the next launch goes at once, the one after it waits the first delay again.
  restart_backoff(service);
  EXPECT_EQ(service->throttle_count, 1u);
}

TEST_F(throttle_fixture, continue_ends_the_delay_with_the_waitable_timer) {
  use_timer();
  EXPECT_TRUE(delay_interrupted_by([&] {
    EXPECT_EQ(control_handler(SERVICE_CONTROL_CONTINUE, 0, nullptr, service), static_cast<DWORD>(NO_ERROR));
  }));
  EXPECT_EQ(service->throttle_count, 0u);
}

TEST_F(throttle_fixture, without_timer_or_condition_variable_continue_is_refused_but_still_resets) {
  use_condition_variables = false;
  service->throttle_count = 5;
  EXPECT_EQ(control_handler(SERVICE_CONTROL_CONTINUE, 0, nullptr, service),
            static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  EXPECT_EQ(service->throttle_count, 0u);
}

// A stop during the delay ends it too, and the launch that waited gives up: nothing is started.
TEST_F(throttle_fixture, a_stop_ends_the_delay_and_no_launch_follows_it) {
  use_condition_variable();
  EXPECT_TRUE(delay_interrupted_by([&] { halt_service(service, 0, true, true); }));
  EXPECT_FALSE(service->allow_restart);
  EXPECT_EQ(start_service(service), START_ABANDONED);
  EXPECT_FALSE(service->allow_restart);
  EXPECT_EQ(service->process_handle.get(), nullptr);
}

// After "Ignore" the service runs on without an application: a continue then has no relaunch to
// wait for, so the service must not be left continue-pending.
TEST_F(throttle_fixture, continue_of_a_running_service_without_an_application_keeps_it_running) {
  use_condition_variable();
  service->status.dwCurrentState = SERVICE_RUNNING;
  EXPECT_EQ(control_handler(SERVICE_CONTROL_CONTINUE, 0, nullptr, service), static_cast<DWORD>(NO_ERROR));
  EXPECT_EQ(service->status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(service->throttle_count, 0u);
}
