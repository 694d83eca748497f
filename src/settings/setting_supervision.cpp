#include "settings.h"
#include "catalogue.h"

// AppHealthCheck: any text is a command line unless it names a scheme of a network check, which
// must then parse; stored as typed (REG_EXPAND_SZ), for the service to expand.
setting_result setting_set_health_check(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                        setting_default_t default_value, value_t *value, const wchar_t *additional) {
  health_target parsed = {};
  if (value->string && parse_health_check(value->string, &parsed) == health_check_kind::invalid) {
    write_message(stderr, MSG_INVALID_HEALTH_CHECK, value->string);
    return SETTING_FAILED;
  }
  return setting_set_string(service_name, target, setting_name, default_value, value, additional);
}

// AppRestartAt: a time of day HH:MM, stored as REG_SZ.
setting_result setting_set_time_of_day(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                       setting_default_t, value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  if (!value->string || !value->string[0]) return remove_setting_value(service_name, key, setting_name);
  DWORD minutes = 0;
  if (!parse_time_of_day(value->string, &minutes)) {
    write_message(stderr, MSG_INVALID_TIME_OF_DAY, value->string);
    return SETTING_FAILED;
  }
  return set_string(key, setting_name, value->string) != value_write::written ? SETTING_FAILED : SETTING_VALUE;
}
