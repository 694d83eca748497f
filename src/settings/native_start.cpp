#include "settings.h"
#include "owned.h"
#include "catalogue.h"

#include <iterator>

const wchar_t *const startup_names[5] = {
    L"SERVICE_AUTO_START", L"SERVICE_DELAYED_AUTO_START", L"SERVICE_DEMAND_START", L"SERVICE_DISABLED", nullptr,
};

// Delayed start is automatic start with a flag of its own, written for every word so that any
// other word clears it. A flag the service manager does not keep (a system without delayed start
// refuses the level) leaves the service starting automatically without the delay: that is not
// what was asked, so the set says so and fails, and apply counts the setting as not converged.
setting_result native_set_start(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                setting_default_t, value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return SETTING_FAILED;
  if (!value_given(setting_name, value)) return SETTING_FAILED;
  DWORD startup = 0;
  while (startup_names[startup] && !names_equal(value->string, startup_names[startup])) ++startup;
  if (!startup_names[startup]) {
    write_message(stderr, MSG_INVALID_STARTUP_TYPE, value->string);
    for (const wchar_t *const *name = startup_names; *name; ++name) print_formatted(stderr, L"%s\n", *name);
    return SETTING_FAILED;
  }
  if (change_service_config(service, SERVICE_NO_CHANGE, start_type_of(startup), nullptr, nullptr, nullptr, nullptr) !=
      value_write::written)
    return SETTING_FAILED;
  if (DWORD error = write_delayed_start(service, startup == STARTUP_DELAYED)) {
    write_message(stderr, MSG_DELAYED_START_FAILED, service_name, error_text(error));
    return SETTING_FAILED;
  }
  // A start type is never "the default".
  return SETTING_VALUE;
}

setting_result native_get_start(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                setting_default_t, value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return SETTING_FAILED;
  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(service_name, service));
  if (!config) return SETTING_FAILED;
  DWORD startup = 0;
  if (get_service_startup(service_name, service, config.get(), &startup) != config_read::read) return SETTING_FAILED;
  if (startup >= std::size(startup_names) - 1) return SETTING_FAILED;
  return value_from_string(setting_name, value, startup_names[startup]);
}
