#include "config.h"
#include "base.h"
#include "owned.h"
#include "catalogue.h"
#include "runtime_internal.h"

#include <iterator>

namespace {

// The service process is attached to the application's console while it generates Control-C,
// and the event may reach it late. A handler rather than the null handler keeps it alive: the
// null handler sets a flag that every process created afterwards inherits, so each application
// launched after a first Control-C stop would ignore Control-C too.
BOOL WINAPI ignore_control_c(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }

}  // namespace

stop_wait wait_with_status_updates(service_runtime *service, const wchar_t *function_name, DWORD milliseconds) {
  wchar_t function_text[64];
  const wchar_t *function = function_name;
  if (format_text(function_text, std::size(function_text), L"%s()", function_name) == format_result::formatted)
    function = function_text;
  number_text total(milliseconds);
  // Without the main process there is nothing to wait for, and nothing to report either: a tree
  // kill after the application's own exit must not leave a running service in stop-pending.
  if (milliseconds && !service->process_handle) return STOP_WAIT_FAILED;
  for (DWORD waited = 0; waited < milliseconds;) {
    DWORD chunk = milliseconds - waited < STOP_WAIT_CHUNK ? milliseconds - waited : STOP_WAIT_CHUNK;
    // Stopping the application for a restart of it leaves the service's state as it is.
    if (!service->restarting_application) {
      service_state_guard guard;
      service->status.dwCurrentState = SERVICE_STOP_PENDING;
      ++service->status.dwCheckPoint;
      service->status.dwWaitHint += chunk;
      report_service_status(service);
    }
    if (waited > 0) {
      number_text waited_text(waited), chunk_text(chunk);
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_STOP_WAIT_PROGRESS, function, service->settings->name,
                      waited_text.text, chunk_text.text, total.text, nullptr);
    }
    DWORD result = WaitForSingleObject(service->process_handle.get(), chunk);
    if (result == WAIT_OBJECT_0) return STOP_WAIT_ENDED;
    if (result != WAIT_TIMEOUT) return STOP_WAIT_FAILED;
    waited += chunk;
  }
  return STOP_WAIT_TIMED_OUT;
}

console_stop kill_console(service_runtime *service, stop_request *request) {
  if (!optional_imports.AttachConsole) return console_stop::no_handler;
  if (!optional_imports.AttachConsole(request->process_id)) {
    DWORD error = GetLastError();
    if (error == ERROR_INVALID_HANDLE) return console_stop::no_console;
    if (error == ERROR_GEN_FAILURE) return console_stop::attach_gen_failure;
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_ATTACH_CONSOLE_FAILED, service->settings->name, error_text(error),
                    nullptr);
    return console_stop::attach_failed;
  }
  console_stop result = console_stop::ended;
  static bool handler_installed = false;
  if (!handler_installed && !SetConsoleCtrlHandler(ignore_control_c, TRUE)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_SET_CTRL_HANDLER_FAILED, service->settings->name, error_text(error),
                    nullptr);
    result = console_stop::no_handler;
  } else {
    handler_installed = true;
    // Group 0: every process attached to the console, the application's descendants included.
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      DWORD error = GetLastError();
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_GENERATE_CTRL_C_FAILED, service->settings->name, error_text(error),
                      nullptr);
      result = console_stop::not_generated;
    }
  }
  if (!FreeConsole()) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_FREE_CONSOLE_FAILED, service->settings->name, error_text(error),
                    nullptr);
  }
  if (wait_with_status_updates(service, L"kill_console", service->settings->app_stop_method_console) != STOP_WAIT_ENDED)
    result = console_stop::not_ended;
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

bool post_quit_to_threads(const wchar_t *service_name, stop_request *request) {
  owned_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_THREAD_SNAPSHOT_FAILED, service_name, error_text(error), nullptr);
    return false;
  }
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  if (!Thread32First(snapshot.get(), &entry)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_THREAD_ENUM_FAILED, service_name, error_text(error), nullptr);
    return false;
  }
  bool posted = false;
  DWORD error = ERROR_NO_MORE_FILES;
  for (;;) {
    if (entry.th32OwnerProcessID == request->process_id &&
        PostThreadMessageW(entry.th32ThreadID, WM_QUIT, request->exit_code, 0))
      posted = true;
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

kill_result kill_process(service_runtime *service, HANDLE process, DWORD pid, DWORD exit_code) {
  if (!service || !pid || !process) return kill_result::stopped;
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) return kill_result::stopped;
  stop_request request = {pid, exit_code, FALSE};
  if ((service->settings->stop_method & STOP_BY_CONSOLE) && kill_console(service, &request) == console_stop::ended)
    return kill_result::stopped;
  // The window and thread methods wait only when they delivered something.
  if (service->settings->stop_method & STOP_BY_WINDOW) {
    EnumWindows(close_windows_callback, reinterpret_cast<LPARAM>(&request));
    if (request.delivered &&
        wait_with_status_updates(service, L"kill_process", service->settings->app_stop_method_window) ==
            STOP_WAIT_ENDED)
      return kill_result::stopped;
  }
  if (service->settings->stop_method & STOP_BY_THREADS) {
    if (post_quit_to_threads(service->settings->name, &request) &&
        wait_with_status_updates(service, L"kill_process", service->settings->app_stop_method_threads) ==
            STOP_WAIT_ENDED)
      return kill_result::stopped;
  }
  if (service->settings->stop_method & STOP_BY_TERMINATE)
    return TerminateProcess(process, exit_code) ? kill_result::stopped : kill_result::survived;
  return kill_result::survived;
}
