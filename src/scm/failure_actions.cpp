#include "base.h"
#include "catalogue.h"
#include "scm.h"

// Only the flag is written: the recovery actions themselves stay whatever the administrator set
// up in the service manager. With the flag on, they also apply when the service stops with a
// non-zero exit code instead of crashing. A system without this setting answers
// ERROR_INVALID_LEVEL, which is no failure worth a log entry.
void set_service_failure_actions(SC_HANDLE service, const wchar_t *service_name) {
  if (!service) return;
  SERVICE_FAILURE_ACTIONS_FLAG flag = {};
  flag.fFailureActionsOnNonCrashFailures = TRUE;
  if (ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) return;
  DWORD error = GetLastError();
  if (error == ERROR_INVALID_LEVEL) return;
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_FAILURE_ACTIONS_FAILED, service_name, error_text(error), nullptr);
}
