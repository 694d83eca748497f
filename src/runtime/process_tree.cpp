#include "config.h"
#include "owned.h"
#include "catalogue.h"
#include "runtime_internal.h"

#include <cstring>
#include <cwchar>
#include <iterator>

namespace {

bool file_time_is_zero(const FILETIME *time) { return !time->dwLowDateTime && !time->dwHighDateTime; }

}  // namespace

// Process ids are reused quickly: only a process created while the application lived can be
// one of its descendants, whatever its parent id says.
tree_membership tree_time_check(const FILETIME *application_created, const FILETIME *application_exited,
                                const FILETIME *entry_created) {
  if (!file_time_is_zero(application_created) && CompareFileTime(application_created, entry_created) > 0)
    return tree_membership::before_application;
  if (CompareFileTime(application_exited, entry_created) < 0) return tree_membership::after_exit;
  return tree_membership::member;
}

tree_membership belongs_to_tree(service_runtime *service, const PROCESSENTRY32W *entry, DWORD parent,
                                const FILETIME *parent_created, FILETIME *created_out) {
  if (entry->th32ParentProcessID != parent) return tree_membership::not_a_child;
  owned_handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, entry->th32ProcessID));
  if (!process) {
    DWORD error = GetLastError();
    number_text pid(entry->th32ProcessID);
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OPEN_PROCESS_FAILED, pid.text, service->settings->name, error_text(error),
                    nullptr);
    return tree_membership::not_opened;
  }
  FILETIME created = {};
  if (process_creation_time(process.get(), &created) != process_time::read) return tree_membership::no_creation_time;
  process.reset();
  if (created_out) *created_out = created;
  tree_membership result = tree_time_check(&service->creation_time, &service->exit_time, &created);
  if (result != tree_membership::member) return result;
  if (parent_created && !file_time_is_zero(parent_created) && CompareFileTime(&created, parent_created) < 0)
    return tree_membership::before_parent;
  return tree_membership::member;
}

// --- The application's job

// What a tree kill that uses the job needs of it: the ids of the processes in it, as the system
// lists them at one moment. The block is the system's own list structure.
struct job_process_list {
  heap_ptr<JOBOBJECT_BASIC_PROCESS_ID_LIST> block;
  DWORD count = 0;
  ULONG_PTR id(DWORD index) const { return block.get()->ProcessIdList[index]; }
  void clear(DWORD index) { block.get()->ProcessIdList[index] = 0; }
};

// Processes can join the job between the size query and the list, so a list that has grown in
// between is asked for again. Results: 0 listed, 1 the list could not be read (reported).
static int list_job_processes(service_runtime *service, HANDLE job, job_process_list *list) {
  DWORD room = 64;
  for (int attempt = 0; attempt < 8; ++attempt) {
    size_t bytes = sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + room * sizeof(ULONG_PTR);
    list->block.reset(static_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(heap_alloc_zero(bytes)));
    if (!list->block) {
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"job process list", L"list_job_processes()", nullptr);
      return 1;
    }
    // The structure holds room for one id itself; the extra room is beyond it.
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, list->block.get(), static_cast<DWORD>(bytes),
                                  nullptr)) {
      list->count = list->block.get()->NumberOfProcessIdsInList;
      return 0;
    }
    DWORD error = GetLastError();
    if (error != ERROR_MORE_DATA) {
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_PROCESS_ENUM_FAILED, service->settings->name, error_text(error),
                      nullptr);
      return 1;
    }
    DWORD assigned = list->block.get()->NumberOfAssignedProcesses;
    room = assigned > room ? assigned + 16 : room * 2;
  }
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_PROCESS_ENUM_FAILED, service->settings->name, error_text(ERROR_MORE_DATA),
                  nullptr);
  return 1;
}

static bool process_in_job(HANDLE process, HANDLE job) {
  BOOL member = FALSE;
  return IsProcessInJob(process, job, &member) && member;
}

void job_pid_text(const DWORD *pids, DWORD count, wchar_t *text, size_t capacity) {
  constexpr wchar_t more[] = L", ...";
  auto entry_text = [&](DWORD i, wchar_t(&entry)[16]) {
    // A pid with its comma always fits.
    static_cast<void>(format_text(entry, std::size(entry), i ? L", %lu" : L"%lu", static_cast<unsigned long>(pids[i])));
    return wcslen(entry);
  };
  wchar_t entry[16];
  size_t whole = 0;
  for (DWORD i = 0; i < count; ++i) whole += entry_text(i, entry);
  // A list that does not fit keeps back the room for saying so.
  size_t room = whole < capacity ? capacity : capacity - std::size(more) + 1;
  text[0] = L'\0';
  size_t used = 0;
  for (DWORD i = 0; i < count; ++i) {
    size_t length = entry_text(i, entry);
    if (used + length >= room) break;
    copy_text(text + used, capacity - used, entry);
    used += length;
  }
  if (whole >= capacity) copy_text(text + used, capacity - used, more);
}

