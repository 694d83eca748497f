#include "entry.h"
#include "catalogue.h"
#include "document.h"
#include "gui.h"
#include "logs.h"
#include "runtime.h"
#include "scm.h"
#include "settings.h"

#include <cstdint>
#include <cstring>
#include <cwchar>

namespace {

void wipe_wide(wchar_t *text) {
  if (text) SecureZeroMemory(text, wcslen(text) * sizeof(wchar_t));
}
void wipe_narrow(char *text) {
  if (text) SecureZeroMemory(text, strlen(text));
}

// Where a C runtime keeps one of its copies: a function export returning the variable's address
// (ucrtbase), else the variable itself exported as data (msvcrt).
template <typename T>
T *runtime_variable(HMODULE module, const char *function_name, const char *data_name) {
  using address_fn = T *(__cdecl *)();
  if (FARPROC function = GetProcAddress(module, function_name))
    return reinterpret_cast<address_fn>(reinterpret_cast<void (*)()>(function))();
  return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(GetProcAddress(module, data_name)));
}

// The copies a C runtime library keeps: the command line in both forms and the argument vectors
// built from it. Every C runtime loaded into the process keeps its own (ours, and any other that a
// system library brought in), so each is asked through its own exports; none is loaded for this.
void wipe_runtime_copies(const wchar_t *module_name) {
  HMODULE module = GetModuleHandleW(module_name);
  if (!module) return;
  if (char **line = runtime_variable<char *>(module, "__p__acmdln", "_acmdln")) wipe_narrow(*line);
  if (wchar_t **line = runtime_variable<wchar_t *>(module, "__p__wcmdln", "_wcmdln")) wipe_wide(*line);
  int *count = runtime_variable<int>(module, "__p___argc", "__argc");
  if (!count) return;
  char ***narrow = runtime_variable<char **>(module, "__p___argv", "__argv");
  wchar_t ***wide = runtime_variable<wchar_t **>(module, "__p___wargv", "__wargv");
  for (int i = 0; i < *count; ++i) {
    if (narrow && *narrow) wipe_narrow((*narrow)[i]);
    if (wide && *wide) wipe_wide((*wide)[i]);
  }
}

}  // namespace

// A password given to `set` must not stay in memory once the command is over. The process's own
// command line holds the same words in both forms, and the C runtime keeps copies of its own
// (the program's argv is a further copy).
void wipe_arguments(int argc, wchar_t **argv) {
  for (int i = 0; i < argc; ++i) wipe_wide(argv[i]);
  wipe_wide(GetCommandLineW());
  wipe_narrow(GetCommandLineA());
  for (const wchar_t *runtime : {L"msvcrt.dll", L"ucrtbase.dll"}) wipe_runtime_copies(runtime);
}

// Only `kovi edit <servicename>` is worth repeating elevated: the other settings commands would
// need their values on the new command line, and a password must not be handed on.
bool edit_needs_elevation(int result, bool administrator, int argc) {
  return result == EXIT_CODE_NO_SERVICE && !administrator && argc == 3;
}

// `install` and `remove` with at most a service name open their windows on a record holding that
// name; with more words they act at once.
static int command_or_window(int rest_count, wchar_t **rest, int (*command)(int, wchar_t **),
                             int (*window)(kovi_service_t *), const wchar_t *caller) {
  if (rest_count >= 2) return command(rest_count, rest);
  int result = 0;
  kovi_service_t *service = command_record(rest_count, rest, caller, &result);
  return service ? window(service) : result;
}

static int edit_group(int argc, wchar_t **argv) {
  static constexpr edit_callbacks_t callbacks = {show_usage, gui_edit_service};
  int result = edit_service(argc - 1, argv + 1, callbacks);
  if (edit_needs_elevation(result, running_as_administrator, argc)) return elevate(3, argv, MSG_ADMIN_NEEDED_EDIT);
  wipe_arguments(argc, argv);
  return result;
}

// The service documents. `--dsc` first is the form a configuration engine calls: one instance on
// standard input, states back one JSON object a line.
static bool document_verb(const wchar_t *verb, int rest_count, wchar_t **rest, int *exit_code) {
  bool engine = rest_count && names_equal(rest[0], L"--dsc");
  document_output output = engine ? document_output::engine : document_output::plain;
  int words = rest_count - (engine ? 1 : 0);
  wchar_t **word = rest + (engine ? 1 : 0);
  bool document = false;
  for (const wchar_t *name : {L"export", L"apply", L"test", L"schema"}) document = document || names_equal(verb, name);
  // Standard output is the results a script or an engine parses, and nothing else.
  if (document) route_messages(engine ? message_routing::engine : message_routing::results_only);
  if (names_equal(verb, L"export")) {
    if (engine && words > 1)
      *exit_code = show_usage(EXIT_CODE_DOCUMENT_USAGE);
    else
      *exit_code = engine ? export_command(0, nullptr, output, words ? word[0] : nullptr)
                          : export_command(words, word, output, nullptr);
    return true;
  }
  for (const wchar_t *name : {L"apply", L"test"}) {
    if (!names_equal(verb, name)) continue;
    if (words != 1)
      *exit_code = show_usage(EXIT_CODE_DOCUMENT_USAGE);
    else
      *exit_code = names_equal(name, L"apply") ? apply_command(word[0], output) : test_command(word[0], output);
    return true;
  }
  if (names_equal(verb, L"schema")) {
    bool whole = rest_count == 1 && names_equal(rest[0], L"--document");
    *exit_code = rest_count && !whole ? show_usage(EXIT_CODE_FAILURE)
                                      : schema_command(whole ? schema_scope::document : schema_scope::service);
    return true;
  }
  return false;
}

