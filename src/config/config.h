// The service record and the configuration store: registry access, the Parameters layout,
// loading, saving, exit actions and environment blocks.
#pragma once

#include <windows.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base.h"
#include "owned.h"

// Capacities of the record's text buffers, in characters including the terminator.
constexpr size_t SERVICE_NAME_CAPACITY = 256;
constexpr size_t DESCRIPTION_CAPACITY = 16383;
constexpr size_t IMAGE_PATH_CAPACITY = 32767;
constexpr size_t APPLICATION_CAPACITY = 32767;
constexpr size_t APP_PARAMETERS_CAPACITY = 16383;
// Windows limits directory names to 12 less than the longest path.
constexpr size_t APP_DIRECTORY_CAPACITY = 32755;
constexpr size_t STREAM_PATH_CAPACITY = 32767;

// Startup types as the record stores them.
enum : DWORD {
  STARTUP_AUTOMATIC = 0,
  STARTUP_DELAYED = 1,
  STARTUP_MANUAL = 2,
  STARTUP_DISABLED = 3,
};

// AppRotateEvery: "hourly", "daily", "weekly" (Monday 00:00), a local time of day "HH:MM", or a
// number of seconds N from 1 to 86400 (each multiple of N seconds after local midnight).
enum class rotate_every { none, hourly, daily, weekly, time_of_day, seconds };
struct rotate_schedule {
  rotate_every kind;
  // Minutes after midnight for time_of_day, seconds for seconds.
  DWORD value;
};

struct kovi_service_t {
  // Identity and service-manager configuration.
  bool unmanaged;
  wchar_t name[SERVICE_NAME_CAPACITY];
  wchar_t display_name[SERVICE_NAME_CAPACITY];
  wchar_t description[DESCRIPTION_CAPACITY];
  // The stored description is longer than `description` holds, which is then left empty: a cut
  // copy must never be shown and written back.
  bool description_too_long;
  DWORD startup;
  wchar_t *username;
  uint64_t username_length;
  wchar_t *password;
  uint64_t password_length;
  DWORD service_type;
  wchar_t image_path[IMAGE_PATH_CAPACITY];

  // Application parameters, persisted under the Parameters key.
  wchar_t application[APPLICATION_CAPACITY];
  wchar_t app_parameters[APP_PARAMETERS_CAPACITY];
  wchar_t app_directory[APP_DIRECTORY_CAPACITY];
  wchar_t *app_environment;
  uint64_t app_affinity;
  // The stored AppAffinity does not parse: loading leaves app_affinity 0 (any CPU), and a save
  // of a record that still says so leaves the stored text alone, so that the editor, which cannot
  // show it, does not delete it unless the user chooses CPUs.
  bool app_affinity_invalid;
  wchar_t *dependencies;
  DWORD dependencies_length;
  DWORD app_environment_length;
  wchar_t *app_environment_extra;
  DWORD app_environment_extra_length;
  // A file of KEY=VALUE lines read at each launch, after the two blocks; empty: none.
  wchar_t app_environment_file[STREAM_PATH_CAPACITY];
  DWORD app_priority;
  DWORD app_no_console;
  wchar_t app_stdin[STREAM_PATH_CAPACITY];
  DWORD app_stdin_share_mode;
  DWORD app_stdin_creation_disposition;
  DWORD app_stdin_flags_and_attributes;
  wchar_t app_stdout[STREAM_PATH_CAPACITY];
  DWORD app_stdout_share_mode;
  DWORD app_stdout_creation_disposition;
  DWORD app_stdout_flags_and_attributes;
  wchar_t app_stderr[STREAM_PATH_CAPACITY];
  DWORD app_stderr_share_mode;
  DWORD app_stderr_creation_disposition;
  DWORD app_stderr_flags_and_attributes;
  bool app_rotate_files;
  // AppRotateOnline: the output files are also rotated while the application runs.
  bool app_rotate_online;
  DWORD app_rotate_seconds;
  DWORD app_rotate_bytes_low;
  DWORD app_rotate_bytes_high;
  // AppRotateKeep: how many rotated copies of each output file rotation leaves; 0 keeps all.
  DWORD app_rotate_keep;
  // AppRotateKeepDays: rotated copies older than this many days are deleted; 0 keeps any age.
  DWORD app_rotate_keep_days;
  // AppRotateCompress: rotated copies are compressed with gzip.
  bool app_rotate_compress;
  // AppTimestampLines: a time stamp in front of every line of the redirected output files.
  DWORD app_timestamp_lines;
  // AppRotateEvery: rotation by the local wall clock while the application runs.
  rotate_schedule app_rotate_every;
  DWORD default_exit_action;
  DWORD app_restart_delay;
  DWORD app_throttle;
  DWORD stop_method;
  DWORD app_stop_method_console;
  DWORD app_stop_method_window;
  DWORD app_stop_method_threads;
  // The supervision beyond the application's exit: AppHealthCheck (expanded; empty: no checks),
  // its interval, timeout, retries and start period, AppOutputTimeout, AppReadiness, AppRestartAt
  // (minutes after local midnight, NO_RESTART_AT when none) and AppRestartEvery (seconds).
  wchar_t app_health_check[APPLICATION_CAPACITY];
  DWORD app_health_interval;
  DWORD app_health_timeout;
  DWORD app_health_retries;
  DWORD app_health_start_period;
  DWORD app_output_timeout;
  DWORD app_readiness;
  DWORD app_restart_at;
  DWORD app_restart_every;
};