HANDLE create_application_job(service_runtime *service) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_CREATE_JOB_FAILED, service->settings->name,
                    service->settings->application, error_text(error), nullptr);
    return nullptr;
  }
  // Whatever the application starts stays in the job, where the stop finds it, orphans included;
  // only a process that asks to start outside (CREATE_BREAKAWAY_FROM_JOB) may, and nothing leaves
  // without asking. When the service process ends without a stop (a crash, or being killed),
  // closing the job ends the application with it, so that a restarted service does not find the
  // old one still running. Only where termination is allowed: AppStopMethodSkip may ask for the
  // application to be left running, and then nothing is ended on its behalf either.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (service->settings->stop_method & STOP_BY_TERMINATE)
    limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    DWORD error = GetLastError();
    DWORD event =
        service->settings->stop_method & STOP_BY_TERMINATE ? EVT_JOB_LIMIT_FAILED : EVT_JOB_BREAKAWAY_LIMIT_FAILED;
    event_log_write(EVENTLOG_WARNING_TYPE, event, service->settings->name, service->settings->application,
                    error_text(error), nullptr);
  }
  return job;
}

HANDLE assign_application_job(service_runtime *service, HANDLE job, HANDLE process) {
  if (!job) return nullptr;
  // Where the service process itself runs in a job, the application is in that job from its
  // creation; systems without nested jobs then refuse a second one, and the launch goes on
  // without a job of its own.
  if (AssignProcessToJobObject(job, process)) return job;
  DWORD error = GetLastError();
  event_log_write(EVENTLOG_WARNING_TYPE, EVT_ASSIGN_JOB_FAILED, service->settings->name, service->settings->application,
                  error_text(error), nullptr);
  CloseHandle(job);
  return nullptr;
}

// The processes of the system as one snapshot saw them, copied out so that a walk through one
// level can go down into the next with a list of its own, or with the same one.
struct process_list {
  heap_ptr<PROCESSENTRY32W> entries;
  DWORD count = 0;
};

// Results: 0 listed (what could be read before an enumeration error, which is reported), 1 no
// list (reported).
static int take_process_list(service_runtime *service, process_list *list) {
  owned_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_PROCESS_SNAPSHOT_FAILED, service->settings->name, error_text(error),
                    nullptr);
    return 1;
  }
  DWORD room = 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(snapshot.get(), &entry)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_PROCESS_ENUM_FAILED, service->settings->name, error_text(error), nullptr);
    return 1;
  }
  DWORD error = ERROR_NO_MORE_FILES;
  for (;;) {
    if (list->count == room) {
      DWORD more = room ? room * 2 : 256;
      heap_ptr<PROCESSENTRY32W> larger(static_cast<PROCESSENTRY32W *>(heap_alloc_zero(more * sizeof entry)));
      if (!larger) {
        event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"process list", L"kill_tree()", nullptr);
        return list->count ? 0 : 1;
      }
      if (list->count) memcpy(larger.get(), list->entries.get(), list->count * sizeof entry);
      list->entries = std::move(larger);
      room = more;
    }
    list->entries.get()[list->count++] = entry;
    entry.dwSize = sizeof entry;
    if (!Process32NextW(snapshot.get(), &entry)) {
      error = GetLastError();
      break;
    }
  }
  if (error != ERROR_NO_MORE_FILES)
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_PROCESS_ENUM_FAILED, service->settings->name, error_text(error), nullptr);
  return 0;
}

namespace {

// One tree kill: what it was asked to do and how the job takes part.
struct tree_walk {
  service_runtime *service;
  DWORD exit_code;
  DWORD root_pid;
  HANDLE job;
  // Termination is allowed and there is a job: the descendants in it are ended together once the
  // walk is done, not one after another.
  bool job_ends_members;
  // Without termination, the job's processes as they were before the walk; the walk clears the
  // ones it stops itself, and what remains (descendants whose parent had already gone) is stopped
  // after it.
  job_process_list members;
  // The one snapshot that every level uses, when there is one (see kill_tree).
  const process_list *shared;
};

}  // namespace

