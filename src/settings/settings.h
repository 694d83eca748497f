// The settings command (`get`, `set`, `reset`/`unset` of one setting), the `edit` verb's loading,
// the table of settings and the handlers that read and write each one: under the service's
// Parameters key, or in the service manager's own configuration of the service (the native ones).
#pragma once

#include <windows.h>

#include "config.h"
#include "scm.h"

// Bits of a row's `additional`: which modes take a subparameter after the setting name, and
// whether several value words make one line each.
enum : DWORD {
  SETTING_SUBPARAM_GET = 1,
  SETTING_SUBPARAM_SET = 2,
  SETTING_SUBPARAM_RESET = 4,
  SETTING_MULTILINE = 8,
  // The setting can be neither reset nor set to an empty text: the service can't do without it.
  SETTING_REQUIRED = 16,
  // The text is a command line: several value words are joined as the install joins the
  // application's arguments (join_argument_words), one word is the command line as it stands.
  SETTING_COMMAND_LINE = 32,
};

// The value handed to and from a handler: text rows use `string` (null for no value), REG_DWORD
// rows `numeric`. A string from a get handler is a heap block the caller releases; a string
// handed to a set handler belongs to the command.
union value_t {
  wchar_t *string;
  DWORD numeric;
};

// A row's default: the text for text rows, the number for REG_DWORD rows; null or 0 is none.
struct setting_default_t {
  const wchar_t *text;
  DWORD number;
};

// The results of the handlers and of the steps they share; the numbers are fixed, and a caller may
// take any negative result as a failure. A set handler gives SETTING_DEFAULT when the setting has
// its default now and SETTING_VALUE when a value was stored; a get handler SETTING_DEFAULT for no
// text or a number that is not stored, SETTING_VALUE for a value read.
enum [[nodiscard]] setting_result : int{SETTING_FAILED = -1, SETTING_DEFAULT = 0, SETTING_VALUE = 1};

// Every handler takes the service's key name, the target (the Parameters key for a registry row,
// the service handle for a native one), the row's name and default, the value and the
// subparameter (or null).
using setting_handler_fn = setting_result(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                          setting_default_t default_value, value_t *value, const wchar_t *additional);
using setting_handler = setting_handler_fn *;

// What a row takes beyond its handler's own rules. A text holds fewer than `capacity` characters
// (the capacity with the terminator that the service's load, the install and the editor use; 0 for
// no such limit), and a longer one is refused with `too_long` (inserts: the row's name and the
// most characters it takes). A number lies from `minimum` to `maximum`.
struct setting_limits_t {
  size_t capacity = 0;
  DWORD too_long = 0;
  DWORD minimum = 0;
  DWORD maximum = 0xFFFFFFFF;
};

struct settings_t {
  const wchar_t *name;
  // REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ or REG_DWORD: how get prints the value and how the
  // default is preset, not necessarily what is stored.
  DWORD type;
  setting_default_t default_value;
  bool native;
  DWORD additional;
  setting_handler set;
  setting_handler get;
  setting_limits_t limits = {};
};

// --- settings_table.cpp
// The rows in their significant order (the first match wins, and the list of valid names follows
// it), ended by a row whose name is null.
extern const settings_t settings[];
// The first row whose name equals `name` (ASCII letters without regard to case), or null.
const settings_t *find_setting(const wchar_t *name);

// --- setting_values.cpp
// "default", "*" (ASCII letters without regard to case) or the empty text: back to the default.
bool is_default_word(const wchar_t *text);
// How a get handler delivers text: the empty text gives a null string and SETTING_DEFAULT, any
// other a heap copy and SETTING_VALUE; out of memory is reported (with `what`).
[[nodiscard]] setting_result value_from_string(const wchar_t *what, value_t *value, const wchar_t *text);
// The common step back to a default: the value is deleted (also when there was none:
// SETTING_DEFAULT); any other failure is reported.
[[nodiscard]] setting_result remove_setting_value(const wchar_t *service_name, HKEY key, const wchar_t *value_name);
// The value words joined into one new heap text, with one blank between words or, with
// `multiline`, CR LF. Null when out of memory (not reported here).
wchar_t *join_value_words(int count, wchar_t *const *words, bool multiline);
// Overwrites a text with zeros over its whole length and releases it.
void wipe_and_free(wchar_t *text);
// For the settings that have no default: false (reported with 0x40000211) when a reset asks for one.
bool value_given(const wchar_t *setting_name, const value_t *value);
// A number as a setting takes it: ASCII decimal digits, or ASCII hexadecimal digits after 0x,
// that fit in 32 bits; no sign, blank or other character. False for anything else.
bool read_setting_number(const wchar_t *text, DWORD *number);

