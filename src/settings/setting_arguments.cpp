#include "settings.h"
#include "catalogue.h"

namespace {

struct verb_rule {
  const wchar_t *verb;
  int mode;
  int minimum;
};
// Anything else (the entry point sends only "edit") is the editor, with the service alone.
constexpr verb_rule verb_rules[] = {
    {L"get", SETTING_MODE_GET, 3},
    {L"set", SETTING_MODE_SET, 4},
    {L"reset", SETTING_MODE_RESET, 3},
    {L"unset", SETTING_MODE_RESET, 3},
};

DWORD subparameter_bit(int mode) {
  switch (mode) {
    case SETTING_MODE_GET: return SETTING_SUBPARAM_GET;
    case SETTING_MODE_SET: return SETTING_SUBPARAM_SET;
    default: return SETTING_SUBPARAM_RESET;
  }
}

void list_setting_names(const wchar_t *typed) {
  write_message(stderr, MSG_INVALID_PARAMETER, typed);
  for (const settings_t *setting = settings; setting->name; ++setting) print_formatted(stderr, L"%s\n", setting->name);
}

}  // namespace

int read_setting_arguments(int argc, wchar_t **argv, setting_command_t *command) {
  *command = {SETTING_MODE_EDIT, nullptr, nullptr, argc};
  if (argc < 2) return SETTING_ARGUMENTS_USAGE;
  int minimum = 2;
  for (const verb_rule &rule : verb_rules) {
    if (!names_equal(argv[0], rule.verb)) continue;
    command->mode = rule.mode;
    minimum = rule.minimum;
    break;
  }
  if (argc < minimum) return SETTING_ARGUMENTS_USAGE;
  if (command->mode == SETTING_MODE_EDIT) return SETTING_ARGUMENTS_READ;

  const settings_t *setting = find_setting(argv[2]);
  if (!setting) {
    list_setting_names(argv[2]);
    return SETTING_ARGUMENTS_REFUSED;
  }
  command->setting = setting;
  if (setting->additional & subparameter_bit(command->mode)) {
    if (argc < minimum + 1) {
      // A set with one word after the setting has its subparameter; the value is what is missing.
      if (command->mode == SETTING_MODE_SET && argc == minimum)
        write_message(stderr, MSG_VALUE_REQUIRED, argv[2], argv[3]);
      else
        write_message(stderr, MSG_SUBPARAMETER_REQUIRED, argv[2]);
      return SETTING_ARGUMENTS_REFUSED;
    }
    command->additional = argv[3];
    command->value_start = 4;
  } else if (command->mode == SETTING_MODE_SET && names_equal(setting->name, L"ObjectName")) {
    // The account comes first; the words after it are the password.
    command->additional = argv[3];
    command->value_start = 4;
  } else {
    // A word after the setting name of `get` still reaches the handler (an environment
    // variable's name).
    command->additional = argc > 3 ? argv[3] : nullptr;
    command->value_start = 3;
  }
  return SETTING_ARGUMENTS_READ;
}
