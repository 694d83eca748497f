#include "config.h"
#include "base.h"
#include "owned.h"
#include "redirection.h"
#include "catalogue.h"
#include "runtime_internal.h"

#include <cwchar>
#include <iterator>

namespace {

// The service process is attached to the application's console while it generates Control-C,
// and the event may reach it late. A handler rather than the null handler keeps it alive: the
// null handler sets a flag that every process created afterwards inherits, so each application
// launched after a first Control-C stop would ignore Control-C too.
BOOL WINAPI ignore_control_c(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }

// The stop-pending reports of a stop's phases that have no wait of their own: waiting for an exit
// being handled, the tree kill, the end of the job, the logging threads. A client that follows
// the wait hint takes a check point that stands still for longer than the hint for a hung stop;
// these phases are bounded, so a timer that moves the check point on tells no lie. The waits of
// the stop methods report each chunk themselves (wait_with_status_updates), and the timer keeps
// still meanwhile (`paused`, changed under the service-state lock like the reports).
struct stop_progress {
  kovi_service_t *service;
  bool paused;
  HANDLE timer;
};

void CALLBACK stop_progress_tick(void *context, BOOLEAN) {
  auto *progress = static_cast<stop_progress *>(context);
  service_state_guard guard;
  kovi_service_t *service = progress->service;
  // With reporting off nothing is reported until a wait has reported stop-pending.
  if (progress->paused || service->status.dwCurrentState != SERVICE_STOP_PENDING) return;
  ++service->status.dwCheckPoint;
  report_service_status(service);
}

void stop_progress_start(stop_progress *progress) {
  if (!CreateTimerQueueTimer(&progress->timer, nullptr, stop_progress_tick, progress, STOP_PROGRESS_INTERVAL,
                             STOP_PROGRESS_INTERVAL, WT_EXECUTEDEFAULT)) {
    DWORD error = GetLastError();
    progress->timer = nullptr;
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_STOP_PROGRESS_TIMER_FAILED, progress->service->name, error_text(error),
                    nullptr);
  }
}

void stop_progress_pause(stop_progress *progress, bool paused) {
  service_state_guard guard;
  progress->paused = paused;
}

// Waits for a tick under way, which takes the service-state lock: never called holding it.
void stop_progress_end(stop_progress *progress) {
  if (progress->timer) DeleteTimerQueueTimer(nullptr, progress->timer, INVALID_HANDLE_VALUE);
  progress->timer = nullptr;
}

}  // namespace

int wait_with_status_updates(kovi_service_t *service, const wchar_t *function_name, DWORD milliseconds) {
  wchar_t function_text[64];
  const wchar_t *function = function_name;
  if (!format_text(function_text, std::size(function_text), L"%s()", function_name)) function = function_text;
  number_text total(milliseconds);
  // Without the main process there is nothing to wait for, and nothing to report either: a tree
  // kill after the application's own exit must not leave a running service in stop-pending.
  if (milliseconds && !service->process_handle) return -1;
  for (DWORD waited = 0; waited < milliseconds;) {
    DWORD chunk = milliseconds - waited < STOP_WAIT_CHUNK ? milliseconds - waited : STOP_WAIT_CHUNK;
    {
      service_state_guard guard;
      service->status.dwCurrentState = SERVICE_STOP_PENDING;
      ++service->status.dwCheckPoint;
      service->status.dwWaitHint += chunk;
      report_service_status(service);
    }
    if (waited > 0) {
      number_text waited_text(waited), chunk_text(chunk);
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_STOP_WAIT_PROGRESS, function, service->name, waited_text.text,
                      chunk_text.text, total.text, nullptr);
    }
    DWORD result = WaitForSingleObject(service->process_handle, chunk);
    if (result == WAIT_OBJECT_0) return 0;
    if (result != WAIT_TIMEOUT) return -1;
    waited += chunk;
  }
  return 1;
}

int kill_console(kovi_service_t *service, stop_request *request) {
  if (!optional_imports.AttachConsole) return 4;
  if (!optional_imports.AttachConsole(request->process_id)) {
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_HANDLE) return 1;
    if (error == ERROR_GEN_FAILURE) return 2;
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_ATTACH_CONSOLE_FAILED, service->name, error_text(error), nullptr);
    return 3;
  }
  int result = 0;
  static bool handler_installed = false;
  if (!handler_installed && !SetConsoleCtrlHandler(ignore_control_c, TRUE)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_SET_CTRL_HANDLER_FAILED, service->name, error_text(error), nullptr);
    result = 4;
  } else {
    handler_installed = true;
    // Group 0: every process attached to the console, the application's descendants included.
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      DWORD error = GetLastError();
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_GENERATE_CTRL_C_FAILED, service->name, error_text(error), nullptr);
      result = 5;
    }
  }
  if (!FreeConsole()) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_FREE_CONSOLE_FAILED, service->name, error_text(error), nullptr);
  }
  if (wait_with_status_updates(service, L"kill_console", service->app_stop_method_console) != 0) result = 6;
  return result;
}

