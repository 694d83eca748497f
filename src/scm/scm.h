// Service control manager access: opening, querying, installing, editing and removing services.
#pragma once

#include <windows.h>
#include <cstdint>
#include <cstdio>

#include "config.h"
#include "owned.h"

// --- open.cpp
// Connects to the local active database. Null on failure; an administrator also gets event
// 0xC00003EA. Console callers print 0x400001FB themselves.
SC_HANDLE open_service_manager(DWORD access);
// The same for a command: a failure is also reported on standard error (0x400001FB), and the
// command then ends with EXIT_CODE_NO_MANAGER.
SC_HANDLE open_service_manager_reported(DWORD access);
// Opens a service by key name, else by display name (ASCII letters without regard to case).
// `canonical` (optional, `canonical_length` characters, may be the very buffer of `name`)
// receives the key name. Null on failure, reported on standard error.
SC_HANDLE open_service(SC_HANDLE manager, const wchar_t *name, DWORD access, wchar_t *canonical,
                       size_t canonical_length);
// The key name of the service opened by the key name `name`, in the letter case the service
// manager stores, looked up by way of its display name `display`. True when `key` (capacity
// characters; may be the buffer of `name`) holds it; false, with `key` untouched, when the lookup
// fails, does not fit, or gives the key of another service (one whose display name is `display`
// too, or whose key name it is).
bool stored_case_key_name(SC_HANDLE manager, const wchar_t *name, const wchar_t *display, wchar_t *key,
                          size_t capacity);

// --- query.cpp
// What the readers of a service's configuration give (get_service_*, select_dependencies). The
// failures are printed where they happen, except a missing argument.
enum class config_read {
  read,
  // An output, the buffer or the configuration was not given.
  missing_argument,
  out_of_memory,
  configuration_not_read,
  // The size query, or the query of the data itself, failed.
  first_query_failed,
  second_query_failed,
};
// One zero-filled heap block with the configuration and its strings, released by the caller with
// heap_free. Null on failure (reported; `name` only serves the messages).
QUERY_SERVICE_CONFIGW *query_service_config(const wchar_t *name, SC_HANDLE service);
// The same without a word: null with the error in *error (ERROR_SUCCESS: out of memory).
QUERY_SERVICE_CONFIGW *read_service_config(SC_HANDLE service, DWORD *error);
// Read: the buffer holds the description cut to capacity - 1, or all zeros when there is none.
[[nodiscard]] config_read get_service_description(const wchar_t *name, SC_HANDLE service, size_t capacity,
                                                  wchar_t *buffer);
// Startup index (STARTUP_*) from the configuration and the delayed-start flag. A system without
// delayed start reads as automatic start.
[[nodiscard]] config_read get_service_startup(const wchar_t *name, SC_HANDLE service,
                                              const QUERY_SERVICE_CONFIGW *config, DWORD *startup);
// The account as a heap copy and its length without the terminator; null and 0 for the local
// system account.
[[nodiscard]] config_read get_service_username(const wchar_t *name, const QUERY_SERVICE_CONFIGW *config,
                                               wchar_t **username, uint64_t *length);

// --- dependencies.cpp
// Selector bits for dependency lists: services are the entries without "+", groups those with it.
enum : DWORD { DEPENDENCY_SERVICES = 1, DEPENDENCY_GROUPS = 2, DEPENDENCY_ALL = 3 };
// Read: a heap list and its length in characters with the final null, or null and 0 when the
// service has no dependencies.
[[nodiscard]] config_read get_service_dependencies(const wchar_t *name, SC_HANDLE service, wchar_t **list,
                                                   DWORD *length, DWORD selector);
// The entries of a stored list that the selector admits, as a new heap list (always a valid list,
// a single null when nothing is kept). A null or empty stored list gives null and 0.
// Read or out of memory (nothing is printed here).
[[nodiscard]] config_read select_dependencies(const wchar_t *stored, DWORD selector, wchar_t **list, DWORD *length);
// Checks every entry (services by key or display name, groups against the system's group order)
// and writes the list under canonical names; a null or empty list removes all dependencies.
// Each failure is reported where it happens.
enum class dependencies_write {
  written,
  no_manager,
  group_order_not_opened,
  out_of_memory,
  groups_not_read,
  // An entry is not a known service or group: nothing is written.
  unknown_entry,
  // ChangeServiceConfig failed.
  change_failed,
};
[[nodiscard]] dependencies_write set_service_dependencies(const wchar_t *name, SC_HANDLE service,
                                                          const wchar_t *dependencies);
