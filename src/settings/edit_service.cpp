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

// Results: EXIT_CODE_SUCCESS, EXIT_CODE_NOT_READ (Parameters not opened), EXIT_CODE_GET_FAILED.
int get_command(kovi_service_t *service, const setting_command_t &command) {
  const settings_t *setting = command.setting;
  owned_key key;
  if (!service->unmanaged) {
    key.reset(open_registry(service->name, nullptr, KEY_READ));
    if (!key) return EXIT_CODE_NOT_READ;
  }
  value_t value = {};
  int result = setting->native
      ? get_native_setting(service->name, service->service_handle, setting, &value, command.additional)
      : get_setting(service->name, key.get(), setting, &value, command.additional);
  if (result < 0) return EXIT_CODE_GET_FAILED;
  print_value(setting, &value);
  return EXIT_CODE_SUCCESS;
}

// Results: EXIT_CODE_SUCCESS, EXIT_CODE_NO_MEMORY, EXIT_CODE_NOT_READ (Parameters not opened),
// EXIT_CODE_SET_FAILED.
int set_command(kovi_service_t *service, const setting_command_t &command, int argc, wchar_t **argv) {
  const settings_t *setting = command.setting;
  value_t value = {};
  // A reset has no value, and neither has a set of ObjectName with an account alone.
  if (command.mode == SETTING_MODE_SET && command.value_start < argc) {
    value.string = join_value_words(argc - command.value_start, argv + command.value_start,
                                    setting->additional & SETTING_MULTILINE);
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

  owned_key key;
  if (!service->unmanaged) {
    key.reset(open_registry(service->name, nullptr, KEY_WRITE));
    if (!key) return EXIT_CODE_NOT_READ;
  }
  void *target = setting->native ? static_cast<void *>(service->service_handle) : static_cast<void *>(key.get());
  if (set_setting(service->name, target, setting, &value, command.additional) < 0) return EXIT_CODE_SET_FAILED;
  return EXIT_CODE_SUCCESS;
}

}  // namespace

int edit_service(int argc, wchar_t **argv, const edit_callbacks_t &callbacks) {
  setting_command_t command = {};
  int read = read_setting_arguments(argc, argv, &command);
  if (read == SETTING_ARGUMENTS_USAGE) return callbacks.show_usage(EXIT_CODE_FAILURE);
  if (read != SETTING_ARGUMENTS_READ) return EXIT_CODE_FAILURE;

  // `get` only reads: it loads leniently, with the rights to query alone.
  kovi_service_t *loaded = nullptr;
  service_load_result loaded_as = load_service(argv[1], command.mode != SETTING_MODE_GET, &loaded);
  if (loaded_as != service_load_result::loaded) return load_exit_code(loaded_as);
  if (command.mode == SETTING_MODE_EDIT) return callbacks.open_editor(loaded);
  owned_record service(loaded);

  if (!command.setting->native && service.get()->unmanaged) {
    write_message(stderr, MSG_PARAMETER_NOT_MANAGED, command.setting->name, L"KOVI");
    return EXIT_CODE_FAILURE;
  }
  if (command.mode == SETTING_MODE_GET) return get_command(service.get(), command);
  return set_command(service.get(), command, argc, argv);
}
