#include "settings.h"
#include "catalogue.h"

#include <cwchar>

namespace {

bool is_text_row(const settings_t *setting) {
  return setting->type == REG_SZ || setting->type == REG_EXPAND_SZ || setting->type == REG_MULTI_SZ;
}

// A text that a get handler read but that is longer than the row takes is not handed on: the
// service would not read it whole either, and a cut text would be taken for the setting.
// Returns the handler's result, or SETTING_FAILED (reported, the text released).
setting_result whole_text_or_refused(const wchar_t *service_name, const settings_t *setting, value_t *value,
                                     setting_result result) {
  size_t capacity = setting->limits.capacity;
  if (result == SETTING_FAILED || !capacity || !is_text_row(setting) || !value->string) return result;
  if (wcsnlen(value->string, capacity) < capacity) return result;
  heap_free(value->string);
  value->string = nullptr;
  write_message(stderr, MSG_STORED_TOO_LONG, setting->name, service_name, static_cast<int>(capacity - 1));
  return SETTING_FAILED;
}

}  // namespace

bool setting_value_acceptable(const settings_t *setting, const value_t *value, bool reset) {
  const wchar_t *text = value->string;
  if (setting->additional & SETTING_REQUIRED) {
    if (reset) {
      write_message(stderr, MSG_NO_DEFAULT_VALUE, setting->name);
      return false;
    }
    if (!text || !*text) {
      write_message(stderr, MSG_VALUE_EMPTY, setting->name);
      return false;
    }
  }
  if (!text) return true;
  size_t capacity = setting->limits.capacity;
  if (capacity && wcsnlen(text, capacity) == capacity) {
    write_message(stderr, setting->limits.too_long, setting->name, static_cast<int>(capacity - 1));
    return false;
  }
  if (setting->type == REG_DWORD) {
    DWORD number = 0;
    if (!read_setting_number(text, &number) || number < setting->limits.minimum || number > setting->limits.maximum) {
      write_message(stderr, MSG_NUMBER_WANTED, setting->name, static_cast<unsigned>(setting->limits.minimum),
                    static_cast<unsigned>(setting->limits.maximum), text);
      return false;
    }
  }
  return true;
}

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
  if (result == SETTING_FAILED) write_message(stderr, MSG_GET_PARAMETER_FAILED, setting->name, service_name);
  return whole_text_or_refused(service_name, setting, value, result);
}

setting_result get_native_setting(const wchar_t *service_name, SC_HANDLE service, const settings_t *setting,
                                  value_t *value, const wchar_t *additional) {
  if (!service) return SETTING_FAILED;
  setting_result result = setting->get(service_name, service, setting->name, {nullptr, 0}, value, additional);
  return whole_text_or_refused(service_name, setting, value, result);
}

setting_result set_setting(const wchar_t *service_name, void *target, const settings_t *setting, value_t *value,
                           const wchar_t *additional, bool reset) {
  if (!target) return SETTING_FAILED;
  setting_result result = SETTING_FAILED;
  if (setting->set && setting_value_acceptable(setting, value, reset))
    result = setting->set(service_name, target, setting->name, setting->default_value, value, additional);
  // The confirmation says what was asked, the same way for every row: whether a value equal to
  // the default is stored or removed is the row's business, and reads back the same.
  switch (result) {
    case SETTING_DEFAULT:
    case SETTING_VALUE:
      write_message(stdout, reset ? MSG_PARAMETER_RESET : MSG_PARAMETER_SET, setting->name, service_name);
      break;
    case SETTING_FAILED: write_message(stderr, MSG_SET_PARAMETER_FAILED, setting->name, service_name); break;
  }
  return result;
}