// Defaults that set_service_defaults puts in and that loading applies to missing values.
constexpr DWORD DEFAULT_APP_PRIORITY = NORMAL_PRIORITY_CLASS;
constexpr DWORD DEFAULT_STDIN_SHARE_MODE = FILE_SHARE_WRITE;
constexpr DWORD DEFAULT_STDIN_CREATION_DISPOSITION = OPEN_EXISTING;
constexpr DWORD DEFAULT_STDOUT_SHARE_MODE = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD DEFAULT_STDOUT_CREATION_DISPOSITION = OPEN_ALWAYS;
constexpr DWORD DEFAULT_FLAGS_AND_ATTRIBUTES = FILE_ATTRIBUTE_NORMAL;
constexpr DWORD DEFAULT_APP_THROTTLE = 1500;
constexpr DWORD DEFAULT_STOP_METHOD = 0xFFFFFFFF;
// The stop methods: the bits of stop_method, the complement of AppStopMethodSkip.
enum : DWORD { STOP_BY_CONSOLE = 1, STOP_BY_WINDOW = 2, STOP_BY_THREADS = 4, STOP_BY_TERMINATE = 8 };
constexpr DWORD DEFAULT_STOP_METHOD_TIMEOUT = 1500;
// The values of AppTimestampLines: no stamps, local time with its offset from UTC, or UTC.
enum : DWORD { TIMESTAMP_LINES_OFF = 0, TIMESTAMP_LINES_LOCAL = 1, TIMESTAMP_LINES_UTC = 2 };
constexpr DWORD DEFAULT_HEALTH_INTERVAL = 10000;
constexpr DWORD DEFAULT_HEALTH_TIMEOUT = 5000;
constexpr DWORD DEFAULT_HEALTH_RETRIES = 3;
constexpr DWORD NO_RESTART_AT = 0xFFFFFFFF;

// What AppHealthCheck names: nothing, an HTTP GET, a TCP connection or a command line.
enum class health_check_kind { none, http, tcp, command, invalid };
// The address of a network check. `path` points into the text it was parsed from.
struct health_target {
  wchar_t host[256];
  DWORD port;
  const wchar_t *path;
};
// "http://host[:port][/path]" (port 80 by default, path "/" when none), "tcp://host:port", an
// empty text (none) or anything else (a command line). A host in brackets is an IPv6 address.
// `target` is filled for http and tcp; a text that starts with either scheme and does not parse is
// invalid. Schemes are compared without regard to letter case.
health_check_kind parse_health_check(const wchar_t *text, health_target *target);
// "HH:MM" or "H:MM", 00:00 to 23:59, to minutes after midnight. False for anything else.
bool parse_time_of_day(const wchar_t *text, DWORD *minutes);

