// A launch: the command line and the creation flags handed to CreateProcess, and the job the
// application starts in.
#include <gtest/gtest.h>

#include "config.h"
#include "harness/harness.h"
#include "owned.h"
#include "runtime_internal.h"

#include <string>

TEST(build_command_line, quotes_the_path_and_always_adds_one_blank) {
  struct row {
    const wchar_t *application, *parameters, *line;
  };
  const row rows[] = {
      {L"C:\\Program Files\\app.exe", L"-p 1", L"\"C:\\Program Files\\app.exe\" -p 1"},
      {L"C:\\app.exe", L"", L"\"C:\\app.exe\" "},
      {L"C:\\app.exe", L"\"quoted arg\" x", L"\"C:\\app.exe\" \"quoted arg\" x"},
  };
  for (const row &r : rows) {
    wchar_t line[64];
    EXPECT_EQ(build_command_line(r.application, r.parameters, line, std::size(line)), format_result::formatted);
    EXPECT_STREQ(line, r.line);
  }
}

TEST(build_command_line, refuses_a_line_that_does_not_fit_its_buffer) {
  // "\"a\" " + 27 characters = 31 characters: fits a buffer of 32, not one of 31.
  std::wstring parameters(27, L'x');
  wchar_t line[32];
  EXPECT_EQ(build_command_line(L"a", parameters.c_str(), line, 32), format_result::formatted);
  EXPECT_EQ(std::wstring(line), L"\"a\" " + parameters);
  EXPECT_EQ(build_command_line(L"a", parameters.c_str(), line, 31), format_result::too_long);
  EXPECT_STREQ(line, L"");
  EXPECT_EQ(build_command_line(L"a", L"", line, 0), format_result::too_long);
}

// Wine ignores the priority-class flags of CreateProcess, so this is where they are checked.
TEST(launch_creation_flags, pass_only_priority_bits_and_suspend_for_an_affinity) {
  struct row {
    DWORD priority;
    uint64_t affinity;
    bool no_console;
    DWORD flags;
  };
  // The six priority classes together make 0xC1E0, which is what remains of 0xFFFFFFFF; 0x10 is
  // outside them and is dropped. Several classes at once are passed on unchanged, as 0x40 | 0x20 =
  // 0x60 shows.
  const row rows[] = {
      {NORMAL_PRIORITY_CLASS, 0, false, NORMAL_PRIORITY_CLASS},
      {IDLE_PRIORITY_CLASS | NORMAL_PRIORITY_CLASS, 0, false, 0x60},
      {BELOW_NORMAL_PRIORITY_CLASS, 0, false, BELOW_NORMAL_PRIORITY_CLASS},
      {ABOVE_NORMAL_PRIORITY_CLASS, 0, false, ABOVE_NORMAL_PRIORITY_CLASS},
      {HIGH_PRIORITY_CLASS, 0, false, HIGH_PRIORITY_CLASS},
      {REALTIME_PRIORITY_CLASS, 0, false, REALTIME_PRIORITY_CLASS},
      {0x10, 0, false, 0},
      {0xFFFFFFFF, 0, false, 0xC1E0},
      {0, 0, false, 0},
      {NORMAL_PRIORITY_CLASS, 0x5, false, NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED},
      {NORMAL_PRIORITY_CLASS, 0, true, NORMAL_PRIORITY_CLASS | DETACHED_PROCESS},
      {0xFFFFFFFF, 1, true, 0xC1E0 | CREATE_SUSPENDED | DETACHED_PROCESS},
  };
  for (const row &r : rows)
    EXPECT_EQ(launch_creation_flags(r.priority, r.affinity, r.no_console), r.flags) << std::hex << r.priority;
}

// The test process stands for a service process that runs in a job of someone else's: the
// application first asks to leave it, so that on a system without nested jobs it can be put in a
// job of its own; a job that lets nothing leave keeps it. The job stays this process's for good,
// and is left allowing breakaway, as a process in no job would be treated.
TEST(create_application_process, leaves_a_job_of_the_service_process_when_the_job_allows_it) {
  owned_handle outer(CreateJobObjectW(nullptr, nullptr));
  ASSERT_TRUE(outer);
  auto allow_breakaway = [&](bool allowed) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = allowed ? JOB_OBJECT_LIMIT_BREAKAWAY_OK : 0;
    return SetInformationJobObject(outer.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) != FALSE;
  };
  ASSERT_TRUE(allow_breakaway(true));
  ASSERT_TRUE(AssignProcessToJobObject(outer.get(), GetCurrentProcess())) << GetLastError();
  struct row {
    bool allowed, outside;
  };
  const row rows[] = {{true, true}, {false, false}, {true, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.allowed ? "breakaway allowed" : "no breakaway");
    ASSERT_TRUE(allow_breakaway(r.allowed));
    std::wstring line = L"\"" + testapp_exe() + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION created = {};
    ASSERT_TRUE(create_application_process(line.data(), FALSE, CREATE_SUSPENDED | DETACHED_PROCESS, nullptr, &startup,
                                           &created))
        << GetLastError();
    owned_handle process(created.hProcess), thread(created.hThread);
    BOOL in_outer = TRUE;
    EXPECT_TRUE(IsProcessInJob(process.get(), outer.get(), &in_outer));
    EXPECT_EQ(in_outer == FALSE, r.outside);
    TerminateProcess(process.get(), 0);
    WaitForSingleObject(process.get(), 5000);
  }
}
