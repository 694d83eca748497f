// The control handler of a running service: refused, unknown, interrogate, continue and rotate.
#include <gtest/gtest.h>

#include "config.h"
#include "base.h"
#include "catalogue.h"
#include "harness/application.h"

TEST(service_controls, pause_and_unknown_controls_are_refused_and_logged_and_the_service_keeps_running) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--wait"));
  ASSERT_TRUE(app.start_and_wait_running());
  DWORD error = 0;
  bool paused = app.service.control(SERVICE_CONTROL_PAUSE, nullptr, &error);
  // Wine passes no handler result back to the caller of ControlService, whose call succeeds: the
  // refusal shows in the event log and the unchanged state only.
  const bool wine_drops_refusal = under_wine() && paused;
  if (!wine_drops_refusal) {
    EXPECT_FALSE(paused);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
  }
  app.service.control(129);
  EXPECT_TRUE(app.service.control(SERVICE_CONTROL_INTERROGATE));
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_CONTROL_UNSUPPORTED, &event)) << describe(events_since(app.mark));
  expect_event(event, EVT_CONTROL_UNSUPPORTED, {app.service.name, L"PAUSE"});
  ASSERT_TRUE(app.wait_event(EVT_CONTROL_UNKNOWN, &event));
  expect_event(event, EVT_CONTROL_UNKNOWN, {app.service.name, L"0x00000081"});
  EXPECT_EQ(app.events(EVT_CONTROL_HANDLED).size(), 1u);  // START only: interrogate is not logged
  EXPECT_EQ(app.service.status().dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(app.count_lines("start"), 1u);
  if (wine_drops_refusal)
    GTEST_SKIP() << "Wine does not pass the control handler's refusal of pause back to ControlService";
}

TEST(service_controls, continue_while_the_application_runs_only_resets_the_back_off) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--wait"));
  ASSERT_TRUE(app.start_and_wait_running());
  SERVICE_STATUS status = {};
  ASSERT_TRUE(app.service.control(SERVICE_CONTROL_CONTINUE, &status));
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_RESUME_RESETS_THROTTLE, &event));
  expect_event(event, EVT_RESUME_RESETS_THROTTLE, {app.service.name});
  SERVICE_STATUS_PROCESS now = app.service.status();
  EXPECT_EQ(now.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(now.dwWaitHint, 3000u);
  EXPECT_EQ(app.count_lines("start"), 1u);
}

TEST(service_controls, rotate_without_online_rotation_is_refused_logged_and_changes_nothing) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--write line\\n --wait"));
  std::wstring output = app.file(L"out.log");
  ASSERT_TRUE(app.service.set_string(L"AppStdout", output));
  ASSERT_TRUE(app.start_and_wait_running());
  // Wine passes the refusal of a user control back as a success.
  DWORD error = 0;
  bool accepted = app.service.control(CONTROL_ROTATE, nullptr, &error);
  if (!under_wine() || !accepted) { EXPECT_EQ(error, static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED)); }
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_CONTROL_UNSUPPORTED, &event));
  expect_event(event, EVT_CONTROL_UNSUPPORTED, {app.service.name, L"ROTATE"});
  EXPECT_EQ(app.events(EVT_CONTROL_HANDLED).size(), 1u);  // the start alone
  EXPECT_EQ(app.events(EVT_ROTATED).size(), 0u);
  EXPECT_EQ(read_file_bytes(output), "line\n");
}
