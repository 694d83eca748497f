#include <gtest/gtest.h>

#include "entry.h"
#include "harness/events.h"
#include "catalogue.h"

TEST(optional_imports, resolves_every_function_on_this_system) {
  ASSERT_EQ(load_optional_imports(), imports_load::loaded);
  EXPECT_NE(optional_imports.kernel32, nullptr);
  EXPECT_NE(optional_imports.advapi32, nullptr);
  EXPECT_NE(optional_imports.AttachConsole, nullptr);
  EXPECT_NE(optional_imports.SleepConditionVariableCS, nullptr);
  EXPECT_NE(optional_imports.WakeConditionVariable, nullptr);
  EXPECT_NE(optional_imports.IsWellKnownSid, nullptr);
  unload_optional_imports();
  EXPECT_EQ(optional_imports.kernel32, nullptr);
  EXPECT_EQ(optional_imports.AttachConsole, nullptr);
  ASSERT_EQ(load_optional_imports(), imports_load::loaded);
}

// A function an old system lacks is expected: it stays null and nothing is logged.
TEST(optional_imports, a_missing_function_is_silent_and_other_failures_are_logged) {
  event_mark mark = mark_events();
  DWORD error = 0;
  EXPECT_EQ(find_function_logged(optional_imports.kernel32, "NoSuchKoviFunction", &error), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_PROC_NOT_FOUND));

  // Cleared so that the value checked next can only come from the second call.
  error = 0;
  EXPECT_EQ(load_library_logged(L"no-such-kovi-library.dll", &error), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  logged_event event;
  // This event is written after the failed function lookup, so once it has arrived, the loop below
  // can look for an earlier unwanted one.
  ASSERT_TRUE(wait_for_event(mark, EVT_LOAD_LIBRARY_FAILED, 5000, &event, GetCurrentProcessId()));
  EXPECT_EQ(event.type, EVENTLOG_WARNING_TYPE);
  ASSERT_EQ(event.inserts.size(), 2u);
  EXPECT_EQ(event.inserts[0], L"no-such-kovi-library.dll");
  EXPECT_EQ(event.inserts[1], std::wstring(error_text(ERROR_MOD_NOT_FOUND)));

  for (const logged_event &e : events_since(mark, GetCurrentProcessId()))
    EXPECT_NE(e.id, static_cast<DWORD>(EVT_GET_PROC_ADDRESS_FAILED)) << "a missing function was logged";
}