// Writes the list as it is (an empty list removes every dependency): written or change_failed.
[[nodiscard]] dependencies_write write_dependencies(SC_HANDLE service, const wchar_t *list);

// --- load_service.cpp
// The steps of loading a service, each its failure.
enum class service_load_result : int {
  loaded = 0,
  // The name is longer than a service name can be (0x4000022B printed).
  name_too_long = 1,
  // Out of memory, or the service manager not opened.
  no_manager = 2,
  // The service not opened, or (strict) not an own-process service.
  not_opened = 3,
  // The configuration or (strict) the start type not read.
  config_not_read = 4,
  // (strict) The account, the description or the dependencies not read.
  account_not_read = 5,
  description_not_read = 6,
  dependencies_not_read = 7,
};
// Loads an installed service into a new record (*service, released by the caller with
// cleanup_kovi_service; null on failure). Strict mode (edit, set, reset) opens it for changes
// and fails on what lenient mode (get) only reports. `handle`, when given, receives the service
// handle it was loaded through (with the rights of changes in strict mode).
[[nodiscard]] service_load_result load_service(const wchar_t *name, bool strict, kovi_service_t **service,
                                               owned_service *handle = nullptr);
// What get, set, reset and dump need of a service, and no more: its key name as the service
// manager stores it, a handle with the rights of the verb, its binary, and whether kovi runs it
// (an Application is stored, or the binary is kovi's). Loading everything else would make a
// setting fail on an unrelated value that can't be read.
struct setting_service_t {
  wchar_t name[SERVICE_NAME_CAPACITY] = {};
  owned_service handle;
  heap_ptr<wchar_t> image_path;
  bool managed = false;
};
// `change` opens the service for changes too, refuses a service that is not an own process and
// notes one that kovi does not run (0x400001FE). Nothing is created or changed. Results: loaded,
// name_too_long, no_manager (also out of memory), not_opened (also, with `change`, not an
// own-process service), config_not_read.
[[nodiscard]] service_load_result open_setting_service(const wchar_t *name, bool change, setting_service_t *service);
// The exit code of a command whose loading ended with `result`.
int load_exit_code(service_load_result result);

// --- install.cpp
// The record for the words after install or remove (defaults and the typed name); null when
// it could not be made (reported), with the exit code in *result.
kovi_service_t *command_record(int argc, wchar_t **argv, const wchar_t *caller, int *result);
// Whether a name holds a control character (C0, DEL or C1), which no service name kovi installs may.
bool service_name_has_control(const wchar_t *name);
// `install <servicename> <application> [<arguments>...]`; the installer window is the gui's. A
// name with a control character is refused (result 2) before anything is created.
int pre_install_service(int argc, wchar_t **argv);
// Joins the words with single blanks into `parameters` (APP_PARAMETERS_CAPACITY characters),
// quoting each word that is empty or holds a blank, tab or double quote so that the application
// is given exactly these words. Too long when the words as written, with a blank or terminator
// each, exceed the capacity (nothing written).
[[nodiscard]] format_result join_arguments(int count, wchar_t **words, wchar_t *parameters);
// The results of install_service, which are also the exit codes of `kovi install` that end there.
enum class install_result : int {
  installed = 0,
  // No record, or the program's own path does not fit the binary path.
  no_record = 1,
  no_manager = 2,
  create_failed = 5,
  // The new service could not be configured; it has been deleted again.
  not_configured = 6,
};
// The record stays the caller's.
[[nodiscard]] install_result install_service(kovi_service_t *service);
// The same without the success message, for callers that report in their own form.
[[nodiscard]] install_result create_service(kovi_service_t *service);

// --- configure.cpp
// The start type ChangeServiceConfig takes for a startup index.
DWORD start_type_of(DWORD startup);
enum class configure_result : int {
  configured = 0,
  no_record = 1,
  // The account, the configuration or the dependencies not applied (reported).
  not_applied = 5,
  // The Parameters key not written (reported).
  parameters_not_saved = 6,
};
// Applies the record to the service open in `handle`.
[[nodiscard]] configure_result configure_service(SC_HANDLE handle, kovi_service_t *service, bool editing);
// Sets or clears the delayed-start flag. Result: 0, or the error of the change (nothing is
// reported here). A system without delayed start (ERROR_INVALID_LEVEL) counts as 0 for a clear,
// which it already is, but not for a set, which it cannot keep.
DWORD write_delayed_start(SC_HANDLE service, bool delayed);
// An empty or null text clears the description. A failure is logged.
[[nodiscard]] value_write set_service_description(const wchar_t *name, SC_HANDLE service, const wchar_t *description);

