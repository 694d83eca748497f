#include "config.h"
#include "base.h"
#include "catalogue.h"
#include "owned.h"
#include "runtime_internal.h"
#include "scm.h"

#include <cwchar>
#include <iterator>

// Opens the service for changing its configuration and turns on failure actions for exits with
// an error code. The service manager gives the key name at start, so the service is opened by it
// directly (open_service would also look up display names and speaks to the console).
static void service_main_configure(kovi_service_t *service) {
  // A failure is logged; the exit handling then falls back to restarting.
  static_cast<void>(create_exit_action(service->name, exit_action_names[EXIT_ACTION_RESTART], false));
  owned_service manager(open_service_manager(SC_MANAGER_CONNECT));
  if (!manager) return;
  // The record keeps the service handle until cleanup_kovi_service.
  service->service_handle = OpenServiceW(manager.get(), service->name, SERVICE_CHANGE_CONFIG);
  if (service->service_handle) set_service_failure_actions(service);
}

// Prepares the interruptible restart delay: a condition variable where the system has one,
// otherwise a waitable timer, otherwise (warned) a plain sleep.
static void service_main_prepare_delay(kovi_service_t *service) {
  if (use_condition_variables) {
    InitializeCriticalSection(&service->throttle_lock);
    service->throttle_lock_initialised = true;
    return;
  }
  service->throttle_timer = CreateWaitableTimerW(nullptr, TRUE, nullptr);
  if (!service->throttle_timer) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_CREATE_TIMER_FAILED, service->name, error_text(error), nullptr);
  }
}

void WINAPI service_main(DWORD argc, wchar_t **argv) {
  kovi_service_t *service = alloc_kovi_service();
  if (!service) return;
  const wchar_t *name = argc > 0 && argv && argv[0] ? argv[0] : L"";
  if (wcslen(name) >= SERVICE_NAME_CAPACITY) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"service->name", L"service_main()", nullptr);
    cleanup_kovi_service(service);
    return;
  }
  wcscpy(service->name, name);

  use_condition_variables = optional_imports.SleepConditionVariableCS && optional_imports.WakeConditionVariable;
  runtime_state_reset();

  service->status = {};
  service->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
  service->status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  service->status.dwWaitHint = 2000;
  service->process_handle = nullptr;
  service->pid = 0;

  // Own-process services ignore the name, so one constant serves every installed service.
  service->status_handle = RegisterServiceCtrlHandlerExW(L"KOVI", control_handler, service);
  if (!service->status_handle) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_REGISTER_HANDLER_FAILED, error_text(error), nullptr);
    return;
  }
  log_service_control(service->name, 0, true);
  // AppThrottle is not known yet: the parameters are loaded by the launch.
  report_service_state(service, SERVICE_START_PENDING, 2000);

  if (running_as_administrator) service_main_configure(service);
  service_main_prepare_delay(service);
  service->initial_environment = GetEnvironmentStringsW();

  // A failed first launch has already reported the service stopped; the dispatcher returns.
  static_cast<void>(start_and_watch(service));
  // From here on this thread watches the application; it ends when nothing is left to watch.
  watch_application_exits(service);
}