// --- password_input.cpp
// What reading a password from standard input gave; every failure is reported.
enum class password_read { read, empty, mismatch, too_long, unreadable, out_of_memory };
// The password for `account` from standard input, as a new heap text to wipe and free: at a
// console, typed twice without echo after a prompt; from a file or pipe, its first line (UTF-8,
// without its line break). An empty one is refused.
[[nodiscard]] password_read read_password_input(const wchar_t *account, wchar_t **password);

// --- setting_dispatch.cpp
// Presets the value (a number row's default, no text) and calls the row's get handler on the
// Parameters key; a failure is reported with 0x40000212, a text longer than the row takes with
// 0x400002D1. Returns the handler's result, SETTING_FAILED without a key. A text comes back as a
// heap copy, which the caller releases.
[[nodiscard]] setting_result get_setting(const wchar_t *service_name, HKEY key, const settings_t *setting,
                                         value_t *value, const wchar_t *additional);
// The row's get handler on the service handle; the handlers report their own failures, and a text
// longer than the row takes is refused (0x400002D1).
[[nodiscard]] setting_result get_native_setting(const wchar_t *service_name, SC_HANDLE service,
                                                const settings_t *setting, value_t *value, const wchar_t *additional);
// What no row takes, whatever its handler would do with it: a reset or an empty text of a
// required setting, a text beyond the row's capacity, a number that is not one or lies outside the
// row's range. False (the reason printed) for a value refused; every writer checks this before it
// calls a set handler.
bool setting_value_acceptable(const settings_t *setting, const value_t *value, bool reset);
// Checks the value with setting_value_acceptable, calls the row's set handler and prints the outcome: the confirmation of what
// was asked (`reset`: 0x40000215, else 0x40000214) on standard output, or 0x40000213 on standard
// error. Returns the handler's result, SETTING_FAILED without a target or for a refused value.
[[nodiscard]] setting_result set_setting(const wchar_t *service_name, void *target, const settings_t *setting,
                                         value_t *value, const wchar_t *additional, bool reset);

// --- setting_arguments.cpp
enum : int { SETTING_MODE_EDIT = 0, SETTING_MODE_GET = 1, SETTING_MODE_SET = 2, SETTING_MODE_RESET = 3 };
// What the command line asks for. The words are those of edit_service: the verb, the service, the
// setting, then the subparameter and value words.
struct setting_command_t {
  int mode;
  // Null in edit mode.
  const settings_t *setting;
  // The subparameter (for a set of ObjectName: the account), or null.
  const wchar_t *additional;
  // Where the value words begin; the words run to the end of the arguments.
  int value_start;
};
enum : int {
  SETTING_ARGUMENTS_READ = 0,
  // Too few words: the caller shows the usage.
  SETTING_ARGUMENTS_USAGE = 1,
  // Unknown setting (0x4000020E and the list of names printed) or a subparameter missing
  // (0x4000020F printed).
  SETTING_ARGUMENTS_REFUSED = 2,
};
// Results: SETTING_ARGUMENTS_READ with *command filled, or the reason it could not be.
int read_setting_arguments(int argc, wchar_t **argv, setting_command_t *command);

// --- edit_service.cpp
// What the settings command takes from the layers above it: the usage text and the editor
// dialog. The editor takes the loaded record and releases it; its result is the exit code.
struct edit_callbacks_t {
  int (*show_usage)(int code);
  int (*open_editor)(kovi_service_t *service);
};
// argv[0] is the verb (edit, get, set, reset or unset), argv[1] the service (key or display
// name), argv[2] the setting, then its subparameter and value words. Returns the exit code:
// EXIT_CODE_SUCCESS, EXIT_CODE_FAILURE, EXIT_CODE_NO_MANAGER, EXIT_CODE_NO_SERVICE or the
// settings command's own codes above.
int edit_service(int argc, wchar_t **argv, const edit_callbacks_t &callbacks);

// --- dump.cpp
// `kovi dump <servicename>`: prints the install command and one set command for every setting
// that differs from what the install gives, which together recreate the service elsewhere (the
// account's password excepted). argv[0] is the service (key or display name). Results:
// EXIT_CODE_SUCCESS; EXIT_CODE_FAILURE the service is not run by kovi, or a setting could not be
// read or written as a command line a prompt reads (each reported, the other lines printed; an
// install line that can't be made prints nothing); the codes of open_setting_service;
// EXIT_CODE_NOT_READ Parameters not opened; EXIT_CODE_GET_FAILED the Application not read
// (nothing printed); EXIT_CODE_NO_MEMORY.
int dump_command(const wchar_t *service_name);

// --- setting_string.cpp
// Application, AppParameters, AppDirectory and the three stream paths, as REG_EXPAND_SZ.
setting_handler_fn setting_set_string;
setting_handler_fn setting_get_string;
// AppDirectory: the stored folder, or the one the service starts in without it (SETTING_DEFAULT).
setting_handler_fn setting_get_directory;

