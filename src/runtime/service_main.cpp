#include "config.h"
#include "base.h"
#include "catalogue.h"
#include "owned.h"
#include "runtime_internal.h"
#include "scm.h"

#include <cwchar>
#include <iterator>
#include <new>

// Opens the service for changing its configuration and turns on failure actions for exits with
// an error code. The service manager gives the key name at start, so the service is opened by it
// directly (open_service would also look up display names and speaks to the console).
static void service_main_configure(service_runtime *service) {
  // A failure is logged; the exit handling then falls back to restarting.
  static_cast<void>(create_exit_action(service->settings->name, exit_action_names[EXIT_ACTION_RESTART], false));
  owned_service manager(open_service_manager(SC_MANAGER_CONNECT));
  if (!manager) return;
  // The run-time state keeps the service handle for the life of the service process.
  service->service_handle.reset(OpenServiceW(manager.get(), service->settings->name, SERVICE_CHANGE_CONFIG));
  if (service->service_handle) set_service_failure_actions(service->service_handle.get(), service->settings->name);
}

// Prepares the interruptible restart delay: a condition variable where the system has one,
// otherwise a waitable timer, otherwise (warned) a plain sleep.
static void service_main_prepare_delay(service_runtime *service) {
  if (use_condition_variables) return;
  service->throttle_timer.reset(CreateWaitableTimerW(nullptr, TRUE, nullptr));
  if (!service->throttle_timer) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_CREATE_TIMER_FAILED, service->settings->name, error_text(error),
                    nullptr);
  }
}

void WINAPI service_main(DWORD argc, wchar_t **argv) {
  owned_record settings(alloc_kovi_service());
  if (!settings) return;
  const wchar_t *name = argc > 0 && argv && argv[0] ? argv[0] : L"";
  if (wcslen(name) >= SERVICE_NAME_CAPACITY) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"service->name", L"service_main()", nullptr);
    return;
  }
  wcscpy(settings.get()->name, name);
  // The control handler, the halt and the supervisor's threads use the state until the process
  // ends, so it is never released.
  auto *service = new (std::nothrow) service_runtime{};
  if (!service) return;
  service->settings = settings.release();

  use_condition_variables = optional_imports.SleepConditionVariableCS && optional_imports.WakeConditionVariable;
  runtime_state_reset();

  service->status = {};
  service->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
  service->status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE | SERVICE_ACCEPT_SHUTDOWN;
  service->status.dwWaitHint = 2000;

  // Own-process services ignore the name, so one constant serves every installed service.
  service->status_handle = RegisterServiceCtrlHandlerExW(L"KOVI", control_handler, service);
  if (!service->status_handle) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_REGISTER_HANDLER_FAILED, error_text(error), nullptr);
    return;
  }
  log_service_control(service->settings->name, 0, true);
  // AppThrottle is not known yet: the parameters are loaded by the launch.
  report_service_state(service, SERVICE_START_PENDING, 2000);

  if (running_as_administrator) service_main_configure(service);
  service_main_prepare_delay(service);
  service->initial_environment.reset(GetEnvironmentStringsW());

  // A failed first launch has already reported the service stopped; the dispatcher returns.
  static_cast<void>(start_and_watch(service));
  // From here on this thread watches the application; it ends when nothing is left to watch.
  watch_application_exits(service);
}
