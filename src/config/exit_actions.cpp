#include "config.h"
#include "base.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>
#include <iterator>

const wchar_t *const exit_action_names[4] = {L"Restart", L"Ignore", L"Exit", L"Suicide"};

DWORD exit_action_index(const wchar_t *text) {
  for (DWORD i = 0; i < std::size(exit_action_names); ++i)
    if (names_equal(text, exit_action_names[i])) return i;
  return EXIT_ACTION_RESTART;
}

// Written also when kept: an install keeps the default action of an AppExit key that survived an earlier installation.
exit_action_write create_exit_action(const wchar_t *service_name, const wchar_t *action, bool editing) {
  wchar_t path[REGISTRY_PATH_CAPACITY];
  if (registry_key_path(service_name, SUBKEY_APP_EXIT, path, std::size(path)) != format_result::formatted) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"KOVI_REG_EXIT", L"create_exit_action()", nullptr);
    return exit_action_write::path_too_long;
  }
  owned_key key;
  DWORD disposition = 0;
  LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                               key.put(), &disposition);
  if (error != ERROR_SUCCESS) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OPEN_KEY_FAILED, path, error_text(static_cast<DWORD>(error)), nullptr);
    return exit_action_write::key_not_created;
  }
  if (disposition != REG_CREATED_NEW_KEY && !editing) return exit_action_write::written;
  error = RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(action),
                         static_cast<DWORD>((wcslen(action) + 1) * sizeof(wchar_t)));
  if (error != ERROR_SUCCESS) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_WRITE_VALUE_FAILED, SUBKEY_APP_EXIT, error_text(static_cast<DWORD>(error)),
                    nullptr);
    return exit_action_write::value_not_written;
  }
  return exit_action_write::written;
}

// True when the value (null: the default value) held a text of at most seven characters, which
// is then in `action`; otherwise `action` is left empty. The stored type is not looked at, but
// data without a terminator inside the eight characters is too long, not a text.
static bool read_action(HKEY key, const wchar_t *value_name, wchar_t *action) {
  ZeroMemory(action, EXIT_ACTION_CAPACITY * sizeof(wchar_t));
  DWORD bytes = EXIT_ACTION_CAPACITY * sizeof(wchar_t);
  LONG error = RegQueryValueExW(key, value_name, nullptr, nullptr, reinterpret_cast<BYTE *>(action), &bytes);
  if (error == ERROR_SUCCESS) {
    size_t characters = bytes / sizeof(wchar_t);
    if (wmemchr(action, L'\0', characters)) return true;
    if (characters < EXIT_ACTION_CAPACITY) {
      action[characters] = L'\0';
      return true;
    }
  }
  ZeroMemory(action, EXIT_ACTION_CAPACITY * sizeof(wchar_t));
  return false;
}

// An exit code without an action of its own, or with one that can't be read, falls back to the
// default action, and that to an empty text.
// Reading creates nothing: `kovi get` changes no key, and the service makes its AppExit key when
// it starts.
exit_action_read get_exit_action(const wchar_t *service_name, const DWORD *exit_code, wchar_t *action,
                                 bool *default_used) {
  *default_used = !exit_code;
  action[0] = L'\0';
  LONG error = ERROR_SUCCESS;
  owned_key key(open_registry_existing(service_name, SUBKEY_APP_EXIT, KEY_QUERY_VALUE, &error));
  if (!key) {
    *default_used = true;
    return error == ERROR_FILE_NOT_FOUND ? exit_action_read::read : exit_action_read::key_not_opened;
  }
  if (exit_code) {
    number_text code(*exit_code);
    if (read_action(key.get(), code.text, action)) return exit_action_read::read;
    *default_used = true;
  }
  read_action(key.get(), nullptr, action);
  return exit_action_read::read;
}
