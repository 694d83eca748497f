#include "entry.h"
#include "catalogue.h"
#include "runtime.h"
#include "scm.h"
#include "settings.h"

#include <cwchar>

// A password given to `set` must not stay in memory once the command is over.
// The process's own copy of the command line holds the same words, so it is wiped too.
void wipe_arguments(int argc, wchar_t **argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i]) SecureZeroMemory(argv[i], wcslen(argv[i]) * sizeof(wchar_t));
  }
  wchar_t *command_line = GetCommandLineW();
  if (command_line) SecureZeroMemory(command_line, wcslen(command_line) * sizeof(wchar_t));
}

// Only `kovi edit <servicename>` is worth repeating elevated: the other settings commands would
// need their values on the new command line, and a password must not be handed on.
bool edit_needs_elevation(int result, bool administrator, int argc) {
  return result == EXIT_CODE_NO_SERVICE && !administrator && argc == 3;
}

static int edit_group(int argc, wchar_t **argv) {
  static constexpr edit_callbacks_t callbacks = {show_usage, open_editor};
  int result = edit_service(argc - 1, argv + 1, callbacks);
  if (edit_needs_elevation(result, running_as_administrator, argc)) return elevate(3, argv, MSG_ADMIN_NEEDED_EDIT);
  wipe_arguments(argc, argv);
  return result;
}

int dispatch_verb(int argc, wchar_t **argv, int *exit_code) {
  if (argc < 2) return 0;
  const wchar_t *verb = argv[1];
  int rest_count = argc - 2;
  wchar_t **rest = argv + 2;

  struct control_verb {
    const wchar_t *name;
    DWORD control;
  };
  static constexpr control_verb control_verbs[] = {
      {L"start", 0},
      {L"stop", SERVICE_CONTROL_STOP},
      {L"restart", SERVICE_CONTROL_STOP},
      {L"pause", SERVICE_CONTROL_PAUSE},
      {L"continue", SERVICE_CONTROL_CONTINUE},
      {L"status", SERVICE_CONTROL_INTERROGATE},
      {L"rotate", CONTROL_ROTATE},
  };
  for (const control_verb &v : control_verbs) {
    if (!names_equal(verb, v.name)) continue;
    if (rest_count < 1) {
      *exit_code = show_usage(EXIT_CODE_FAILURE);
      return 1;
    }
    int result = control_command(v.control, rest_count, rest);
    if (result == 0 && names_equal(v.name, L"restart")) result = control_command(0, rest_count, rest);
    *exit_code = result;
    return 1;
  }
  if (names_equal(verb, L"install")) {
    *exit_code = running_as_administrator ? pre_install_service(rest_count, rest)
                                          : elevate(argc, argv, MSG_ADMIN_NEEDED_INSTALL);
    return 1;
  }
  static constexpr const wchar_t *edit_verbs[] = {L"edit", L"get", L"set", L"reset", L"unset"};
  for (const wchar_t *name : edit_verbs) {
    if (!names_equal(verb, name)) continue;
    *exit_code = edit_group(argc, argv);
    return 1;
  }
  if (names_equal(verb, L"remove")) {
    *exit_code = running_as_administrator ? pre_remove_service(rest_count, rest)
                                          : elevate(argc, argv, MSG_ADMIN_NEEDED_REMOVE);
    return 1;
  }
  return 0;
}

int run_service_path() {
  if (running_as_administrator) create_messages();

  // Somebody started the program by hand.
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input && input != INVALID_HANDLE_VALUE) return show_usage(EXIT_CODE_FAILURE);

  // The name is a constant: the service manager ignores it for own-process services, so one
  // executable serves services of any name.
  static wchar_t dispatcher_name[] = L"KOVI";
  SERVICE_TABLE_ENTRYW table[] = {{dispatcher_name, service_main}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;
  DWORD error = GetLastError();
  if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return show_usage(EXIT_CODE_FAILURE);
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_START_DISPATCHER_FAILED, error_text(error), nullptr);
  unload_optional_imports();
  return EXIT_CODE_DISPATCHER_FAILED;
}
