#include "settings.h"
#include "catalogue.h"

setting_result get_setting(const wchar_t *service_name, HKEY key, const settings_t *setting, value_t *value,
                           const wchar_t *additional) {
  if (!key) return SETTING_FAILED;
  switch (setting->type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:
      // Each text handler gives its text as a heap copy (null for none), the default included.
      value->string = nullptr;
      break;
    case REG_DWORD:
      // A number that is not stored keeps this preset, so get prints the default.
      value->numeric = setting->default_value.number;
      break;
    default: write_message(stderr, MSG_GET_PARAMETER_FAILED, setting->name, service_name); return SETTING_FAILED;
  }
  setting_result result = setting->get(service_name, key, setting->name, setting->default_value, value, additional);
  if (result < 0) write_message(stderr, MSG_GET_PARAMETER_FAILED, setting->name, service_name);
  return result;
}

setting_result get_native_setting(const wchar_t *service_name, SC_HANDLE service, const settings_t *setting,
                                  value_t *value, const wchar_t *additional) {
  if (!service) return SETTING_FAILED;
  return setting->get(service_name, service, setting->name, {nullptr, 0}, value, additional);
}

setting_result set_setting(const wchar_t *service_name, void *target, const settings_t *setting, value_t *value,
                           const wchar_t *additional) {
  if (!target) return SETTING_FAILED;
  setting_result result = SETTING_FAILED;
  if (setting->set)
    result = setting->set(service_name, target, setting->name, setting->default_value, value, additional);
  // What is reported follows the handler's result, not the verb: a set to the default value is
  // a reset, and a reset that writes a default text is a set.
  switch (result) {
    case SETTING_DEFAULT: write_message(stdout, MSG_PARAMETER_RESET, setting->name, service_name); break;
    case SETTING_VALUE: write_message(stdout, MSG_PARAMETER_SET, setting->name, service_name); break;
    case SETTING_FAILED: write_message(stderr, MSG_SET_PARAMETER_FAILED, setting->name, service_name); break;
  }
  return result;
}
