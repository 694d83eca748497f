#include "settings.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>

namespace {

// The value as get prints it, by the row's type: a text on a line of its own (no text: an empty
// line), a number in decimal.
void print_value(const settings_t *setting, value_t *value) {
  switch (setting->type) {
    case REG_SZ:
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:
      print_formatted(stdout, L"%s\n", value->string ? value->string : L"");
      heap_free(value->string);
      value->string = nullptr;
      break;
    case REG_DWORD: print_formatted(stdout, L"%lu\n", static_cast<unsigned long>(value->numeric)); break;
    default: break;
  }
}

// Results: EXIT_CODE_SUCCESS, EXIT_CODE_FAILURE (no Parameters key: nothing of kovi's is stored),
// EXIT_CODE_NOT_READ (Parameters not opened), EXIT_CODE_GET_FAILED.
int get_command(const setting_service_t &service, const setting_command_t &command) {
  const settings_t *setting = command.setting;
  value_t value = {};
  setting_result result = SETTING_FAILED;
  if (setting->native) {
    result = get_native_setting(service.name, service.handle.get(), setting, &value, command.additional);
  } else {
    // A read creates nothing, not even the key it reads from.
    LONG error = ERROR_SUCCESS;
    owned_key key(open_registry_existing(service.name, nullptr, KEY_READ, &error));
    if (!key && error == ERROR_FILE_NOT_FOUND) {
      write_message(stderr, MSG_PARAMETER_NOT_MANAGED, setting->name, L"KOVI");
      return EXIT_CODE_FAILURE;
    }
    if (!key) return EXIT_CODE_NOT_READ;
    result = get_setting(service.name, key.get(), setting, &value, command.additional);
  }
  if (result == SETTING_FAILED) return EXIT_CODE_GET_FAILED;
  print_value(setting, &value);
  return EXIT_CODE_SUCCESS;
}

// Results: EXIT_CODE_SUCCESS, EXIT_CODE_NO_MEMORY, EXIT_CODE_NOT_READ (Parameters not opened),
// EXIT_CODE_SET_FAILED.
int set_command(const setting_service_t &service, const setting_command_t &command, int argc, wchar_t **argv) {
  const settings_t *setting = command.setting;
  value_t value = {};
  // A reset has no value, and neither has a set of ObjectName with an account alone. An account's
  // password given as "-" is read from standard input, where no process listing shows it.
  if (command.mode == SETTING_MODE_SET && command.additional && command.value_start == argc - 1 &&
      names_equal(setting->name, L"ObjectName") && wcscmp(argv[command.value_start], L"-") == 0) {
    if (read_password_input(command.additional, &value.string) != password_read::read) {
      write_message(stderr, MSG_SET_PARAMETER_FAILED, setting->name, service.name);
      return EXIT_CODE_SET_FAILED;
    }
  } else if (command.mode == SETTING_MODE_SET && command.value_start < argc) {
    int count = argc - command.value_start;
    wchar_t *const *words = argv + command.value_start;
    // A command line typed as several words means those words, as the install takes them; typed
    // as one word (a dump's form) it is the line as it stands.
    value.string = (setting->additional & SETTING_COMMAND_LINE) && count > 1
        ? join_argument_words(count, words)
        : join_value_words(count, words, setting->additional & SETTING_MULTILINE);
    if (!value.string) {
      write_message(stderr, MSG_OUT_OF_MEMORY, L"value", L"edit_service()");
      return EXIT_CODE_NO_MEMORY;
    }
  }
  // The value may be a password: it is wiped before it is released, whatever happens.
  struct wiped_value {
    value_t *value;
    ~wiped_value() { wipe_and_free(value->string); }
  } wipe_at_end{&value};

  void *target = service.handle.get();
  owned_key key;
  if (!setting->native) {
    key.reset(open_registry(service.name, nullptr, KEY_WRITE));
    if (!key) return EXIT_CODE_NOT_READ;
    target = key.get();
  }
  if (set_setting(service.name, target, setting, &value, command.additional, command.mode == SETTING_MODE_RESET) ==
      SETTING_FAILED)
    return EXIT_CODE_SET_FAILED;
  return EXIT_CODE_SUCCESS;
}

}  // namespace

int edit_service(int argc, wchar_t **argv, const edit_callbacks_t &callbacks) {
  setting_command_t command = {};
  int read = read_setting_arguments(argc, argv, &command);
  if (read == SETTING_ARGUMENTS_USAGE) return callbacks.show_usage(EXIT_CODE_FAILURE);
  if (read != SETTING_ARGUMENTS_READ) return EXIT_CODE_FAILURE;

  if (command.mode == SETTING_MODE_EDIT) {
    kovi_service_t *loaded = nullptr;
    service_load_result loaded_as = load_service(argv[1], true, &loaded);
    if (loaded_as != service_load_result::loaded) return load_exit_code(loaded_as);
    return callbacks.open_editor(loaded);
  }

  // One setting needs the service's name, a handle and whether kovi runs it, nothing more; `get`
  // only reads, with the rights to query alone.
  setting_service_t service;
  service_load_result opened = open_setting_service(argv[1], command.mode != SETTING_MODE_GET, &service);
  if (opened != service_load_result::loaded) return load_exit_code(opened);
  if (!command.setting->native && !service.managed) {
    write_message(stderr, MSG_PARAMETER_NOT_MANAGED, command.setting->name, L"KOVI");
    return EXIT_CODE_FAILURE;
  }
  if (command.mode == SETTING_MODE_GET) return get_command(service, command);
  return set_command(service, command, argc, argv);
}
