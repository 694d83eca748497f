#include "settings.h"
#include "owned.h"
#include "catalogue.h"

// Texts are stored as typed: variable references stay unexpanded for the service to expand.
setting_result setting_set_string(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                  setting_default_t default_value, value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  const wchar_t *text = value->string;
  // No text, or the empty one where that is the default, is no value at all: the service then
  // uses what it does without one, and every reader shows that same default.
  bool empty_default = !default_value.text || !*default_value.text;
  if (!text || (!*text && empty_default)) {
    if (empty_default) return remove_setting_value(service_name, key, setting_name);
    text = default_value.text;
  }
  if (!empty_default && names_equal(text, default_value.text))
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

// Without a folder of its own the service starts in the application's folder (the Application
// without its quotes, cut to its directory), and that is what get shows; an Application without
// a folder gives the empty text.
setting_result setting_get_directory(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                     setting_default_t default_value, value_t *value, const wchar_t *additional) {
  setting_result stored = setting_get_string(service_name, target, setting_name, default_value, value, additional);
  if (stored != SETTING_DEFAULT) return stored;
  heap_ptr<wchar_t> folder(static_cast<wchar_t *>(heap_alloc_zero(APPLICATION_CAPACITY * sizeof(wchar_t))));
  if (!folder) {
    write_message(stderr, MSG_OUT_OF_MEMORY, setting_name, L"setting_get_directory()");
    return SETTING_FAILED;
  }
  if (get_string(static_cast<HKEY>(target), VALUE_APPLICATION, folder.get(), APPLICATION_CAPACITY, false, true,
                 false) != string_read::read)
    return SETTING_FAILED;
  cut_to_directory(folder.get());
  return value_from_string(setting_name, value, folder.get()) == SETTING_FAILED ? SETTING_FAILED : SETTING_DEFAULT;
}
