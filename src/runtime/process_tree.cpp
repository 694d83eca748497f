#include "config.h"
#include "owned.h"
#include "catalogue.h"
#include "runtime_internal.h"

#include <cwchar>
#include <iterator>

namespace {

bool file_time_is_zero(const FILETIME *time) { return !time->dwLowDateTime && !time->dwHighDateTime; }

}  // namespace

// Process ids are reused quickly: only a process created while the application lived can be
// one of its descendants, whatever its parent id says.
int tree_time_check(const FILETIME *application_created, const FILETIME *application_exited,
                    const FILETIME *entry_created) {
  if (!file_time_is_zero(application_created) && CompareFileTime(application_created, entry_created) > 0) return 4;
  if (CompareFileTime(application_exited, entry_created) < 0) return 5;
  return 0;
}

int belongs_to_tree(kovi_service_t *service, const PROCESSENTRY32W *entry, DWORD parent,
                    const FILETIME *parent_created, FILETIME *created_out) {
  if (entry->th32ParentProcessID != parent) return 1;
  owned_handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry->th32ProcessID));
  if (!process) {
    DWORD error = GetLastError();
    number_text pid(entry->th32ProcessID);
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OPEN_PROCESS_FAILED, pid.text, service->name, error_text(error), nullptr);
    return 2;
  }
  FILETIME created = {};
  if (process_creation_time(process.get(), &created)) return 3;
  process.reset();
  if (created_out) *created_out = created;
  int result = tree_time_check(&service->creation_time, &service->exit_time, &created);
  if (result) return result;
  if (parent_created && !file_time_is_zero(parent_created) && CompareFileTime(&created, parent_created) < 0) return 6;
  return 0;
}

// Stops one process of the tree and says so when it survived. A descendant is opened again for
// the kill: `expected_created` (null for the application itself) makes sure that the handle is
// the very process that was checked, not one that took over its id after it ended.
static void kill_tree_process(kovi_service_t *service, DWORD pid, DWORD exit_code, DWORD root_pid,
                              const FILETIME *expected_created) {
  number_text pid_text(pid);
  owned_handle process(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, pid));
  if (!process) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OPEN_PROCESS_FAILED, pid_text.text, service->name, error_text(error),
                    nullptr);
    return;
  }
  FILETIME created = {};
  if (expected_created && (process_creation_time(process.get(), &created) || CompareFileTime(&created, expected_created)))
    return;
  number_text root_text(root_pid);
  event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_KILLING_TREE_PROCESS, pid_text.text, root_text.text, service->name,
                  nullptr);
  if (kill_process(service, process.get(), pid, exit_code) == KILL_STOPPED) return;
  DWORD error = GetLastError();
  DWORD code = 0;
  if (GetExitCodeProcess(process.get(), &code) && code != STILL_ACTIVE) return;
  if (service->stop_method & STOP_BY_TERMINATE) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_TERMINATE_FAILED, pid_text.text, service->name, error_text(error),
                    nullptr);
  } else {
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_PROCESS_LEFT_RUNNING, service->name, pid_text.text, L"KOVI",
                    L"AppStopMethodSkip", nullptr);
  }
}

// Kills `pid` (created at `created`; null for the application, whose creation time is the
// record's) and then, depth first, every child created after it while the application lived.
static void kill_subtree(kovi_service_t *service, DWORD pid, const FILETIME *created, DWORD exit_code,
                         DWORD root_pid) {
  number_text pid_text(pid), code_text(exit_code);
  event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_KILLING_TREE, service->name, pid_text.text, code_text.text, nullptr);
  kill_tree_process(service, pid, exit_code, root_pid, created);
  const FILETIME *parent_created = created ? created : &service->creation_time;

  owned_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_PROCESS_SNAPSHOT_FAILED, service->name, error_text(error), nullptr);
    return;
  }
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_PROCESS_ENUM_FAILED, service->name, error_text(error), nullptr);
    return;
  }
  DWORD error = ERROR_NO_MORE_FILES;
  for (;;) {
    // Depth first: each level takes a snapshot of its own.
    FILETIME child_created = {};
    if (belongs_to_tree(service, &entry, pid, parent_created, &child_created) == 0)
      kill_subtree(service, entry.th32ProcessID, &child_created, exit_code, root_pid);
    entry.dwSize = sizeof entry;
    if (!Process32NextW(snapshot.get(), &entry)) {
      error = GetLastError();
      break;
    }
  }
  if (error != ERROR_NO_MORE_FILES)
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_PROCESS_ENUM_FAILED, service->name, error_text(error), nullptr);
}

void kill_tree(kovi_service_t *service, DWORD pid, DWORD exit_code, DWORD root_pid) {
  if (pid) kill_subtree(service, pid, nullptr, exit_code, root_pid);
}
