#include "base.h"
#include "catalogue.h"
#include "runtime_internal.h"

// False (logged) when the times cannot be read.
static bool read_process_times(HANDLE process, FILETIME *created, FILETIME *exited) {
  FILETIME kernel, user;
  if (GetProcessTimes(process, created, exited, &kernel, &user)) return true;
  DWORD error = GetLastError();
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_GET_PROCESS_TIMES_FAILED, error_text(error), nullptr);
  return false;
}

process_time process_creation_time(HANDLE process, FILETIME *time) {
  FILETIME created, exited;
  if (!read_process_times(process, &created, &exited)) return process_time::not_read;
  *time = created;
  return process_time::read;
}

process_time process_exit_time(HANDLE process, FILETIME *time) {
  FILETIME created, exited;
  if (!read_process_times(process, &created, &exited)) return process_time::not_read;
  if (!exited.dwLowDateTime && !exited.dwHighDateTime) return process_time::not_exited;
  *time = exited;
  return process_time::read;
}
