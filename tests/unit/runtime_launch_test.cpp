// The pure parts of a launch: the command line and the creation flags handed to CreateProcess.
#include <gtest/gtest.h>

#include "config.h"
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
