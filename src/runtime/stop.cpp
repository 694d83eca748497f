#include "config.h"
#include "base.h"
#include "owned.h"
#include "redirection.h"
#include "catalogue.h"
#include "runtime_internal.h"

#include <cwchar>
#include <iterator>

namespace {

// The stop-pending reports of a stop's phases that have no wait of their own: waiting for an exit
// being handled, the tree kill, the end of the job, the logging threads. A client that follows
// the wait hint takes a check point that stands still for longer than the hint for a hung stop;
// these phases are bounded, so a timer that moves the check point on tells no lie. The waits of
// the stop methods report each chunk themselves (wait_with_status_updates), and the timer keeps
// still meanwhile (`paused`, changed under the service-state lock like the reports).
struct stop_progress {
  service_runtime *service;
  bool paused;
  HANDLE timer;
};

void CALLBACK stop_progress_tick(void *context, BOOLEAN) {
  auto *progress = static_cast<stop_progress *>(context);
  service_state_guard guard;
  service_runtime *service = progress->service;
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
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_STOP_PROGRESS_TIMER_FAILED, progress->service->settings->name,
                    error_text(error), nullptr);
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

bool claim_halt(service_runtime *service) { return InterlockedExchange(&service->halt_claimed, 1) == 0; }

DWORD halt_service(service_runtime *service, DWORD exit_code, bool reporting, bool default_action) {
  if (!claim_halt(service)) return exit_code;
  return halt_claimed_service(service, exit_code, reporting, default_action);
}

DWORD halt_claimed_service(service_runtime *service, DWORD exit_code, bool reporting, bool default_action) {
  // From here on nothing launches, reports running or registers an exit wait (see launch.cpp).
  HANDLE wait = begin_stopping(service);
  unregister_exit_wait(wait);
  supervision_stop();
  wake_restart_delay(service);
  InterlockedExchange(&service->output.rotate_stdout_online, 0);
  InterlockedExchange(&service->output.rotate_stderr_online, 0);

  if (default_action && exit_code == 0 && !reporting) {
    const wchar_t *suicide = exit_action_names[EXIT_ACTION_SUICIDE];
    event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_CLEAN_EXIT_STOPS_GRACEFULLY, service->settings->name,
                    service->settings->application, suicide, suicide, suicide, exit_action_names[EXIT_ACTION_EXIT],
                    nullptr);
    reporting = true;
  }
  if (reporting) report_service_state(service, SERVICE_STOP_PENDING, 2000);
  stop_progress progress = {service, false, nullptr};
  stop_progress_start(&progress);

  {
    // An exit that the exit wait is handling on the service-main thread finishes its tree kill
    // first; the exit of a process stopped here is claimed below, not by the exit wait.
    exit_handling_guard guard;
    if (service->pid) {
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_KILLING_PROCESS, service->settings->name,
                      service->settings->application, nullptr);
      stop_progress_pause(&progress, true);
      // The tree kill below deals with whatever is left.
      static_cast<void>(kill_process(service, service->process_handle.get(), service->pid, 0));
      stop_progress_pause(&progress, false);
    } else {
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_STOP_NOT_RUNNING, service->settings->name,
                      service->settings->application, nullptr);
    }
    // The rest of the tree, including what is left in the application's job.
    on_application_exit(service, true);
  }
  // The checks were cut short when the stop began; their threads end well within the bound.
  supervision_end(service->settings->name, SUPERVISION_END_MS);
  // What the application wrote before it ended belongs in its files before the service is gone.
  if (wait_for_logging_threads(&service->output, LOGGING_DRAIN_MS) == logging_drain::timed_out) {
    number_text ms(LOGGING_DRAIN_MS);
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_LOGGING_NOT_ENDED, service->settings->name, ms.text, nullptr);
  }
  // A compression under way gets a few seconds; what is left waits for the next start.
  auto *keeper = static_cast<housekeeper *>(InterlockedCompareExchangePointer(
      reinterpret_cast<void *volatile *>(&service->output.copy_keeper), nullptr, nullptr));
  if (!finish_housekeeping(keeper, HOUSEKEEPING_STOP_MS)) {
    number_text ms(HOUSEKEEPING_STOP_MS);
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_HOUSEKEEPING_NOT_ENDED, service->settings->name, ms.text, nullptr);
  }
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