BOOL CALLBACK close_windows_callback(HWND window, LPARAM parameter) {
  auto *request = reinterpret_cast<stop_request *>(parameter);
  DWORD pid = 0;
  if (!GetWindowThreadProcessId(window, &pid) || pid != request->process_id) return TRUE;
  if (PostMessageW(window, WM_CLOSE, request->exit_code, 0)) request->delivered = TRUE;
  constexpr LPARAM end_session = static_cast<LPARAM>(ENDSESSION_LOGOFF | ENDSESSION_CRITICAL | ENDSESSION_CLOSEAPP);
  if (PostMessageW(window, WM_ENDSESSION, TRUE, end_session)) request->delivered = TRUE;
  return TRUE;
}

int post_quit_to_threads(const wchar_t *service_name, stop_request *request) {
  owned_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_THREAD_SNAPSHOT_FAILED, service_name, error_text(error), nullptr);
    return 0;
  }
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  if (!Thread32First(snapshot.get(), &entry)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_THREAD_ENUM_FAILED, service_name, error_text(error), nullptr);
    return 0;
  }
  int posted = 0;
  DWORD error = ERROR_NO_MORE_FILES;
  for (;;) {
    if (entry.th32OwnerProcessID == request->process_id &&
        PostThreadMessageW(entry.th32ThreadID, WM_QUIT, request->exit_code, 0))
      posted = 1;
    entry.dwSize = sizeof entry;
    if (!Thread32Next(snapshot.get(), &entry)) {
      error = GetLastError();
      break;
    }
  }
  if (error != ERROR_NO_MORE_FILES)
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_THREAD_ENUM_FAILED, service_name, error_text(error), nullptr);
  return posted;
}

int kill_process(kovi_service_t *service, HANDLE process, DWORD pid, DWORD exit_code) {
  if (!service || !pid || !process) return KILL_STOPPED;
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) return KILL_STOPPED;
  stop_request request = {pid, exit_code, FALSE};
  if ((service->stop_method & STOP_BY_CONSOLE) && kill_console(service, &request) == 0) return KILL_STOPPED;
  // The window and thread methods wait only when they delivered something.
  if (service->stop_method & STOP_BY_WINDOW) {
    EnumWindows(close_windows_callback, reinterpret_cast<LPARAM>(&request));
    if (request.delivered && wait_with_status_updates(service, L"kill_process", service->app_stop_method_window) == 0)
      return KILL_STOPPED;
  }
  if (service->stop_method & STOP_BY_THREADS) {
    if (post_quit_to_threads(service->name, &request) &&
        wait_with_status_updates(service, L"kill_process", service->app_stop_method_threads) == 0)
      return KILL_STOPPED;
  }
  if (service->stop_method & STOP_BY_TERMINATE)
    return TerminateProcess(process, exit_code) ? KILL_STOPPED : KILL_SURVIVED;
  return KILL_SURVIVED;
}

DWORD halt_service(kovi_service_t *service, DWORD exit_code, bool reporting, bool default_action) {
  // From here on nothing launches, reports running or registers an exit wait (see launch.cpp).
  HANDLE wait = begin_stopping(service);
  unregister_exit_wait(wait);
  wake_restart_delay(service);
  InterlockedExchange(&service->rotate_stdout_online, 0);
  InterlockedExchange(&service->rotate_stderr_online, 0);

  if (default_action && exit_code == 0 && !reporting) {
    const wchar_t *suicide = exit_action_names[EXIT_ACTION_SUICIDE];
    event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_CLEAN_EXIT_STOPS_GRACEFULLY, service->name, service->application,
                    suicide, suicide, suicide, exit_action_names[EXIT_ACTION_EXIT], nullptr);
    reporting = true;
  }
  if (reporting) report_service_state(service, SERVICE_STOP_PENDING, 2000);
  stop_progress progress = {service, false, nullptr};
  stop_progress_start(&progress);

  {
    // An exit being handled on the callback's thread finishes its tree kill first; the exit of
    // a process stopped here is claimed below, not by the callback.
    exit_handling_guard guard;
    if (service->pid) {
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_KILLING_PROCESS, service->name, service->application, nullptr);
      stop_progress_pause(&progress, true);
      kill_process(service, service->process_handle, service->pid, 0);
      stop_progress_pause(&progress, false);
    } else {
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_STOP_NOT_RUNNING, service->name, service->application, nullptr);
    }
    // The rest of the tree, including what is left in the application's job.
    on_application_exit(service, true);
  }
  // What the application wrote before it ended belongs in its files before the service is gone.
  wait_for_logging_threads(service, LOGGING_DRAIN_MS);
  stop_progress_end(&progress);

  if (reporting) {
    service_state_guard guard;
    service->status.dwCurrentState = SERVICE_STOPPED;
    service->status.dwWin32ExitCode = exit_code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
    service->status.dwServiceSpecificExitCode = exit_code;
    report_service_status(service);
  }
  return exit_code;
}
