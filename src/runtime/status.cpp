#include "config.h"
#include "runtime_internal.h"

// The threads of the service role share the record without a common lock; what a stop must not
// be overtaken by is ordered by the state lock instead (see begin_stopping and start_service), and
// the handling of an exit by the exit lock. Both are here, below every file that takes them.
namespace {

struct lock_holder {
  CRITICAL_SECTION lock;
  lock_holder() { InitializeCriticalSection(&lock); }
};

CRITICAL_SECTION &state_lock() {
  static lock_holder holder;
  return holder.lock;
}

CRITICAL_SECTION &exit_lock() {
  static lock_holder holder;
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

void lock_exit_handling() { EnterCriticalSection(&exit_lock()); }
void unlock_exit_handling() { LeaveCriticalSection(&exit_lock()); }

// The service control manager takes whatever arrives last as the truth, so once the stopped
// report has gone out nothing may follow it, and while a stop is under way nothing but its own
// reports: a late running or paused report from a launch that a stop overtook would show a
// stopping or dead service as alive.
status_report report_service_status(service_runtime *service) {
  service_state_guard guard;
  if (!service->status_handle || stopped_reported) return status_report::not_sent;
  DWORD state = service->status.dwCurrentState;
  if (stopping && state != SERVICE_STOP_PENDING && state != SERVICE_STOPPED) return status_report::not_sent;
  if (!SetServiceStatus(service->status_handle, &service->status)) return status_report::failed;
  if (service->status.dwCurrentState == SERVICE_STOPPED) stopped_reported = true;
  return status_report::sent;
}

status_report report_service_state(service_runtime *service, DWORD state, DWORD wait_hint) {
  service_state_guard guard;
  service->status.dwCurrentState = state;
  if (wait_hint != KEEP_WAIT_HINT) service->status.dwWaitHint = wait_hint;
  // The checkpoint counts the progress of one pending state; a settled state starts it again.
  if (state == SERVICE_RUNNING || state == SERVICE_PAUSED || state == SERVICE_STOPPED) service->status.dwCheckPoint = 0;
  return report_service_status(service);
}

HANDLE begin_stopping(service_runtime *service) {
  service_state_guard guard;
  stopping = true;
  service->allow_restart = false;
  return service->wait_handle.release();
}

bool service_stopping() {
  service_state_guard guard;
  return stopping;
}
