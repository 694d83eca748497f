#include "config.h"
#include "base.h"
#include "owned.h"
#include "redirection.h"
#include "catalogue.h"
#include "runtime_internal.h"

#include <cwchar>
#include <iterator>

// A stop may arrive while a launch is under way: on the halt thread, at any point of
// start_service, which runs on the service-main thread (the first launch, and every restart, which
// the exit wait on that thread calls). How the two are kept apart:
//
// - halt_service first calls begin_stopping, which under the service-state lock marks the
//   service as stopping for good (allow_restart cleared and never set again) and takes the
//   registered exit wait out of the record.
// - The launch creates its process suspended, publishes it (process_handle, pid, thread_handle),
//   writes the console's title and banner, lets go of the console and resumes the process inside
//   one section under the same lock, and gives up at the start of that section when the service
//   is stopping. So either the stop comes first and nothing is created, or the process is
//   published and running before halt_service looks for it, and the stop kills it. A stop that
//   arrives meanwhile waits at most until the console's host answers the title and the banner.
// - The start wait waits on a handle of the launch's own (a duplicate), because the stop closes
//   process_handle while the wait may still be pending.
// - After the start wait the running report, and in start_and_watch the registration of the
//   exit wait, are each made under the lock and only when the service is not stopping: a launch
//   that a stop overtook ends with START_ABANDONED, reports nothing and registers nothing.
// - report_service_status sends nothing once the stopped report has gone out, and while a stop
//   is under way nothing but stop-pending and stopped: the stopped report is always the last.

format_result build_command_line(const wchar_t *application, const wchar_t *parameters, wchar_t *line,
                                 size_t capacity) {
  if (!capacity) return format_result::too_long;
  if (format_text(line, capacity, L"\"%s\" %s", application, parameters) != format_result::formatted) {
    line[0] = L'\0';
    return format_result::too_long;
  }
  return format_result::formatted;
}

// A console program started by a process without a console gets a new console of its own from
// the system, so "no console" takes DETACHED_PROCESS: without it the application would have a
// console after all, and the Control-C stop method would find it.
DWORD launch_creation_flags(DWORD priority, uint64_t affinity, bool no_console) {
  return (priority & PRIORITY_MASK) | (affinity ? CREATE_SUSPENDED : 0) | (no_console ? DETACHED_PROCESS : 0);
}

BOOL create_application_process(wchar_t *command_line, BOOL inherit, DWORD flags, const wchar_t *directory,
                                STARTUPINFOW *startup, PROCESS_INFORMATION *created) {
  BOOL in_job = FALSE;
  if (IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job &&
      CreateProcessW(nullptr, command_line, nullptr, nullptr, inherit, flags | CREATE_BREAKAWAY_FROM_JOB, nullptr,
                     directory, startup, created))
    return TRUE;
  return CreateProcessW(nullptr, command_line, nullptr, nullptr, inherit, flags, nullptr, directory, startup, created);
}

void release_startup_handles(STARTUPINFOW *startup) {
  HANDLE *handles[] = {&startup->hStdInput, &startup->hStdOutput, &startup->hStdError};
  for (HANDLE *handle : handles) {
    if (*handle && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
    *handle = nullptr;
  }
}

// The new process runs on the processors it asked for that the system has; it is still suspended.
static void start_service_set_affinity(service_runtime *service, HANDLE process) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  DWORD_PTR mask = static_cast<DWORD_PTR>(service->settings->app_affinity);
  if (GetProcessAffinityMask(process, &process_mask, &system_mask)) {
    mask &= system_mask;
  } else {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_GET_AFFINITY_FAILED, service->settings->name, error_text(error), nullptr);
  }
  if (!SetProcessAffinityMask(process, mask)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_SET_AFFINITY_FAILED, service->settings->name, error_text(error),
                    nullptr);
  }
}

// Takes back what a launch prepared for a process it does not create.
static void start_service_undo(service_runtime *service, STARTUPINFOW *startup) {
  release_startup_handles(startup);
  if (!service->settings->app_no_console) FreeConsole();
  restore_environment(service->initial_environment.get());
}