// --- setting_supervision.cpp
// AppHealthCheck: a text that starts with http:// or tcp:// and does not parse is refused
// (MSG_INVALID_HEALTH_CHECK); otherwise as setting_set_string.
setting_handler_fn setting_set_health_check;
// AppRestartAt: HH:MM, stored as REG_SZ; anything else is refused (MSG_INVALID_TIME_OF_DAY).
setting_handler_fn setting_set_time_of_day;
// AppRotateEvery: a schedule parse_rotate_every reads, stored as REG_SZ; anything else is refused
// (MSG_INVALID_ROTATE_EVERY).
setting_handler_fn setting_set_rotate_every;

// --- setting_number.cpp
setting_handler_fn setting_set_number;
setting_handler_fn setting_get_number;

// --- setting_choices.cpp
// AppTimestampLines: 0, 1 or 2.
setting_handler_fn setting_set_timestamp_lines;
// AppRotateCompress: 0 or 1.
setting_handler_fn setting_set_rotate_compress;

// --- setting_priority.cpp
// The priority class words, index 0 (realtime) to 5 (idle), ended by null.
extern const wchar_t *const priority_names[7];
// The class value of an index (anything but 0-2, 4, 5 is the normal class), and the index of a
// stored value masked with PRIORITY_MASK (an unknown class is the normal one). The editor's
// priority list shows the classes in the same order.
constexpr DWORD NORMAL_PRIORITY_INDEX = 3;
DWORD priority_constant(DWORD index);
DWORD priority_index(DWORD priority);
setting_handler_fn setting_set_priority;
setting_handler_fn setting_get_priority;

// --- setting_exit_action.cpp
// The subparameter is the exit code ("default", "*" or empty: the default action).
setting_handler_fn setting_set_exit_action;
setting_handler_fn setting_get_exit_action;
struct exit_code_action {
  DWORD code;
  DWORD action;
};
// The actions stored under AppExit: the default one (Restart when none is stored) and those of
// the exit codes, in numeric order (a heap array the structure releases).
struct stored_exit_actions {
  bool has_default = false;
  DWORD default_action = EXIT_ACTION_RESTART;
  exit_code_action *codes = nullptr;
  size_t count = 0;
  stored_exit_actions() = default;
  stored_exit_actions(const stored_exit_actions &) = delete;
  stored_exit_actions &operator=(const stored_exit_actions &) = delete;
  ~stored_exit_actions();
};
// Results: EXIT_CODE_SUCCESS (a service without the AppExit key has none), EXIT_CODE_GET_FAILED
// not read, EXIT_CODE_NO_MEMORY (both reported); the command that reads them ends with the code.
[[nodiscard]] int read_exit_actions(const wchar_t *service_name, stored_exit_actions *actions);

// --- setting_environment.cpp
// AppEnvironment and AppEnvironmentExtra as REG_MULTI_SZ, one variable per line. The get
// handler's optional subparameter names one variable.
setting_handler_fn setting_set_environment;
setting_handler_fn setting_get_environment;

// --- setting_affinity.cpp
// AppAffinity in its canonical list form; "All" stands for no restriction.
setting_handler_fn setting_set_affinity;
setting_handler_fn setting_get_affinity;

// --- native_config.cpp
// ChangeServiceConfig with everything but the given fields unchanged (SERVICE_NO_CHANGE, null).
// A failure is printed (0x4000020B).
[[nodiscard]] value_write change_service_config(SC_HANDLE service, DWORD type, DWORD start_type,
                                                const wchar_t *binary_path, const wchar_t *account,
                                                const wchar_t *password, const wchar_t *display_name);
setting_handler_fn native_set_displayname;
setting_handler_fn native_get_displayname;
setting_handler_fn native_set_imagepath;
setting_handler_fn native_get_imagepath;
setting_handler_fn native_set_name;
setting_handler_fn native_get_name;
setting_handler_fn native_set_description;
setting_handler_fn native_get_description;

// --- native_dependencies.cpp
// One dependency per line; setting one kind keeps the other kind as it is.
setting_handler_fn native_set_dependongroup;
setting_handler_fn native_get_dependongroup;
setting_handler_fn native_set_dependonservice;
setting_handler_fn native_get_dependonservice;

// --- native_objectname.cpp
// The account (subparameter) and its password (the value); a reset goes back to LocalSystem. The
// password in the value is wiped on every path.
setting_handler_fn native_set_objectname;
setting_handler_fn native_get_objectname;

// --- native_start.cpp
// The startup words by startup index (STARTUP_*), ended by null.
extern const wchar_t *const startup_names[5];
setting_handler_fn native_set_start;
setting_handler_fn native_get_start;

// --- native_type.cpp
// How a stored service type reads: its exact value's word, "?" for any other.
const wchar_t *service_type_name(DWORD type);
setting_handler_fn native_set_type;
setting_handler_fn native_get_type;
