#include "config.h"
#include "owned.h"
#include "catalogue.h"

// The record is mostly fixed text buffers of which a launch touches a few hundred characters. Heap
// blocks this large are zero-filled by writing them, which makes every page resident; pages that
// VirtualAlloc hands out read as zeros and take memory only once they are written.
kovi_service_t *alloc_kovi_service() {
  auto *service = static_cast<kovi_service_t *>(
      VirtualAlloc(nullptr, sizeof(kovi_service_t), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (!service) event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"service", L"alloc_kovi_service()", nullptr);
  return service;
}

void set_service_defaults(kovi_service_t *service) {
  if (!service) return;
  service->service_type = SERVICE_WIN32_OWN_PROCESS;
  service->app_priority = DEFAULT_APP_PRIORITY;
  service->app_stdin_share_mode = DEFAULT_STDIN_SHARE_MODE;
  service->app_stdin_creation_disposition = DEFAULT_STDIN_CREATION_DISPOSITION;
  service->app_stdin_flags_and_attributes = DEFAULT_FLAGS_AND_ATTRIBUTES;
  service->app_stdout_share_mode = DEFAULT_STDOUT_SHARE_MODE;
  service->app_stdout_creation_disposition = DEFAULT_STDOUT_CREATION_DISPOSITION;
  service->app_stdout_flags_and_attributes = DEFAULT_FLAGS_AND_ATTRIBUTES;
  service->app_stderr_share_mode = DEFAULT_STDOUT_SHARE_MODE;
  service->app_stderr_creation_disposition = DEFAULT_STDOUT_CREATION_DISPOSITION;
  service->app_stderr_flags_and_attributes = DEFAULT_FLAGS_AND_ATTRIBUTES;
  service->app_throttle = DEFAULT_APP_THROTTLE;
  service->stop_method = DEFAULT_STOP_METHOD;
  service->app_stop_method_console = DEFAULT_STOP_METHOD_TIMEOUT;
  service->app_stop_method_window = DEFAULT_STOP_METHOD_TIMEOUT;
  service->app_stop_method_threads = DEFAULT_STOP_METHOD_TIMEOUT;
  service->app_health_interval = DEFAULT_HEALTH_INTERVAL;
  service->app_health_timeout = DEFAULT_HEALTH_TIMEOUT;
  service->app_health_retries = DEFAULT_HEALTH_RETRIES;
  service->app_restart_at = NO_RESTART_AT;
}

void wipe_password(kovi_service_t *service) {
  if (service->password) SecureZeroMemory(service->password, service->password_length * sizeof(wchar_t));
}

// The record owns its heap blocks; this is the one place that releases them.
void cleanup_kovi_service(kovi_service_t *service) {
  if (!service) return;
  heap_free(service->username);
  if (service->password) {
    wipe_password(service);
    heap_free(service->password);
  }
  heap_free(service->dependencies);
  heap_free(service->app_environment);
  heap_free(service->app_environment_extra);
  VirtualFree(service, 0, MEM_RELEASE);
}