bool dispatch_verb(int argc, wchar_t **argv, int *exit_code) {
  if (argc < 2) return false;
  const wchar_t *verb = argv[1];
  int rest_count = argc - 2;
  wchar_t **rest = argv + 2;

  if (names_equal(verb, L"version") || names_equal(verb, L"--version")) {
    *exit_code = rest_count ? show_usage(EXIT_CODE_FAILURE) : version_command();
    return true;
  }
  if (names_equal(verb, L"msi")) {
    *exit_code = rest_count != 1 ? show_usage(EXIT_CODE_FAILURE) : msi_step_command(rest[0]);
    return true;
  }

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
      return true;
    }
    int result = EXIT_CODE_SUCCESS;
    if (v.control == SERVICE_CONTROL_STOP && stop_from_outside_job(argv[0], rest[0], &result)) {
      *exit_code = result;
      return true;
    }
    result = control_command(v.control, rest_count, rest);
    if (result == EXIT_CODE_SUCCESS && names_equal(v.name, L"restart")) result = control_command(0, rest_count, rest);
    *exit_code = result;
    return true;
  }
  if (names_equal(verb, L"install")) {
    if (!running_as_administrator)
      *exit_code = elevate(argc, argv, MSG_ADMIN_NEEDED_INSTALL);
    else
      *exit_code =
          command_or_window(rest_count, rest, pre_install_service, gui_install_service, L"pre_install_service()");
    return true;
  }
  static constexpr const wchar_t *edit_verbs[] = {L"edit", L"get", L"set", L"reset", L"unset"};
  for (const wchar_t *name : edit_verbs) {
    if (!names_equal(verb, name)) continue;
    *exit_code = edit_group(argc, argv);
    return true;
  }
  if (names_equal(verb, L"list")) {
    if (rest_count == 1 && names_equal(rest[0], L"--json"))
      *exit_code = list_json_command();
    else
      *exit_code = rest_count ? show_usage(EXIT_CODE_FAILURE) : list_command();
    return true;
  }
  if (document_verb(verb, rest_count, rest, exit_code)) return true;
  if (names_equal(verb, L"logs")) {
    *exit_code = logs_command(rest_count, rest, show_usage);
    return true;
  }
  if (names_equal(verb, L"dump")) {
    *exit_code = rest_count != 1 ? show_usage(EXIT_CODE_FAILURE) : dump_command(rest[0]);
    return true;
  }
  if (names_equal(verb, L"remove")) {
    if (!running_as_administrator)
      *exit_code = elevate(argc, argv, MSG_ADMIN_NEEDED_REMOVE);
    else
      *exit_code = command_or_window(rest_count, rest, pre_remove_service, gui_remove_service, L"pre_remove_service()");
    return true;
  }
  return false;
}

int run_service_path() {
  // Somebody started the program by hand.
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input && input != INVALID_HANDLE_VALUE) {
    if (running_as_administrator) create_messages();
    return show_usage(EXIT_CODE_FAILURE);
  }

  // The name is a constant: the service manager ignores it for own-process services, so one
  // executable serves services of any name.
  static wchar_t dispatcher_name[] = L"KOVI";
  SERVICE_TABLE_ENTRYW table[] = {{dispatcher_name, service_main}, {nullptr, nullptr}};
  // A process without standard input here is almost always a service being started: the
  // application's console is allocated now, so that it is ready by the time the application is
  // launched. A process that is no service gets its handles and its lack of a console back.
  open_service_console_early();
  // The event source's registration is written while the console host starts.
  if (running_as_administrator) create_messages();
  if (StartServiceCtrlDispatcherW(table)) return EXIT_CODE_SUCCESS;
  DWORD error = GetLastError();
  close_service_console_early();
  if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return show_usage(EXIT_CODE_FAILURE);
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_START_DISPATCHER_FAILED, error_text(error), nullptr);
  unload_optional_imports();
  return EXIT_CODE_DISPATCHER_FAILED;
}