// Prepares the environment and the handles, then creates and publishes the process under the
// service-state lock (see the top of this file); the preparation stays outside the lock, since
// it talks to the service manager and the file system. Results: 0 created (*watch: a handle of
// the caller's own, or null), START_ABANDONED a stop came first, SERVICE_EXIT_CREATE_PROCESS or
// SERVICE_EXIT_STANDARD_HANDLES the exit code to stop with (reported).
static start_result start_service_create(service_runtime *service, launch_kind kind, wchar_t *command_line,
                                         HANDLE *watch) {
  if (service_stopping()) return START_ABANDONED;
  if (service->settings->app_environment) replace_environment(service->settings->app_environment);
  if (service->settings->app_environment_extra) apply_environment_block(service->settings->app_environment_extra, true);
  // The file's variables win over both blocks. A launch without them is refused: a server
  // started without its secrets does more harm than one that is not started.
  if (service->settings->app_environment_file[0] &&
      apply_environment_file(service->settings->name, service->settings->app_environment_file) !=
          environment_file_result::applied) {
    restore_environment(service->initial_environment.get());
    return START_ENVIRONMENT_FILE_FAILED;
  }

  // The previous launch's logging threads finish copying what is left in their pipes, and let go
  // of their files, before this launch rotates and reopens them.
  if (wait_for_logging_threads(&service->output, LOGGING_DRAIN_MS) == logging_drain::timed_out) {
    number_text ms(LOGGING_DRAIN_MS);
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_LOGGING_NOT_ENDED, service->settings->name, ms.text, nullptr);
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  // The application starts on the service's own desktop, named as the service was given it: its
  // windows are where the stop's window method looks for them, whether or not this process has
  // used its desktop yet.
  STARTUPINFOW own = {};
  own.cb = sizeof own;
  GetStartupInfoW(&own);
  startup.lpDesktop = own.lpDesktop;
  // The console comes first: the standard handles without a file of their own are the console's.
  service_console console;
  create_service_console(service->settings, &console);
  if (setup_standard_handles(service->settings, &service->output, &startup) != handles_result::set_up) {
    // A relaunch will be tried again: its warning says so instead.
    if (kind == launch_kind::first)
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_IO_SETUP_FAILED, service->settings->name, nullptr);
    if (!service->settings->app_no_console) FreeConsole();
    release_startup_handles(&startup);
    return START_HANDLES_FAILED;
  }
  {
    service_state_guard guard;
    if (service_stopping()) {
      start_service_undo(service, &startup);
      return START_ABANDONED;
    }
    PROCESS_INFORMATION created = {};
    BOOL inherit = (startup.dwFlags & STARTF_USESTDHANDLES) != 0;
    // The process is created suspended: it is in its job before it can start anything, so every
    // process it starts belongs to the job too, and the console's host comes up while the process
    // is being created.
    owned_handle job(create_application_job(service));
    DWORD flags = launch_creation_flags(service->settings->app_priority, service->settings->app_affinity,
                                        service->settings->app_no_console != 0) |
        CREATE_SUSPENDED;
    if (!create_application_process(command_line, inherit, flags, service->settings->app_directory, &startup,
                                    &created)) {
      DWORD error = GetLastError();
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_CREATE_PROCESS_FAILED, service->settings->name,
                      service->settings->application, error_text(error), nullptr);
      start_service_undo(service, &startup);
      return START_PROCESS_NOT_CREATED;
    }
    service->process_handle.reset(created.hProcess);
    service->pid = created.dwProcessId;
    service->thread_handle.reset(created.hThread);
    service->job_handle.reset(assign_application_job(service, job.release(), created.hProcess));
    if (process_creation_time(created.hProcess, &service->creation_time) != process_time::read)
      service->creation_time = {};
    supervision_launched(service, kind == launch_kind::first);
    // Title and banner are on the console before the application runs and can write there.
    dress_service_console(&console);
    // The console now belongs to the application alone, and kill_console can attach to it later.
    start_service_undo(service, &startup);
    if (service->settings->app_affinity) start_service_set_affinity(service, created.hProcess);
    ResumeThread(created.hThread);
    if (!DuplicateHandle(GetCurrentProcess(), created.hProcess, GetCurrentProcess(), watch, SYNCHRONIZE, FALSE, 0))
      *watch = nullptr;
  }
  // Outside the lock: the window's menu is user32's, which may still have to be loaded.
  disable_console_close(&console);
  return START_STARTED;
}

// Holds the service in its pending or paused state until the application has lived through
// AppThrottle or 20000 ms have passed, reports running, and clears the back-off after a run of
// the whole AppThrottle. Results: START_STARTED, START_ABANDONED when a stop overtook the launch,
// START_NEVER_HEALTHY when AppReadiness waited in vain (reported).
static start_result start_service_wait(service_runtime *service, launch_kind kind, HANDLE watch) {
  DWORD first_wait = service->settings->app_throttle;
  // With AppReadiness the first start reports running once a check has found the application
  // healthy, and fails when none does in time.
  if (kind == launch_kind::first) {
    wchar_t last_failure[1024] = {};
    DWORD limit = 0;
    readiness ready = wait_for_readiness(service, watch, last_failure, std::size(last_failure), &limit);
    if (ready == readiness::stopping) return START_ABANDONED;
    if (ready == readiness::never_healthy) {
      number_text limit_text(limit);
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_NEVER_HEALTHY, service->settings->name, service->settings->application,
                      limit_text.text, last_failure, nullptr);
      return START_NEVER_HEALTHY;
    }
    // An exit meanwhile is handled by the wait below as after any other hold.
    if (ready == readiness::healthy || ready == readiness::exited) first_wait = 0;
  }
  if (first_wait > START_WAIT_LIMIT) {
    number_text throttle(service->settings->app_throttle), limit(START_WAIT_LIMIT);
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_START_WAIT_CAPPED, service->settings->name, throttle.text, L"KOVI",
                    limit.text, nullptr);
    first_wait = START_WAIT_LIMIT;
  }
  // A client that waits for a pending service gives up when the wait hint passes without the
  // checkpoint moving on: the first start announces the whole hold in its hint.
  if (watch) {
    service_state_guard guard;
    if (!service_stopping() && service->status.dwCurrentState == SERVICE_START_PENDING) {
      ++service->status.dwCheckPoint;
      report_service_state(service, SERVICE_START_PENDING, first_wait + START_WAIT_HINT_MARGIN);
    }
  }
  // Without a handle of its own the launch cannot watch the process safely; it then reports
  // running at once and leaves the back-off as it is.
  DWORD waited = watch ? WaitForSingleObject(watch, first_wait) : WAIT_FAILED;
  {
    service_state_guard guard;
    if (service_stopping()) return START_ABANDONED;
    report_service_state(service, SERVICE_RUNNING, KEEP_WAIT_HINT);
  }
  if (waited == WAIT_TIMEOUT) {
    if (service->settings->app_throttle > first_wait) {
      if (WaitForSingleObject(watch, service->settings->app_throttle - first_wait) == WAIT_TIMEOUT)
        service->throttle_count = 0;
    } else {
      service->throttle_count = 0;
    }
  }
  // A configured restart delay applies after successful runs too.
  if (service->settings->app_restart_delay && service->throttle_count == 0) service->throttle_count = 1;
  return START_STARTED;
}