// The entry that names a process of the tree as being ended.
static void announce_tree_member(const tree_walk *walk, DWORD pid) {
  number_text pid_text(pid), root_text(walk->root_pid);
  event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_KILLING_TREE_PROCESS, pid_text.text, root_text.text,
                  walk->service->settings->name, nullptr);
}

// Applies the stop methods to one process of the tree and says so when it survived.
static void stop_tree_member(tree_walk *walk, HANDLE process, DWORD pid) {
  service_runtime *service = walk->service;
  number_text pid_text(pid);
  announce_tree_member(walk, pid);
  if (kill_process(service, process, pid, walk->exit_code) == kill_result::stopped) return;
  DWORD error = GetLastError();
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) return;
  if (service->settings->stop_method & STOP_BY_TERMINATE) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_TERMINATE_FAILED, pid_text.text, service->settings->name,
                    error_text(error), nullptr);
  } else {
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_PROCESS_LEFT_RUNNING, service->settings->name, pid_text.text, L"KOVI",
                    L"AppStopMethodSkip", nullptr);
  }
}

// Stops one process of the tree. A descendant is opened again for the kill: `expected_created`
// (null for the application itself) makes sure that the handle is the very process that was
// checked, not one that took over its id after it ended.
static void kill_tree_process(tree_walk *walk, DWORD pid, const FILETIME *expected_created) {
  service_runtime *service = walk->service;
  owned_handle process(
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, pid));
  if (!process) {
    DWORD error = GetLastError();
    number_text pid_text(pid);
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OPEN_PROCESS_FAILED, pid_text.text, service->settings->name,
                    error_text(error), nullptr);
    return;
  }
  FILETIME created = {};
  if (expected_created &&
      (process_creation_time(process.get(), &created) != process_time::read ||
       CompareFileTime(&created, expected_created)))
    return;
  if (expected_created && walk->job_ends_members && process_in_job(process.get(), walk->job)) {
    // The stop methods have had their time on the application; what it left is ended with the
    // rest of the job when the walk is done.
    announce_tree_member(walk, pid);
    return;
  }
  for (DWORD i = 0; i < walk->members.count; ++i)
    if (walk->members.id(i) == pid) walk->members.clear(i);
  stop_tree_member(walk, process.get(), pid);
}

// A descendant outside the application's job left it on purpose: the job lets a process that
// asks for it (CREATE_BREAKAWAY_FROM_JOB) start outside, as an updater that stops and starts the
// service must, and what such a process starts is outside as well. It is no longer the service's,
// and a stop leaves it running. Without a job of the launch there is no telling.
static bool left_the_job(const tree_walk *walk, DWORD pid, const FILETIME *created) {
  if (!walk->job || !created) return false;
  owned_handle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid));
  FILETIME actual = {};
  // Gone, or its id taken over since it was checked: nothing of the tree to leave alone.
  if (!process || process_creation_time(process.get(), &actual) != process_time::read ||
      CompareFileTime(&actual, created))
    return false;
  // A process whose membership can't be read is treated as the service's.
  BOOL member = TRUE;
  return IsProcessInJob(process.get(), walk->job, &member) && !member;
}

// Kills `pid` (created at `created`; null for the application, whose creation time is the
// record's) and then, depth first, every child created after it while the application lived.
static void kill_subtree(tree_walk *walk, DWORD pid, const FILETIME *created) {
  service_runtime *service = walk->service;
  number_text pid_text(pid), code_text(walk->exit_code);
  if (left_the_job(walk, pid, created)) {
    event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_TREE_PROCESS_LEFT_JOB, service->settings->name, pid_text.text,
                    nullptr);
    return;
  }
  event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_KILLING_TREE, service->settings->name, pid_text.text, code_text.text,
                  nullptr);
  kill_tree_process(walk, pid, created);
  const FILETIME *parent_created = created ? created : &service->creation_time;

  // Each level takes a snapshot of its own, after its process has been stopped, unless the walk
  // shares one (see kill_tree).
  process_list own;
  const process_list *list = walk->shared;
  if (!list) {
    if (take_process_list(service, &own)) return;
    list = &own;
  }
  for (DWORD i = 0; i < list->count; ++i) {
    const PROCESSENTRY32W *entry = list->entries.get() + i;
    FILETIME child_created = {};
    if (belongs_to_tree(service, entry, pid, parent_created, &child_created) == tree_membership::member)
      kill_subtree(walk, entry->th32ProcessID, &child_created);
  }
}

