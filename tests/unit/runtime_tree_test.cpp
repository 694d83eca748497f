// Which processes belong to the application's tree: parent ids, and the times that keep reused
// process ids out.
#include <gtest/gtest.h>

#include "config.h"
#include "harness/harness.h"
#include "runtime_internal.h"

namespace {

FILETIME at(uint64_t ticks) { return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}; }

}  // namespace

TEST(tree_time_check, takes_only_processes_created_while_the_application_lived) {
  struct row {
    uint64_t created, exited, entry;
    int result;
  };
  const row rows[] = {
      {1000, 2000, 1500, 0},
      {1000, 2000, 1000, 0},  // the same instant as the application: not before it
      {1000, 2000, 2000, 0},  // the same instant as the exit: not after it
      {1000, 2000, 999, 4},
      {1000, 2000, 2001, 5},
      {0, 2000, 5, 0},  // unknown creation time excludes nothing by age
      {0, 2000, 2001, 5},
  };
  for (const row &r : rows) {
    FILETIME created = at(r.created), exited = at(r.exited), entry = at(r.entry);
    EXPECT_EQ(tree_time_check(&created, &exited, &entry), r.result) << r.created << " " << r.exited << " " << r.entry;
  }
}

// A real child of this test process stands in for a child of the application.
TEST(belongs_to_tree, checks_the_parent_then_the_times_of_a_real_process) {
  kovi_service_t *service = alloc_kovi_service();
  ASSERT_TRUE(service);
  wcscpy(service->name, L"tree");
  std::wstring line = L"\"" + testapp_exe() + L"\" --sleep 20000";
  STARTUPINFOW startup = {sizeof startup};
  PROCESS_INFORMATION child = {};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
  FILETIME child_created = {};
  ASSERT_EQ(process_creation_time(child.hProcess, &child_created), 0);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  entry.th32ProcessID = child.dwProcessId;
  entry.th32ParentProcessID = GetCurrentProcessId();

  ULARGE_INTEGER created = {{child_created.dwLowDateTime, child_created.dwHighDateTime}};
  auto set_times = [&](int64_t before_child, int64_t after_child) {
    service->creation_time = at(created.QuadPart + before_child);
    service->exit_time = at(created.QuadPart + after_child);
  };
  set_times(-10000000, 10000000);
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId()), 0);
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId() + 4), 1);
  // The application started after this process: its id was reused.
  set_times(10, 10000000);
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId()), 4);
  // Created after the application had exited: not one of its processes.
  set_times(-10000000, -10);
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId()), 5);
  // Inside the application's lifetime but older than the process now holding its parent's id:
  // the parent it was started by is gone and the id is someone else's.
  set_times(-10000000, 10000000);
  FILETIME newer_parent = at(created.QuadPart + 10), older_parent = at(created.QuadPart - 10), seen = {};
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId(), &newer_parent), 6);
  EXPECT_EQ(belongs_to_tree(service, &entry, GetCurrentProcessId(), &older_parent, &seen), 0);
  EXPECT_EQ(CompareFileTime(&seen, &child_created), 0);

  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, 5000);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  cleanup_kovi_service(service);
}

// A process that has ended and left no handle behind cannot be opened.
TEST(belongs_to_tree, a_process_that_cannot_be_opened_is_left_out) {
  kovi_service_t *service = alloc_kovi_service();
  ASSERT_TRUE(service);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  entry.th32ProcessID = 0xFFFFFFF0;
  entry.th32ParentProcessID = 42;
  EXPECT_EQ(belongs_to_tree(service, &entry, 42), 2);
  cleanup_kovi_service(service);
}