// --- rotate_every.cpp (the schedule's type is above the record)
// An empty or null text is no schedule. False for a text that is none of the forms.
[[nodiscard]] bool parse_rotate_every(const wchar_t *text, rotate_schedule *schedule);
// Which period of the schedule a local wall-clock time falls in: a rotation is due when it
// differs from the period in which the file was started. Comparing the wall clock's own fields
// keeps the moments right across daylight-saving changes and clock corrections.
uint64_t rotate_period(const rotate_schedule &schedule, const SYSTEMTIME &local);

// --- service_record.cpp
kovi_service_t *alloc_kovi_service();
void set_service_defaults(kovi_service_t *service);
void cleanup_kovi_service(kovi_service_t *service);
// A record owned by one function, released with its heap blocks (and its password wiped) on every path.
struct record_traits {
  using value_type = kovi_service_t *;
  static kovi_service_t *empty() noexcept { return nullptr; }
  static void close(kovi_service_t *service) noexcept { cleanup_kovi_service(service); }
};
using owned_record = owned<record_traits>;
// Overwrites all password_length characters of the password with zeros.
void wipe_password(kovi_service_t *service);

// --- registry.cpp
// The longest name of one key in the registry.
constexpr size_t REGISTRY_KEY_NAME_LIMIT = 255;
// Key paths below HKLM are built in buffers of this many characters: room for the Services key,
// the longest service name, "\Parameters\" and a subkey name. The registry limits each key name
// of a path to 255 characters, not the path as a whole.
constexpr size_t REGISTRY_PATH_CAPACITY = sizeof "SYSTEM\\CurrentControlSet\\Services\\" - 1 +
    (SERVICE_NAME_CAPACITY - 1) + sizeof "\\Parameters\\" - 1 + REGISTRY_KEY_NAME_LIMIT + 1;
// The value names under a service's Parameters key, and its subkey of exit actions.
inline constexpr wchar_t VALUE_APPLICATION[] = L"Application";
inline constexpr wchar_t VALUE_APP_PARAMETERS[] = L"AppParameters";
inline constexpr wchar_t VALUE_APP_DIRECTORY[] = L"AppDirectory";
inline constexpr wchar_t VALUE_APP_AFFINITY[] = L"AppAffinity";
inline constexpr wchar_t VALUE_APP_ENVIRONMENT[] = L"AppEnvironment";
inline constexpr wchar_t VALUE_APP_ENVIRONMENT_EXTRA[] = L"AppEnvironmentExtra";
inline constexpr wchar_t VALUE_APP_ENVIRONMENT_FILE[] = L"AppEnvironmentFile";
inline constexpr wchar_t VALUE_APP_NO_CONSOLE[] = L"AppNoConsole";
inline constexpr wchar_t VALUE_APP_PRIORITY[] = L"AppPriority";
inline constexpr wchar_t VALUE_APP_RESTART_DELAY[] = L"AppRestartDelay";
inline constexpr wchar_t VALUE_APP_THROTTLE[] = L"AppThrottle";
inline constexpr wchar_t VALUE_APP_STOP_METHOD_SKIP[] = L"AppStopMethodSkip";
inline constexpr wchar_t VALUE_APP_STOP_METHOD_CONSOLE[] = L"AppStopMethodConsole";
inline constexpr wchar_t VALUE_APP_STOP_METHOD_WINDOW[] = L"AppStopMethodWindow";
inline constexpr wchar_t VALUE_APP_STOP_METHOD_THREADS[] = L"AppStopMethodThreads";
inline constexpr wchar_t VALUE_APP_STDIN[] = L"AppStdin";
inline constexpr wchar_t VALUE_APP_STDOUT[] = L"AppStdout";
inline constexpr wchar_t VALUE_APP_STDERR[] = L"AppStderr";
inline constexpr wchar_t VALUE_APP_ROTATE_FILES[] = L"AppRotateFiles";
inline constexpr wchar_t VALUE_APP_ROTATE_ONLINE[] = L"AppRotateOnline";
inline constexpr wchar_t VALUE_APP_ROTATE_SECONDS[] = L"AppRotateSeconds";
inline constexpr wchar_t VALUE_APP_ROTATE_BYTES[] = L"AppRotateBytes";
inline constexpr wchar_t VALUE_APP_ROTATE_BYTES_HIGH[] = L"AppRotateBytesHigh";
inline constexpr wchar_t VALUE_APP_ROTATE_KEEP[] = L"AppRotateKeep";
inline constexpr wchar_t VALUE_APP_ROTATE_KEEP_DAYS[] = L"AppRotateKeepDays";
inline constexpr wchar_t VALUE_APP_ROTATE_COMPRESS[] = L"AppRotateCompress";
inline constexpr wchar_t VALUE_APP_TIMESTAMP_LINES[] = L"AppTimestampLines";
inline constexpr wchar_t VALUE_APP_ROTATE_EVERY[] = L"AppRotateEvery";
inline constexpr wchar_t VALUE_APP_HEALTH_CHECK[] = L"AppHealthCheck";
inline constexpr wchar_t VALUE_APP_HEALTH_INTERVAL[] = L"AppHealthInterval";
inline constexpr wchar_t VALUE_APP_HEALTH_TIMEOUT[] = L"AppHealthTimeout";
inline constexpr wchar_t VALUE_APP_HEALTH_RETRIES[] = L"AppHealthRetries";
inline constexpr wchar_t VALUE_APP_HEALTH_START_PERIOD[] = L"AppHealthStartPeriod";
inline constexpr wchar_t VALUE_APP_OUTPUT_TIMEOUT[] = L"AppOutputTimeout";
inline constexpr wchar_t VALUE_APP_READINESS[] = L"AppReadiness";
inline constexpr wchar_t VALUE_APP_RESTART_AT[] = L"AppRestartAt";
inline constexpr wchar_t VALUE_APP_RESTART_EVERY[] = L"AppRestartEvery";
inline constexpr wchar_t SUBKEY_APP_EXIT[] = L"AppExit";
// The type query_number reports when the registry did not return one.
constexpr DWORD REGISTRY_TYPE_NOT_RETURNED = 0xFFFFFFFF;
// "SYSTEM\CurrentControlSet\Services\<name>\Parameters[\<subkey>]"; a path too long leaves the
// buffer empty.
[[nodiscard]] format_result registry_key_path(const wchar_t *service_name, const wchar_t *subkey, wchar_t *path,
                                              size_t capacity);
