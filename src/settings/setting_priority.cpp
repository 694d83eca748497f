#include "settings.h"
#include "catalogue.h"

const wchar_t *const priority_names[7] = {
    L"REALTIME_PRIORITY_CLASS",
    L"HIGH_PRIORITY_CLASS",
    L"ABOVE_NORMAL_PRIORITY_CLASS",
    L"NORMAL_PRIORITY_CLASS",
    L"BELOW_NORMAL_PRIORITY_CLASS",
    L"IDLE_PRIORITY_CLASS",
    nullptr,
};

DWORD priority_constant(DWORD index) {
  switch (index) {
    case 0: return REALTIME_PRIORITY_CLASS;
    case 1: return HIGH_PRIORITY_CLASS;
    case 2: return ABOVE_NORMAL_PRIORITY_CLASS;
    case 4: return BELOW_NORMAL_PRIORITY_CLASS;
    case 5: return IDLE_PRIORITY_CLASS;
    default: return NORMAL_PRIORITY_CLASS;
  }
}

DWORD priority_index(DWORD priority) {
  switch (priority & PRIORITY_MASK) {
    case IDLE_PRIORITY_CLASS: return 5;
    case HIGH_PRIORITY_CLASS: return 1;
    case REALTIME_PRIORITY_CLASS: return 0;
    case BELOW_NORMAL_PRIORITY_CLASS: return 4;
    case ABOVE_NORMAL_PRIORITY_CLASS: return 2;
    default: return NORMAL_PRIORITY_INDEX;
  }
}

// Stored as the class value CreateProcess takes, typed and shown as its word.
setting_result setting_set_priority(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                    setting_default_t default_value, value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  const wchar_t *text = value->string ? value->string : default_value.text;
  if (!text) return remove_setting_value(service_name, key, setting_name);
  DWORD index = 0;
  while (priority_names[index] && !names_equal(text, priority_names[index])) ++index;
  if (!priority_names[index]) {
    write_message(stderr, MSG_INVALID_PRIORITY, text);
    for (const wchar_t *const *name = priority_names; *name; ++name) print_formatted(stderr, L"%s\n", *name);
    return SETTING_FAILED;
  }
  if (default_value.text && names_equal(text, default_value.text))
    return remove_setting_value(service_name, key, setting_name);
  return set_number(key, setting_name, priority_constant(index)) != value_write::written ? SETTING_FAILED
                                                                                         : SETTING_VALUE;
}

setting_result setting_get_priority(const wchar_t *, void *target, const wchar_t *setting_name,
                                    setting_default_t default_value, value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  DWORD priority = 0;
  number_read read = get_number(key, setting_name, &priority, false);
  if (read != NUMBER_READ && read != NUMBER_ABSENT) return SETTING_FAILED;
  const wchar_t *text = read == NUMBER_READ ? priority_names[priority_index(priority)] : default_value.text;
  return value_from_string(setting_name, value, text);
}
