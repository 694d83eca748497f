#include "settings.h"
#include "base.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>

namespace {

// The value of the entry NAME=value, when `entry` is one for `name` (ASCII letters without regard
// to case, as Windows treats variable names); else null.
const wchar_t *variable_value(const wchar_t *entry, const wchar_t *name) {
  size_t length = wcslen(name);
  for (size_t i = 0; i < length; ++i)
    if (!entry[i] || fold_ascii(entry[i]) != fold_ascii(name[i])) return nullptr;
  return entry[length] == L'=' ? entry + length + 1 : nullptr;
}

}  // namespace

// One variable per line (the command joins the words with CR LF). A block that Windows would
// refuse for a new process is refused here, and the stored one stays.
setting_result setting_set_environment(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                       setting_default_t, value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  if (!value->string || !*value->string) return remove_setting_value(service_name, key, setting_name);
  wchar_t *list = nullptr;
  DWORD length = 0;
  if (text_to_list(value->string, static_cast<DWORD>(wcslen(value->string)), &list, &length) !=
      list_conversion::converted)
    return SETTING_FAILED;
  heap_ptr<wchar_t> owned_list(list);
  if (test_environment_block(list) != environment_test::acceptable) {
    write_message(stderr, MSG_INVALID_ENVIRONMENT);
    return SETTING_FAILED;
  }
  return set_multi_string(key, setting_name, list, length) != value_write::written ? SETTING_FAILED : SETTING_VALUE;
}

// The whole block, one variable per line; with a subparameter only that variable's value.
setting_result setting_get_environment(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                       setting_default_t, value_t *value, const wchar_t *additional) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  value->string = nullptr;
  wchar_t *list = nullptr;
  DWORD length = 0;
  if (get_environment(service_name, key, setting_name, &list, &length) != environment_read::read) return SETTING_FAILED;
  heap_ptr<wchar_t> owned_list(list);
  if (!list || !length || !*list) return SETTING_DEFAULT;
  if (additional) {
    for (const wchar_t *entry = list; *entry; entry = next_list_entry(entry)) {
      const wchar_t *found = variable_value(entry, additional);
      if (found) return value_from_string(setting_name, value, found);
    }
    return SETTING_DEFAULT;
  }
  wchar_t *text = nullptr;
  DWORD text_length = 0;
  if (list_to_text(list, length, &text, &text_length) != list_conversion::converted) return SETTING_FAILED;
  heap_ptr<wchar_t> owned_text(text);
  return value_from_string(setting_name, value, text);
}
