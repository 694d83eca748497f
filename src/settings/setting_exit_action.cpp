#include "settings.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>
#include <iterator>

namespace {

// An action text longer than this is cut before it is looked up.
constexpr size_t ACTION_TEXT_CAPACITY = 16;

// The exit code a subparameter names. Results: 0 the default action (no code), 1 a code in
// *code, -1 neither a default word nor a whole number.
int exit_code_of(const wchar_t *additional, DWORD *code) {
  if (is_default_word(additional)) return 0;
  unsigned long number = 0;
  if (parse_unsigned(additional, &number)) return -1;
  *code = static_cast<DWORD>(number);
  return 1;
}

// Results: 1 written, -1 failed (0xC000020C printed). `value_name` null is the default action.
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
  return value_from_string(setting_name, value, action) < 0 ? SETTING_FAILED : SETTING_VALUE;
}