// Opens (creating it when missing, also for reading) the service's Parameters key or a subkey of
// it. The caller closes the key. Null on failure, which has been logged.
HKEY open_registry(const wchar_t *service_name, const wchar_t *subkey, REGSAM access);
// Opens the key only when it is there, creating nothing. Null when it is missing (*error is then
// ERROR_FILE_NOT_FOUND, not logged) or can't be opened (*error, logged).
HKEY open_registry_existing(const wchar_t *service_name, const wchar_t *subkey, REGSAM access, LONG *error);
// What reading a text value gave; the buffer is empty after every failure (logged).
enum class string_read {
  // Read, or absent and not required: empty.
  read,
  out_of_memory,
  read_error,
  expansion_error,
};
[[nodiscard]] string_read get_string(HKEY key, const wchar_t *value_name, wchar_t *buffer, size_t capacity, bool expand,
                                     bool unquote, bool must_exist);
// Results of get_number, whose numbers the number handlers pass on: the one positive result is
// the success. NUMBER_ABSENT when absent and not required (number unchanged), NUMBER_MISSING when
// absent though required, NUMBER_UNREADABLE for any other failure.
enum number_read : int { NUMBER_READ = 1, NUMBER_ABSENT = 0, NUMBER_MISSING = -1, NUMBER_UNREADABLE = -2 };
[[nodiscard]] number_read get_number(HKEY key, const wchar_t *value_name, DWORD *number, bool must_exist);
void get_number_or_default(const wchar_t *service_name, HKEY key, const wchar_t *value_name, DWORD *number,
                           DWORD default_value, DWORD warning_message);