// The launch failed with `code`. The first launch of a start stops the service with it; the entry
// comes before the stopped report: once the service manager has that, the dispatcher returns and
// the process ends, whatever this thread had still to write. A relaunch leaves the service up for
// its caller to try again.
static start_result start_failed(service_runtime *service, launch_kind kind, start_result code, DWORD reason_id,
                                 DWORD *reason) {
  if (reason) *reason = reason_id;
  if (kind != launch_kind::first) return code;
  number_text code_text(static_cast<DWORD>(code));
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_START_FAILED, service->settings->application, service->settings->name,
                  code_text.text, nullptr);
  // The stop ends with the code it was given.
  halt_service(service, static_cast<DWORD>(code), true, true);
  return code;
}

// The event text that says why a launch failed, as a relaunch's warning names it.
static DWORD start_failure_reason(start_result created) {
  switch (created) {
    case START_HANDLES_FAILED: return EVT_REASON_STANDARD_HANDLES;
    case START_ENVIRONMENT_FILE_FAILED: return EVT_REASON_ENVIRONMENT_FILE;
    default: return EVT_REASON_CREATE_PROCESS;
  }
}

start_result start_service(service_runtime *service, launch_kind kind, DWORD *reason) {
  {
    service_state_guard guard;
    if (service_stopping()) return START_ABANDONED;
    service->exit_handled = 0;
    service->allow_restart = true;
  }
  if (service->process_handle) return START_STARTED;

  if (load_parameters(service->settings, true) != parameters_load_result::loaded) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_GET_PARAMETERS_FAILED, service->settings->name, nullptr);
    return start_failed(service, kind, START_PARAMETERS_UNUSABLE, EVT_REASON_PARAMETERS, reason);
  }
  heap_ptr<wchar_t> command_line(static_cast<wchar_t *>(heap_alloc_zero((PATH_CAPACITY + 1) * sizeof(wchar_t))));
  if (!command_line ||
      build_command_line(service->settings->application, service->settings->app_parameters, command_line.get(),
                         PATH_CAPACITY + 1) != format_result::formatted) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"command line", L"start_service", nullptr);
    return start_failed(service, kind, START_PARAMETERS_UNUSABLE, EVT_REASON_COMMAND_LINE, reason);
  }
  if (kind != launch_kind::retry) restart_backoff(service);

  HANDLE watch = nullptr;
  start_result created = start_service_create(service, kind, command_line.get(), &watch);
  if (created == START_ABANDONED) return START_ABANDONED;
  if (created != START_STARTED) return start_failed(service, kind, created, start_failure_reason(created), reason);
  owned_handle own_watch(watch);
  start_result waited = start_service_wait(service, kind, own_watch.get());
  if (waited == START_NEVER_HEALTHY) return start_failed(service, kind, START_NEVER_HEALTHY, 0, reason);
  return waited;
}

start_result start_and_watch(service_runtime *service, launch_kind kind, DWORD *reason) {
  start_result result = start_service(service, kind, reason);
  if (result != START_STARTED) return result;
  // A stop may have come during the start wait (after the running report, while AppThrottle runs
  // out) and ended the application: then the launch is over, and "started" would follow the stop.
  // The entry is written under the lock, so that it comes before the events of a stop that
  // begins now.
  service_state_guard guard;
  if (service_stopping()) return START_ABANDONED;
  event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_STARTED, service->settings->application,
                  service->settings->app_parameters, service->settings->name, service->settings->app_directory,
                  nullptr);
  service->wait_handle.reset(register_exit_wait(service->process_handle.get()));
  if (!service->wait_handle) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_REGISTER_WAIT_FAILED, service->settings->name,
                    service->settings->application, error_text(error), nullptr);
  }
  return START_STARTED;
}
