// A command line run beside the application: in its job, its folder and its environment, without
// a window, and ended at a deadline kovi keeps or when the service stops.
#include "base.h"
#include "owned.h"
#include "runtime_internal.h"

command_end run_job_command(const job_command &command, HANDLE cancel, ULONGLONG deadline, DWORD *code) {
  *code = 0;
  heap_ptr<wchar_t> line(heap_copy_text(command.line));
  if (!line) {
    *code = ERROR_NOT_ENOUGH_MEMORY;
    return command_end::not_started;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created = {};
  // Suspended until it is in the job, so that nothing it starts escapes the job.
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | (command.environment ? CREATE_UNICODE_ENVIRONMENT : 0);
  const wchar_t *directory = command.directory && command.directory[0] ? command.directory : nullptr;
  if (!CreateProcessW(nullptr, line.get(), nullptr, nullptr, FALSE, flags, const_cast<wchar_t *>(command.environment),
                      directory, &startup, &created)) {
    *code = GetLastError();
    return command_end::not_started;
  }
  owned_handle process(created.hProcess), thread(created.hThread);
  if (command.job) static_cast<void>(AssignProcessToJobObject(command.job, process.get()));
  ResumeThread(thread.get());
  ULONGLONG now = GetTickCount64();
  DWORD left = deadline > now ? static_cast<DWORD>(deadline - now > 0x7FFFFFFE ? 0x7FFFFFFE : deadline - now) : 0;
  HANDLE objects[] = {cancel, process.get()};
  DWORD woke = WaitForMultipleObjects(2, objects, FALSE, left);
  if (woke != WAIT_OBJECT_0 + 1) {
    // Ended here; what it started goes with the job.
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 1000);
    return woke == WAIT_OBJECT_0 ? command_end::cancelled : command_end::timed_out;
  }
  if (!GetExitCodeProcess(process.get(), code)) *code = 1;
  return command_end::exited;
}
