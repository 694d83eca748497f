#include "entry.h"
#include "owned.h"
#include "catalogue.h"
#include "config.h"

#include <tlhelp32.h>

#include <cstring>
#include <cwchar>

// A stop ends everything in the application's job, and a process the application started to stop
// or restart its own service (directly, or through a helper that has gone since) is in that job:
// the stop it asked for would end it half-way, and a restart would never start the service again.
// Such a command is carried on by a copy of this program started outside the job, which the job
// allows a process that asks for it; this process passes on the copy's output and exit code for
// as long as it lives.
namespace {

// The process id of the service when it runs, 0 otherwise or when it can't be asked (the command
// itself then says why). The name is a key name or a display name, as the control verbs take it.
DWORD running_service_pid(const wchar_t *name) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return 0;
  owned_service service(OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS));
  if (!service) {
    wchar_t key[SERVICE_NAME_CAPACITY] = {};
    DWORD length = static_cast<DWORD>(std::size(key));
    if (!GetServiceKeyNameW(manager.get(), name, key, &length)) return 0;
    service.reset(OpenServiceW(manager.get(), key, SERVICE_QUERY_STATUS));
    if (!service) return 0;
  }
  SERVICE_STATUS_PROCESS status = {};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status), sizeof status,
                            &needed))
    return 0;
  return status.dwCurrentState == SERVICE_STOPPED ? 0 : status.dwProcessId;
}

// The ids of the processes in this process's own job, or null when the system can't list them
// (not every system takes the null handle that names the caller's job).
heap_ptr<JOBOBJECT_BASIC_PROCESS_ID_LIST> own_job_processes() {
  for (DWORD room = 64; room <= 65536; room *= 4) {
    size_t bytes = sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) + room * sizeof(ULONG_PTR);
    heap_ptr<JOBOBJECT_BASIC_PROCESS_ID_LIST> list(
        static_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST *>(heap_alloc_zero(bytes)));
    if (!list) return list;
    if (QueryInformationJobObject(nullptr, JobObjectBasicProcessIdList, list.get(), static_cast<DWORD>(bytes),
                                  nullptr)) {
      // Processes may have joined since the count was taken.
      if (list.get()->NumberOfProcessIdsInList == list.get()->NumberOfAssignedProcesses) return list;
    } else if (GetLastError() != ERROR_MORE_DATA) {
      return {};
    }
  }
  return {};
}

// Whether this process is in the job of the service whose process is `service_pid`: its job holds
// a child of the service process, the application. A job that can't be listed is taken to be
// the service's: a copy outside it does the same work, where a stop that ends this process would
// leave the work half done.
bool in_job_of(DWORD service_pid) {
  BOOL in_job = FALSE;
  if (!IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) || !in_job) return false;
  heap_ptr<JOBOBJECT_BASIC_PROCESS_ID_LIST> members(own_job_processes());
  if (!members) return true;
  owned_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return true;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID != service_pid) continue;
    for (DWORD i = 0; i < members.get()->NumberOfProcessIdsInList; ++i)
      if (members.get()->ProcessIdList[i] == entry.th32ProcessID) return true;
  }
  return false;
}

struct relay {
  HANDLE pipe;
  FILE *stream;
};

DWORD WINAPI relay_stream(void *context) {
  relay *r = static_cast<relay *>(context);
  relay_utf8(r->pipe, r->stream);
  return 0;
}

// The copy's standard output and error are pipes of this process, and it inherits nothing else:
// the handles this process got from the application (its output pipes among them) would hold up
// the stop that waits for them to close.
struct copy_pipes {
  owned_handle out_read, out_write, err_read, err_write;
  bool create() {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreatePipe(out_read.put(), out_write.put(), &inherit, 0) &&
        CreatePipe(err_read.put(), err_write.put(), &inherit, 0) &&
        SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0) &&
        SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  }
};

// Starts the copy outside the job with the arguments this process was given. Results: 0 started
// (*process), else the error of the failed step.
DWORD start_copy(const wchar_t *program_name, copy_pipes *pipes, PROCESS_INFORMATION *process) {
  heap_ptr<wchar_t> path(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  heap_ptr<wchar_t> line(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  if (!path || !line) return ERROR_NOT_ENOUGH_MEMORY;
  DWORD length = GetModuleFileNameW(nullptr, path.get(), PATH_CAPACITY);
  if (!length || length >= PATH_CAPACITY) return length ? ERROR_INSUFFICIENT_BUFFER : GetLastError();
  if (format_text(line.get(), PATH_CAPACITY, L"\"%s\" %s", path.get(),
                  elevated_parameters(GetCommandLineW(), program_name)) != format_result::formatted)
    return ERROR_INSUFFICIENT_BUFFER;
  if (!pipes->create()) return GetLastError();

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  heap_ptr<BYTE> attributes(static_cast<BYTE *>(heap_alloc_zero(size)));
  if (!attributes) return ERROR_NOT_ENOUGH_MEMORY;
  auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.get());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return GetLastError();
  HANDLE inherited[] = {pipes->out_write.get(), pipes->err_write.get()};
  DWORD error = 0;
  if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                nullptr)) {
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdOutput = pipes->out_write.get();
    startup.StartupInfo.hStdError = pipes->err_write.get();
    startup.lpAttributeList = list;
    // Without a console the copy gets no Control-C of the stop, which goes to the application's
    // console and everything attached to it.
    DWORD flags = CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(path.get(), line.get(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup.StartupInfo,
                        process))
      error = GetLastError();
  } else {
    error = GetLastError();
  }
  DeleteProcThreadAttributeList(list);
  pipes->out_write.reset();
  pipes->err_write.reset();
  return error;
}

}  // namespace

bool stop_from_outside_job(const wchar_t *program_name, const wchar_t *service_name, int *exit_code) {
  DWORD service_pid = running_service_pid(service_name);
  if (!service_pid || !in_job_of(service_pid)) return false;
  copy_pipes pipes;
  PROCESS_INFORMATION process = {};
  DWORD error = start_copy(program_name, &pipes, &process);
  if (error) {
    // The job does not let this process go: the command goes on here, and may be ended with it.
    write_message(stderr, MSG_JOB_NO_BREAKAWAY, service_name, error_text(error));
    return false;
  }
  owned_handle copy(process.hProcess), copy_thread(process.hThread);
  number_text pid(process.dwProcessId);
  write_message(stderr, MSG_JOB_CARRIED_ON, service_name, pid.text);
  relay err = {pipes.err_read.get(), stderr}, out = {pipes.out_read.get(), stdout};
  owned_handle err_thread(CreateThread(nullptr, 0, relay_stream, &err, 0, nullptr));
  relay_stream(&out);
  // Without a thread of its own the copy's errors are passed on after its output.
  if (err_thread)
    WaitForSingleObject(err_thread.get(), INFINITE);
  else
    relay_stream(&err);
  WaitForSingleObject(copy.get(), INFINITE);
  DWORD code = EXIT_CODE_FAILURE;
  GetExitCodeProcess(copy.get(), &code);
  *exit_code = static_cast<int>(code);
  return true;
}