// The writers of one value: a failure is logged.
enum class value_write { written, failed };
[[nodiscard]] value_write set_number(HKEY key, const wchar_t *value_name, DWORD number);
[[nodiscard]] value_write set_expand_string(HKEY key, const wchar_t *value_name, const wchar_t *text);
// REG_SZ with its terminator, and REG_MULTI_SZ of `length` characters.
[[nodiscard]] value_write set_string(HKEY key, const wchar_t *value_name, const wchar_t *text);
[[nodiscard]] value_write set_multi_string(HKEY key, const wchar_t *value_name, const wchar_t *list, DWORD length);
// Deletes a value; a failure (for instance an absent value) is ignored.
void delete_value(HKEY key, const wchar_t *value_name);
// Reads one to four bytes of any type (no bytes at all: ERROR_INVALID_DATA), without logging.
// *number is set only on success; *type (may be null) gets the stored type or
// REGISTRY_TYPE_NOT_RETURNED. Returns the registry's error.
LONG query_number(HKEY key, const wchar_t *value_name, DWORD *number, DWORD *type);
// Null-separated lists and CR LF text; lengths in characters including the final nulls. The
// results are new heap blocks released by the caller; running out of memory is logged.
enum class list_conversion { converted, out_of_memory };
[[nodiscard]] list_conversion list_to_text(const wchar_t *list, DWORD length, wchar_t **text, DWORD *text_length);
[[nodiscard]] list_conversion text_to_list(wchar_t *text, DWORD length, wchar_t **list, DWORD *list_length);

// --- load_parameters.cpp
// The priority-class flags CreateProcess takes.
constexpr DWORD PRIORITY_MASK = 0xC1E0;
// The steps of loading the parameters that fail it (logged); every other problem is a logged
// warning and a default.
enum class parameters_load_result {
  loaded,
  key_not_opened,
  application_not_read,
  no_directory,
  streams_not_read,
  // AppEnvironmentFile is set but can't be read: a launch without it would lack its variables.
  environment_file_not_read,
};
// `starting` is set for a service start: REG_EXPAND_SZ strings are expanded and the start-only
// extras apply.
[[nodiscard]] parameters_load_result load_parameters(kovi_service_t *service, bool starting);
enum class environment_read {
  // Read; also absent or empty, which gives a null list.
  read,
  read_error,
  // Not REG_MULTI_SZ.
  wrong_type,
  out_of_memory,
  // The value changed between the two reads.
  second_read_error,
};
[[nodiscard]] environment_read get_environment(const wchar_t *service_name, HKEY key, const wchar_t *value_name,
                                               wchar_t **list, DWORD *length);

// --- save_parameters.cpp
// The writes that fail the save (logged).
enum class parameters_save_result {
  saved,
  key_not_opened,
  application_not_written,
  arguments_not_written,
  directory_not_written,
  affinity_not_written,
  // The AppExit key or its default action.
  exit_action_not_written,
};
// `editing` is false for an install (defaults omitted) and true for an edit (defaults deleted).
[[nodiscard]] parameters_save_result save_parameters(kovi_service_t *service, bool editing);

// --- exit_actions.cpp
enum : DWORD { EXIT_ACTION_RESTART = 0, EXIT_ACTION_IGNORE = 1, EXIT_ACTION_EXIT = 2, EXIT_ACTION_SUICIDE = 3 };
constexpr size_t EXIT_ACTION_CAPACITY = 8;
extern const wchar_t *const exit_action_names[4];
// Failures are logged.
enum class exit_action_write { written, path_too_long, key_not_created, value_not_written };
[[nodiscard]] exit_action_write create_exit_action(const wchar_t *service_name, const wchar_t *action, bool editing);
// `exit_code` null asks for the default action. `action` holds EXIT_ACTION_CAPACITY characters.
// A missing AppExit key holds no action (read, an empty text) and is not created. Not read only
// when the AppExit key is there but could not be opened.
enum class exit_action_read { read, key_not_opened };
[[nodiscard]] exit_action_read get_exit_action(const wchar_t *service_name, const DWORD *exit_code, wchar_t *action,
                                               bool *default_used);
// Index of the action a stored text names (case of A-Z ignored); anything else is Restart (0).
DWORD exit_action_index(const wchar_t *text);

// --- environment_file.cpp
// The variables of an environment file: UTF-8 (a byte-order mark allowed), one KEY=VALUE a line,
// blank lines and lines that begin with # left out. `skipped_lines` numbers (from 1) the lines
// without "=", with an empty key or that are no UTF-8.
struct environment_file_entry {
  std::wstring name, value;
};
struct environment_file_t {
  std::vector<environment_file_entry> entries;
  std::vector<unsigned> skipped_lines;
  ~environment_file_t();
};
void parse_environment_file(std::string_view bytes, environment_file_t *file);
enum class environment_file_result { applied, unreadable, too_large, not_set };
// Reads the file and sets its variables in this process's environment, each value's %VAR%
// expanded. A skipped line is a warning event naming the file and the line; a file that can't be
// read, and a variable that can't be set, are error events.
[[nodiscard]] environment_file_result apply_environment_file(const wchar_t *service_name, const wchar_t *path);

