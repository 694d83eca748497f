#include "base.h"
#include "owned.h"
#include "catalogue.h"
#include "redirection.h"
#include "runtime_internal.h"

#include <cwchar>
#include <iterator>

void log_service_control(const wchar_t *service_name, DWORD control, bool handled) {
  if (const wchar_t *name = control_name(control)) {
    event_log_write(EVENTLOG_INFORMATION_TYPE, handled ? EVT_CONTROL_HANDLED : EVT_CONTROL_UNSUPPORTED, service_name,
                    name, nullptr);
    return;
  }
  heap_ptr<wchar_t> text(static_cast<wchar_t *>(heap_alloc_zero(11 * sizeof(wchar_t))));
  if (!text || _snwprintf(text.get(), 10, L"0x%08x", static_cast<unsigned>(control)) != 10) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"control code", L"log_service_control()", nullptr);
    return;
  }
  event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_CONTROL_UNKNOWN, service_name, text.get(), nullptr);
}

DWORD WINAPI halt_service_thread(void *context) {
  halt_claimed_service(static_cast<service_runtime *>(context), 0, true, true);
  return 0;
}

// The stop runs on a thread of its own so that the service control manager, which waits for the
// handler, is answered at once while the application is being stopped. A stop control while a
// stop runs is answered with the current state and starts nothing.
static DWORD control_handler_stop(service_runtime *service, DWORD control) {
  log_service_control(service->settings->name, control, true);
  if (!claim_halt(service)) {
    static_cast<void>(report_service_status(service));
    return NO_ERROR;
  }
  service->halt_thread.reset(CreateThread(nullptr, 0, halt_service_thread, service, 0, nullptr));
  if (service->halt_thread) return NO_ERROR;
  DWORD error = GetLastError();
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_CREATE_THREAD_FAILED, error_text(error), nullptr);
  // On the handler's own thread the service control manager is kept waiting: keep it short.
  service->settings->app_stop_method_console = DEFAULT_STOP_METHOD_TIMEOUT;
  service->settings->app_stop_method_window = DEFAULT_STOP_METHOD_TIMEOUT;
  service->settings->app_stop_method_threads = DEFAULT_STOP_METHOD_TIMEOUT;
  halt_claimed_service(service, 0, true, true);
  return NO_ERROR;
}

// Continue cuts a restart delay short and resets the back-off.
static DWORD control_handler_continue(service_runtime *service) {
  log_service_control(service->settings->name, SERVICE_CONTROL_CONTINUE, true);
  service->throttle_count = 0;
  if (!use_condition_variables && !service->throttle_timer) return ERROR_CALL_NOT_IMPLEMENTED;
  wake_restart_delay(service);
  {
    service_state_guard guard;
    // Only a service waiting to restart (paused) has a relaunch coming that will report running;
    // a running service, also one whose application was let go by "Ignore", stays running, and
    // a stop under way keeps its own state.
    if (service->status.dwCurrentState == SERVICE_PAUSED && !service->process_handle && !service_stopping())
      service->status.dwCurrentState = SERVICE_CONTINUE_PENDING;
    // 1000 x (2 + the back-off factor of a reset count, 1).
    service->status.dwWaitHint = 3000;
  }
  event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_RESUME_RESETS_THROTTLE, service->settings->name, nullptr);
  report_service_status(service);
  return NO_ERROR;
}

// Without online rotation for either stream nothing would be copied: the control is refused, so
// that the caller does not report a rotation that never happens.
static DWORD control_handler_rotate(service_runtime *service) {
  if (service->output.rotate_stdout_online == ROTATE_ONLINE_OFF &&
      service->output.rotate_stderr_online == ROTATE_ONLINE_OFF) {
    log_service_control(service->settings->name, CONTROL_ROTATE, false);
    return ERROR_CALL_NOT_IMPLEMENTED;
  }
  log_service_control(service->settings->name, CONTROL_ROTATE, true);
  // Only 1 -> 2 here; the logging thread turns 2 back into 1 once it has rotated.
  InterlockedCompareExchange(&service->output.rotate_stdout_online, 2, 1);
  InterlockedCompareExchange(&service->output.rotate_stderr_online, 2, 1);
  return NO_ERROR;
}

// Results: NO_ERROR, or ERROR_CALL_NOT_IMPLEMENTED for pause, a rotate without online rotation
// and every unknown control.
DWORD WINAPI control_handler(DWORD control, DWORD, void *, void *context) {
  auto *service = static_cast<service_runtime *>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: return control_handler_stop(service, control);
    case SERVICE_CONTROL_INTERROGATE: return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE: return control_handler_continue(service);
    case CONTROL_ROTATE: return control_handler_rotate(service);
    default:
      // Pause is advertised, or continue requests would never arrive, but it is never carried out.
      log_service_control(service->settings->name, control, false);
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}
