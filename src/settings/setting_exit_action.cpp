#include "settings.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>
#include <cstdlib>
#include <iterator>

namespace {

// An action text longer than this is cut before it is looked up.
constexpr size_t ACTION_TEXT_CAPACITY = 16;

// The exit code a subparameter names. Results: 0 the default action (no code), 1 a code in
// *code, -1 neither a default word nor a whole number.
int exit_code_of(const wchar_t *additional, DWORD *code) {
  if (is_default_word(additional)) return 0;
  unsigned long number = 0;
  if (parse_unsigned(additional, &number) != number_parse::parsed) return -1;
  *code = static_cast<DWORD>(number);
  return 1;
}

// SETTING_VALUE, or SETTING_FAILED with the failure printed. `value_name` null is the default action.
setting_result write_action(HKEY key, const wchar_t *value_name, const wchar_t *action) {
  LONG error = RegSetValueExW(key, value_name, 0, REG_SZ, reinterpret_cast<const BYTE *>(action),
                              static_cast<DWORD>((wcslen(action) + 1) * sizeof(wchar_t)));
  if (error == ERROR_SUCCESS) return SETTING_VALUE;
  write_message(stderr, MSG_SET_VALUE_FAILED, value_name ? value_name : SUBKEY_APP_EXIT,
                error_text(static_cast<DWORD>(error)));
  return SETTING_FAILED;
}

}  // namespace

// The action for one exit code is a value named by the code in decimal, the default action the
// unnamed value, both in the AppExit subkey (the Parameters key given is not used).
setting_result setting_set_exit_action(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                       setting_default_t default_value, value_t *value, const wchar_t *additional) {
  if (!target) return SETTING_FAILED;
  DWORD code = 0;
  int kind = exit_code_of(additional, &code);
  if (kind < 0) return SETTING_FAILED;
  number_text code_name(code);
  const wchar_t *value_name = kind ? code_name.text : nullptr;
  owned_key key(open_registry(service_name, setting_name, KEY_WRITE));
  if (!key) return SETTING_FAILED;

  if (!value->string) {
    if (value_name) return remove_setting_value(service_name, key.get(), value_name);
    // The default action's default is Restart: what install writes, and what the service does
    // when no action is stored. So a reset leaves the key as a fresh install has it.
    return write_action(key.get(), nullptr, exit_action_names[EXIT_ACTION_RESTART]) < 0 ? SETTING_FAILED
                                                                                        : SETTING_DEFAULT;
  }
  wchar_t action[ACTION_TEXT_CAPACITY];
  copy_text(action, std::size(action), value->string);
  size_t index = 0;
  while (index < std::size(exit_action_names) && !names_equal(action, exit_action_names[index])) ++index;
  if (index == std::size(exit_action_names)) {
    write_message(stderr, MSG_INVALID_EXIT_ACTION, action);
    for (const wchar_t *name : exit_action_names) print_formatted(stderr, L"%s\n", name);
    return SETTING_FAILED;
  }
  int written = write_action(key.get(), value_name, exit_action_names[index]);
  if (written < 0) return SETTING_FAILED;
  return default_value.text && names_equal(action, default_value.text) ? SETTING_DEFAULT : SETTING_VALUE;
}

// An exit code without an action of its own shows the default action; no action at all an empty
// line.
setting_result setting_get_exit_action(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                       setting_default_t, value_t *value, const wchar_t *additional) {
  if (!target) return SETTING_FAILED;
  DWORD code = 0;
  int kind = exit_code_of(additional, &code);
  if (kind < 0) return SETTING_FAILED;
  wchar_t action[EXIT_ACTION_CAPACITY];
  bool default_used = false;
  if (get_exit_action(service_name, kind ? &code : nullptr, action, &default_used) != exit_action_read::read)
    return SETTING_FAILED;
  return value_from_string(setting_name, value, action) == SETTING_FAILED ? SETTING_FAILED : SETTING_VALUE;
}

namespace {

int compare_codes(const void *a, const void *b) {
  DWORD left = static_cast<const exit_code_action *>(a)->code, right = static_cast<const exit_code_action *>(b)->code;
  return left < right ? -1 : left > right ? 1 : 0;
}

// The action a stored text names, as the service reads it: an unreadable or unknown text is
// Restart.
DWORD stored_action(HKEY key, const wchar_t *value_name) {
  wchar_t text[64] = {};
  DWORD bytes = sizeof text;
  LONG error = RegGetValueW(key, nullptr, value_name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                            text, &bytes);
  return error == ERROR_SUCCESS ? exit_action_index(text) : EXIT_ACTION_RESTART;
}

}  // namespace

stored_exit_actions::~stored_exit_actions() { heap_free(codes); }

// Only values named by a code in decimal count: the service looks codes up by that name.
int read_exit_actions(const wchar_t *service_name, stored_exit_actions *actions) {
  wchar_t path[REGISTRY_PATH_CAPACITY] = {};
  if (registry_key_path(service_name, SUBKEY_APP_EXIT, path, std::size(path)) != format_result::formatted)
    return EXIT_CODE_SUCCESS;
  owned_key key;
  LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, key.put());
  if (error == ERROR_FILE_NOT_FOUND) return EXIT_CODE_SUCCESS;
  DWORD count = 0, longest = 0;
  if (error == ERROR_SUCCESS)
    error = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longest, nullptr,
                             nullptr, nullptr);
  if (error != ERROR_SUCCESS) {
    write_message(stderr, MSG_DUMP_EXIT_ACTIONS_UNREADABLE, service_name, error_text(static_cast<DWORD>(error)));
    return EXIT_CODE_GET_FAILED;
  }
  actions->codes = static_cast<exit_code_action *>(heap_alloc_zero((count + 1) * sizeof(exit_code_action)));
  heap_ptr<wchar_t> value_name(static_cast<wchar_t *>(heap_alloc_zero((longest + 2) * sizeof(wchar_t))));
  if (!actions->codes || !value_name) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"AppExit", L"read_exit_actions()");
    return EXIT_CODE_NO_MEMORY;
  }
  for (DWORD i = 0; i < count; ++i) {
    DWORD length = longest + 2;
    error = RegEnumValueW(key.get(), i, value_name.get(), &length, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) {
      write_message(stderr, MSG_DUMP_EXIT_ACTIONS_UNREADABLE, service_name, error_text(static_cast<DWORD>(error)));
      return EXIT_CODE_GET_FAILED;
    }
    const wchar_t *value = value_name.get();
    if (!*value) {
      actions->has_default = true;
      actions->default_action = stored_action(key.get(), value);
      continue;
    }
    unsigned long code = 0;
    if (parse_unsigned(value, &code) != number_parse::parsed || wcscmp(number_text(code).text, value) != 0) continue;
    actions->codes[actions->count++] = {static_cast<DWORD>(code), stored_action(key.get(), value)};
  }
  if (actions->count) qsort(actions->codes, actions->count, sizeof(exit_code_action), compare_codes);
  return EXIT_CODE_SUCCESS;
}
