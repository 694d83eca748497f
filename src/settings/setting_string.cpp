#include "settings.h"
#include "owned.h"
#include "catalogue.h"

// Texts are stored as typed: variable references stay unexpanded for the service to expand.
setting_result setting_set_string(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                  setting_default_t default_value, value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  const wchar_t *text = value->string;
  if (!text) {
    if (!default_value.text) return remove_setting_value(service_name, key, setting_name);
    text = default_value.text;
  }
  if (default_value.text && *default_value.text && names_equal(text, default_value.text))
    return remove_setting_value(service_name, key, setting_name);
  return set_expand_string(key, setting_name, text) != value_write::written ? SETTING_FAILED : SETTING_VALUE;
}

// The text as stored, whatever its length: the row's limit is the dispatch's to apply, so a text
// too long for the service is named as such rather than cut or taken for unreadable.
setting_result setting_get_string(const wchar_t *, void *target, const wchar_t *setting_name, setting_default_t,
                                  value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  DWORD bytes = 0;
  LONG error = RegQueryValueExW(key, setting_name, nullptr, nullptr, nullptr, &bytes);
  if (error == ERROR_FILE_NOT_FOUND) return SETTING_DEFAULT;
  // Room for the stored characters and a terminator they may lack.
  size_t capacity = bytes / sizeof(wchar_t) + 1;
  heap_ptr<wchar_t> buffer(static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t))));
  if (!buffer) {
    write_message(stderr, MSG_OUT_OF_MEMORY, setting_name, L"setting_get_string()");
    return SETTING_FAILED;
  }
  if (get_string(key, setting_name, buffer.get(), capacity, false, false, false) != string_read::read)
    return SETTING_FAILED;
  return value_from_string(setting_name, value, buffer.get());
}