// --- remove.cpp
// `remove <servicename> confirm`; the remover window is the gui's.
int pre_remove_service(int argc, wchar_t **argv);
// The results of remove_service, which are also the exit codes of `kovi remove <name> confirm`.
enum class remove_result : int {
  removed = 0,
  no_record = 1,
  no_manager = 2,
  not_opened = 3,
  delete_failed = 4,
};
[[nodiscard]] remove_result remove_service(kovi_service_t *service);

// --- failure_actions.cpp
// Turns on failure actions for non-crash exits of the service open in `service` (null: nothing is
// done). Failures are logged, not returned.
void set_service_failure_actions(SC_HANDLE service, const wchar_t *service_name);

// --- binary_path.cpp
// Whether the program a binary path starts has the file name `file_name` (ASCII letters without
// regard to case). The program is the quoted text when the path begins with a quote, else the
// text up to the first ".exe" that ends a word (the service manager reads an unquoted path with
// blanks that way), else the text up to the first blank.
bool runs_program(const wchar_t *binary_path, const wchar_t *file_name);
// The file name of this program (kovi.exe, or the name this copy was given), a heap block; null
// when the module's path can't be read.
heap_ptr<wchar_t> own_file_name();
// Whether a binary path starts kovi: kovi.exe, or this program under `own_name` (null: kovi.exe
// alone).
bool runs_kovi(const wchar_t *binary_path, const wchar_t *own_name);

// --- list.cpp
// One line of `kovi list`: texts owned by the caller.
struct listed_service {
  const wchar_t *name;
  DWORD state;
  DWORD process_id;
  const wchar_t *application;
};
// The service's Application value as stored (not expanded), read without creating any key: read
// into *application (a heap copy, null when absent or empty), or read_error with the registry's
// error in *error (ERROR_NOT_ENOUGH_MEMORY when memory ran out).
[[nodiscard]] string_read read_application(const wchar_t *name, wchar_t **application, LONG *error);
// Writes the lines: a heading and columns padded with blanks when `aligned` (a console), else one
// line per service with tabs between the fields, for scripts.
void print_service_list(FILE *stream, const listed_service *rows, size_t count, bool aligned);
// Every service whose binary is kovi.exe (or this program under its own file name), with an empty
// application where none is stored, sorted by key name. Needs only the rights of a normal user. Results:
// EXIT_CODE_SUCCESS (a service that can't be read is reported and left out), EXIT_CODE_FAILURE
// the services could not be enumerated, EXIT_CODE_NO_MANAGER.
int list_command();
// The services of list_command, sorted by key name: a heap array of rows whose texts are heap
// copies, all released with the list.
struct service_list {
  listed_service *rows = nullptr;
  size_t count = 0;
  service_list() = default;
  service_list(const service_list &) = delete;
  service_list &operator=(const service_list &) = delete;
  ~service_list();
};
// Results as list_command.
int read_service_list(service_list *list);

// --- control.cpp
// The control verbs: argv[0] is the service (key or display name), the rest are start arguments
// for control 0 (start). Results: EXIT_CODE_SUCCESS, EXIT_CODE_FAILURE (no service named, or
// the control failed), EXIT_CODE_NO_MANAGER, EXIT_CODE_NO_SERVICE.
int control_command(DWORD control, int argc, wchar_t **argv);
// How long the control verbs wait at most for a service that keeps making progress.
constexpr DWORD CONTROL_WAIT_LIMIT_MS = 120000;
// Polls the service's state after a request: for 2750 ms, and beyond that for as long as the
// service stays in the matching pending state and moves its check point on within its wait hint,
// up to `limit_ms` in all. `status` holds the last state seen. The numbers are fixed.
enum control_poll : int {
  // Any other state, an unchanged state at the end, or a failed status query.
  CONTROL_NOT_REACHED = -1,
  // The state the control aims at was reached.
  CONTROL_REACHED = 0,
  // Still in the pending state when the wait ended.
  CONTROL_STILL_PENDING = 1,
};
[[nodiscard]] control_poll poll_control_result(DWORD control, SC_HANDLE service, SERVICE_STATUS *status,
                                               DWORD state_before, DWORD limit_ms);
// Names of the controls (0 stands for the start request) and of the service states; null for
// codes without a name.
const wchar_t *control_name(DWORD control);
const wchar_t *service_state_name(DWORD state);
