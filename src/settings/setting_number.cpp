#include "settings.h"

// Only a whole number in decimal or hexadecimal is taken; anything else fails without changing the
// value (set_setting has already said what is wanted). A non-zero default is not stored: the value
// is removed instead.
setting_result setting_set_number(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                  setting_default_t default_value, value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  if (!value->string) return remove_setting_value(service_name, key, setting_name);
  DWORD number = 0;
  if (!read_setting_number(value->string, &number)) return SETTING_FAILED;
  if (default_value.number && number == default_value.number)
    return remove_setting_value(service_name, key, setting_name);
  return set_number(key, setting_name, number) != value_write::written ? SETTING_FAILED : SETTING_VALUE;
}

// An absent value leaves the preset default in place.
setting_result setting_get_number(const wchar_t *, void *target, const wchar_t *setting_name, setting_default_t,
                                  value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  DWORD number = value->numeric;
  number_read read = get_number(key, setting_name, &number, false);
  if (read != NUMBER_READ && read != NUMBER_ABSENT) return SETTING_FAILED;
  value->numeric = number;
  return read == NUMBER_READ ? SETTING_VALUE : SETTING_DEFAULT;
}
