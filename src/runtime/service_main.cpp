#include "config.h"
#include "base.h"
#include "catalogue.h"
#include "owned.h"
#include "runtime_internal.h"
#include "scm.h"

#include <cwchar>
#include <iterator>

bool use_condition_variables = false;

// The threads of the service role share the record without a common lock; what a stop must not
// be overtaken by is ordered by this one lock instead (see begin_stopping and start_service).
namespace {

struct state_lock_holder {
  CRITICAL_SECTION lock;
  state_lock_holder() { InitializeCriticalSection(&lock); }
};

CRITICAL_SECTION &state_lock() {
  static state_lock_holder holder;
  return holder.lock;
}

// Both change only under the state lock.
bool stopping = false;
bool stopped_reported = false;

}  // namespace

void runtime_state_reset() {
  service_state_guard guard;
  stopping = false;
  stopped_reported = false;
}

void lock_service_state() { EnterCriticalSection(&state_lock()); }
void unlock_service_state() { LeaveCriticalSection(&state_lock()); }

// The service control manager takes whatever arrives last as the truth, so once the stopped
// report has gone out nothing may follow it, and while a stop is under way nothing but its own
// reports: a late running or paused report from a launch that a stop overtook would show a
// stopping or dead service as alive.
int report_service_status(kovi_service_t *service) {
  service_state_guard guard;
  if (!service->status_handle || stopped_reported) return 1;
  DWORD state = service->status.dwCurrentState;
  if (stopping && state != SERVICE_STOP_PENDING && state != SERVICE_STOPPED) return 1;
  if (!SetServiceStatus(service->status_handle, &service->status)) return 2;
  if (service->status.dwCurrentState == SERVICE_STOPPED) stopped_reported = true;
  return 0;
}

int report_service_state(kovi_service_t *service, DWORD state, DWORD wait_hint) {
  service_state_guard guard;
  service->status.dwCurrentState = state;
  if (wait_hint != KEEP_WAIT_HINT) service->status.dwWaitHint = wait_hint;
  // The checkpoint counts the progress of one pending state; a settled state starts it again.
  if (state == SERVICE_RUNNING || state == SERVICE_PAUSED || state == SERVICE_STOPPED) service->status.dwCheckPoint = 0;
  return report_service_status(service);
}

HANDLE begin_stopping(kovi_service_t *service) {
  service_state_guard guard;
  stopping = true;
  service->allow_restart = false;
  HANDLE wait = service->wait_handle;
  service->wait_handle = nullptr;
  return wait;
}

bool service_stopping() {
  service_state_guard guard;
  return stopping;
}

// Opens the service for changing its configuration and turns on failure actions for exits with
// an error code. The service manager gives the key name at start, so the service is opened by it
// directly (open_service would also look up display names and speaks to the console).
static void service_main_configure(kovi_service_t *service) {
  create_exit_action(service->name, exit_action_names[EXIT_ACTION_RESTART], false);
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
  start_and_watch(service);
  // From here on this thread watches the application; it ends when nothing is left to watch.
  watch_application_exits(service);
}