// --- environment.cpp
wchar_t *copy_environment_block(const wchar_t *block);
wchar_t *expand_environment_string(const wchar_t *text);
const wchar_t *skip_hidden_entries(const wchar_t *block);
// These return the number of entries whose SetEnvironmentVariable call failed.
int apply_environment_block(const wchar_t *block, bool set);
int clear_environment();
int replace_environment(const wchar_t *block);
void restore_environment(const wchar_t *block);
// Whether Windows takes the block for a new process: rejected as an invalid parameter, or the
// test itself failed.
enum class environment_test { acceptable, rejected, failed };
[[nodiscard]] environment_test test_environment_block(const wchar_t *block);

// --- affinity.cpp
// Processor lists in the "0-2,4-6,10,15" form.
enum class affinity_conversion {
  converted,
  no_output,
  // A processor above 63.
  processor_too_high,
  bad_syntax,
  unreadable_number,
  // The text could not be made (out of memory or a failed formatting).
  not_formatted,
};
// Converted, no output, processor_too_high, bad_syntax or unreadable_number. A null text gives the
// empty mask.
[[nodiscard]] affinity_conversion list_to_mask(const wchar_t *text, ULONGLONG *mask);
// Converted (mask 0 gives a null text), no output or not formatted. The text is a new zero-filled
// heap block released by the caller.
[[nodiscard]] affinity_conversion mask_to_list(ULONGLONG mask, wchar_t **text);
int processor_count();

// --- stream_settings.cpp
// The three standard streams, and the record's fields and defaults of each.
enum : int { STREAM_STDIN = 0, STREAM_STDOUT = 1, STREAM_STDERR = 2, STREAM_COUNT = 3 };
struct stream_fields {
  // The path's value name ("AppStdin") and the stream's own name ("stdin").
  const wchar_t *value_name;
  const wchar_t *stream_name;
  wchar_t *path;
  DWORD *share_mode, *creation_disposition, *flags;
  DWORD default_share_mode, default_disposition, default_flags;
};
stream_fields service_stream(kovi_service_t *service, int stream);
// A stream's parameter values are named by its path value followed by one of these.
inline constexpr wchar_t PARAMETER_SHARE_MODE[] = L"ShareMode";
inline constexpr wchar_t PARAMETER_CREATION_DISPOSITION[] = L"CreationDisposition";
inline constexpr wchar_t PARAMETER_FLAGS_AND_ATTRIBUTES[] = L"FlagsAndAttributes";
// The longest joined name, "AppStderrCreationDisposition", has 28 characters.
constexpr size_t STREAM_VALUE_NAME_CAPACITY = 29;
// `expand` chooses whether REG_EXPAND_SZ paths are expanded: the service role expands them; the
// editor and the settings command load the paths as stored, so that writing a record back keeps
// its variable references.
// Results: 0 read; 2 path not read; 4/6/8 share mode/disposition/flags not read; 1/3/5/7 a value
// name did not fit.
int get_createfile_parameters(HKEY key, const wchar_t *stream, wchar_t *path, bool expand, DWORD *share_mode,
                              DWORD default_share_mode, DWORD *creation_disposition, DWORD default_disposition,
                              DWORD *flags, DWORD default_flags);
// A failure is logged.
[[nodiscard]] value_write set_createfile_parameter(HKEY key, const wchar_t *stream, const wchar_t *parameter,
                                                   DWORD value);
void delete_createfile_parameter(HKEY key, const wchar_t *stream, const wchar_t *parameter);
// Read, or the stream whose settings failed.
enum class stream_settings_read : int { read = 0, stdin_failed = 1, stdout_failed = 2, stderr_failed = 3 };
[[nodiscard]] stream_settings_read load_stream_settings(kovi_service_t *service, HKEY key, bool expand);