// Ends everything still in the job with one call and waits, bounded, until it is gone: its
// processes may hold the application's output pipes, which the logging threads and a relaunch
// wait for. Handles are opened before the job is ended, so that the wait is on these very
// processes and not on others that take over their ids.
static void end_job_at_once(tree_walk *walk) {
  service_runtime *service = walk->service;
  job_process_list list;
  // An empty job has nothing to end. Without a list the job is ended all the same, unnamed.
  if (list_job_processes(service, walk->job, &list) == 0 && list.count == 0) return;
  heap_ptr<HANDLE> handles(static_cast<HANDLE *>(heap_alloc_zero(list.count * sizeof(HANDLE))));
  heap_ptr<DWORD> pids(static_cast<DWORD *>(heap_alloc_zero(list.count * sizeof(DWORD))));
  heap_ptr<wchar_t> text(static_cast<wchar_t *>(heap_alloc_zero(JOB_PID_TEXT_CAPACITY * sizeof(wchar_t))));
  DWORD opened = 0;
  for (DWORD i = 0; handles && pids && i < list.count; ++i) {
    DWORD pid = static_cast<DWORD>(list.id(i));
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process) continue;
    if (!process_in_job(process, walk->job)) {
      CloseHandle(process);
      continue;
    }
    handles.get()[opened] = process;
    pids.get()[opened++] = pid;
  }
  if (text && opened) {
    job_pid_text(pids.get(), opened, text.get(), JOB_PID_TEXT_CAPACITY);
    event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_ENDING_JOB, service->settings->name, text.get(), nullptr);
  }
  if (!TerminateJobObject(walk->job, walk->exit_code)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_TERMINATE_JOB_FAILED, service->settings->name, error_text(error), nullptr);
  } else {
    ULONGLONG deadline = GetTickCount64() + JOB_END_WAIT_MS;
    for (DWORD first = 0; first < opened; first += MAXIMUM_WAIT_OBJECTS) {
      DWORD group = opened - first < MAXIMUM_WAIT_OBJECTS ? opened - first : MAXIMUM_WAIT_OBJECTS;
      ULONGLONG now = GetTickCount64();
      WaitForMultipleObjects(group, handles.get() + first, TRUE,
                             now < deadline ? static_cast<DWORD>(deadline - now) : 0);
    }
    DWORD left = 0;
    for (DWORD i = 0; i < opened; ++i)
      if (WaitForSingleObject(handles.get()[i], 0) == WAIT_TIMEOUT) pids.get()[left++] = pids.get()[i];
    if (left && text) {
      job_pid_text(pids.get(), left, text.get(), JOB_PID_TEXT_CAPACITY);
      number_text waited(JOB_END_WAIT_MS);
      event_log_write(EVENTLOG_WARNING_TYPE, EVT_JOB_PROCESSES_LEFT, service->settings->name, text.get(), waited.text,
                      nullptr);
    }
  }
  for (DWORD i = 0; i < opened; ++i) CloseHandle(handles.get()[i]);
}

// Without termination: the job's processes that the walk did not reach (their parent had already
// gone) get the stop methods one by one, as the walk gives them to what it finds.
static void stop_job_leftovers(tree_walk *walk) {
  for (DWORD i = 0; i < walk->members.count; ++i) {
    DWORD pid = static_cast<DWORD>(walk->members.id(i));
    if (!pid || pid == walk->root_pid) continue;
    owned_handle process(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_TERMINATE, FALSE, pid));
    // Gone since the list was taken, or its id now belongs to a process outside the job.
    if (!process || !process_in_job(process.get(), walk->job)) continue;
    stop_tree_member(walk, process.get(), pid);
  }
}

void kill_tree(service_runtime *service, DWORD pid, DWORD exit_code, DWORD root_pid) {
  tree_walk walk = {service, exit_code, root_pid, service->job_handle.get(), false, {}, nullptr};
  walk.job_ends_members = walk.job && (service->settings->stop_method & STOP_BY_TERMINATE);
  if (walk.job && !walk.job_ends_members) list_job_processes(service, walk.job, &walk.members);
  // A walk that leaves its descendants to the job stops none of them on the way, so the tree does
  // not change under it and one snapshot serves every level; whatever starts after the snapshot
  // is in the job as well. Under Wine a snapshot costs tens of milliseconds with a hundred
  // processes about, which a snapshot per level multiplies by the width of the tree.
  process_list shared;
  if (pid && walk.job_ends_members && take_process_list(service, &shared) == 0) walk.shared = &shared;
  if (pid) kill_subtree(&walk, pid, nullptr);
  if (walk.job) {
    if (walk.job_ends_members)
      end_job_at_once(&walk);
    else
      stop_job_leftovers(&walk);
    service->job_handle.reset();
  }
}
