#include "config.h"
#include "base.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>
#include <iterator>

namespace {

constexpr size_t AFFINITY_TEXT_CAPACITY = 512;

// True when a startup directory is in the record; false when none could be found (logged).
bool load_app_directory(kovi_service_t *service, bool starting, HKEY key) {
  if (get_string(key, VALUE_APP_DIRECTORY, service->app_directory, APP_DIRECTORY_CAPACITY, starting, true, true) ==
          string_read::read &&
      service->app_directory[0])
    return true;
  // The application's own folder; a drive root keeps its backslash.
  wcsncpy(service->app_directory, service->application, APP_DIRECTORY_CAPACITY - 1);
  service->app_directory[APP_DIRECTORY_CAPACITY - 1] = L'\0';
  cut_to_directory(service->app_directory);
  if (!service->app_directory[0]) {
    UINT length = GetWindowsDirectoryW(service->app_directory, APP_DIRECTORY_CAPACITY);
    if (!length || length >= APP_DIRECTORY_CAPACITY) {
      service->app_directory[0] = L'\0';
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_NO_FALLBACK_DIRECTORY, VALUE_APP_DIRECTORY, service->name, nullptr);
      return false;
    }
  }
  event_log_write(EVENTLOG_WARNING_TYPE, EVT_NO_APP_DIRECTORY, VALUE_APP_DIRECTORY, service->name,
                  service->app_directory, nullptr);
  return true;
}

// A list naming processors the system lacks is kept whole in the record (the launch reduces it)
// but is worth a warning that shows what will be used.
void warn_about_missing_processors(const kovi_service_t *service, const wchar_t *text) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return;
  if (!(service->app_affinity & ~static_cast<ULONGLONG>(system_mask))) return;
  wchar_t *system_text = nullptr, *reduced_text = nullptr;
  if (mask_to_list(system_mask, &system_text) == affinity_conversion::converted &&
      mask_to_list(service->app_affinity & system_mask, &reduced_text) == affinity_conversion::converted) {
    // A list of absent processors alone reduces to nothing, which has no list text.
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_AFFINITY_NOT_APPROPRIATE, service->name, text,
                    system_text ? system_text : L"", reduced_text ? reduced_text : L"", nullptr);
  }
  heap_free(system_text);
  heap_free(reduced_text);
}

void load_affinity(kovi_service_t *service, HKEY key) {
  service->app_affinity = 0;
  service->app_affinity_invalid = false;
  wchar_t text[AFFINITY_TEXT_CAPACITY];
  // A value that is there but cannot be read (too long, of another type) is as unusable as one
  // that does not parse.
  if (get_string(key, VALUE_APP_AFFINITY, text, std::size(text), false, false, false) != string_read::read) {
    service->app_affinity_invalid = true;
    return;
  }
  if (!text[0]) return;
  ULONGLONG mask = 0;
  if (list_to_mask(text, &mask) != affinity_conversion::converted) {
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_AFFINITY_INVALID, service->name, text, nullptr);
    service->app_affinity_invalid = true;
    return;
  }
  service->app_affinity = mask;
  warn_about_missing_processors(service, text);
}

void load_priority(kovi_service_t *service, HKEY key) {
  DWORD priority = 0;
  if (get_number(key, VALUE_APP_PRIORITY, &priority, false) != NUMBER_READ) return;
  if (!(priority & ~PRIORITY_MASK)) {
    service->app_priority = priority;
    return;
  }
  // The message's identifier is informational, but a refused setting is a warning.
  event_log_write(EVENTLOG_WARNING_TYPE, EVT_BAD_PRIORITY, service->name, VALUE_APP_PRIORITY, nullptr);
}

// The stored number, or 0 when it is absent or can't be read.
DWORD number_or_zero(HKEY key, const wchar_t *value_name) {
  DWORD number = 0;
  return get_number(key, value_name, &number, false) == NUMBER_READ ? number : 0;
}

// A schedule that can't be read rotates by nothing: a guess could cut the files where nobody wants.
void load_rotate_every(kovi_service_t *service, HKEY key) {
  wchar_t text[32] = {};
  service->app_rotate_every = {};
  if (get_string(key, VALUE_APP_ROTATE_EVERY, text, std::size(text), false, false, false) != string_read::read ||
      !text[0] || parse_rotate_every(text, &service->app_rotate_every))
    return;
  event_log_write(EVENTLOG_WARNING_TYPE, EVT_BAD_ROTATE_EVERY, service->name, text, nullptr);
}

// A number that means nothing yet is no stamp at all: a later meaning must not be guessed at.
void load_timestamp_lines(kovi_service_t *service, HKEY key) {
  DWORD mode = number_or_zero(key, VALUE_APP_TIMESTAMP_LINES);
  service->app_timestamp_lines = mode <= TIMESTAMP_LINES_UTC ? mode : TIMESTAMP_LINES_OFF;
  if (mode == service->app_timestamp_lines) return;
  number_text stored(mode);
  event_log_write(EVENTLOG_WARNING_TYPE, EVT_TIMESTAMP_LINES_INVALID, service->name, stored.text, nullptr);
}

void load_stop_method(kovi_service_t *service, HKEY key) {
  DWORD skip = 0, type = REGISTRY_TYPE_NOT_RETURNED;
  LONG error = query_number(key, VALUE_APP_STOP_METHOD_SKIP, &skip, &type);
  service->stop_method = error == ERROR_SUCCESS ? ~skip : DEFAULT_STOP_METHOD;
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) return;
  if (type == REG_DWORD)
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_READ_VALUE_FAILED, VALUE_APP_STOP_METHOD_SKIP,
                    error_text(static_cast<DWORD>(error)), nullptr);
  else
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_BAD_STOP_METHOD_SKIP, service->name, VALUE_APP_STOP_METHOD_SKIP, L"KOVI",
                    nullptr);
}

void load_default_exit_action(kovi_service_t *service) {
  service->default_exit_action = EXIT_ACTION_RESTART;
  wchar_t action[EXIT_ACTION_CAPACITY] = {};
  bool default_used = true;
  if (get_exit_action(service->name, nullptr, action, &default_used) == exit_action_read::read)
    service->default_exit_action = exit_action_index(action);
}

// The health checks and scheduled restarts. A value of the wrong type is a warning and its default;
// a check or a time that does not parse is a warning too and switches that part off.
void load_supervision(kovi_service_t *service, HKEY key, bool starting) {
  if (get_string(key, VALUE_APP_HEALTH_CHECK, service->app_health_check, APPLICATION_CAPACITY, starting, false,
                 false) != string_read::read)
    service->app_health_check[0] = L'\0';
  health_target target = {};
  if (parse_health_check(service->app_health_check, &target) == health_check_kind::invalid) {
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_BAD_HEALTH_CHECK, service->name, service->app_health_check, nullptr);
    service->app_health_check[0] = L'\0';
  }
  struct number_row {
    const wchar_t *value;
    DWORD *field;
    DWORD default_value;
  };
  const number_row numbers[] = {
      {VALUE_APP_HEALTH_INTERVAL, &service->app_health_interval, DEFAULT_HEALTH_INTERVAL},
      {VALUE_APP_HEALTH_TIMEOUT, &service->app_health_timeout, DEFAULT_HEALTH_TIMEOUT},
      {VALUE_APP_HEALTH_RETRIES, &service->app_health_retries, DEFAULT_HEALTH_RETRIES},
      {VALUE_APP_HEALTH_START_PERIOD, &service->app_health_start_period, 0},
      {VALUE_APP_OUTPUT_TIMEOUT, &service->app_output_timeout, 0},
      {VALUE_APP_READINESS, &service->app_readiness, 0},
      {VALUE_APP_RESTART_EVERY, &service->app_restart_every, 0},
  };
  for (const number_row &row : numbers)
    get_number_or_default(service->name, key, row.value, row.field, row.default_value, EVT_BAD_SUPERVISION_NUMBER);
  // A check every 0 ms would spin, and one failure must be enough to count.
  if (!service->app_health_interval) service->app_health_interval = DEFAULT_HEALTH_INTERVAL;
  if (!service->app_health_retries) service->app_health_retries = 1;
  service->app_restart_at = NO_RESTART_AT;
  wchar_t at[16] = {};
  if (get_string(key, VALUE_APP_RESTART_AT, at, std::size(at), false, false, false) == string_read::read && at[0] &&
      !parse_time_of_day(at, &service->app_restart_at)) {
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_BAD_RESTART_AT, service->name, at, nullptr);
    service->app_restart_at = NO_RESTART_AT;
  }
}

}  // namespace

// The steps run in a fixed order, which is the order of their entries in the event log.
parameters_load_result load_parameters(kovi_service_t *service, bool starting) {
  owned_key key(open_registry(service->name, nullptr, KEY_READ));
  if (!key) return parameters_load_result::key_not_opened;
  if (get_string(key.get(), VALUE_APPLICATION, service->application, APPLICATION_CAPACITY, starting, false, true) !=
      string_read::read)
    return parameters_load_result::application_not_read;
  if (get_string(key.get(), VALUE_APP_PARAMETERS, service->app_parameters, APP_PARAMETERS_CAPACITY, starting, false,
                 true) != string_read::read) {
    service->app_parameters[0] = L'\0';
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_NO_APP_PARAMETERS, VALUE_APP_PARAMETERS, service->name,
                    service->application, nullptr);
  }
  if (!load_app_directory(service, starting, key.get())) return parameters_load_result::no_directory;
  load_affinity(service, key.get());

  // A block that can't be read is logged and left out.
  static_cast<void>(get_environment(service->name, key.get(), VALUE_APP_ENVIRONMENT, &service->app_environment,
                                    &service->app_environment_length));
  static_cast<void>(get_environment(service->name, key.get(), VALUE_APP_ENVIRONMENT_EXTRA,
                                    &service->app_environment_extra, &service->app_environment_extra_length));
  if (get_string(key.get(), VALUE_APP_ENVIRONMENT_FILE, service->app_environment_file, STREAM_PATH_CAPACITY, starting,
                 true, false) != string_read::read)
    return parameters_load_result::environment_file_not_read;

  load_priority(service, key.get());
  service->app_rotate_files = number_or_zero(key.get(), VALUE_APP_ROTATE_FILES) != 0;
  service->app_rotate_online = number_or_zero(key.get(), VALUE_APP_ROTATE_ONLINE) != 0;
  service->app_rotate_seconds = number_or_zero(key.get(), VALUE_APP_ROTATE_SECONDS);
  service->app_rotate_bytes_low = number_or_zero(key.get(), VALUE_APP_ROTATE_BYTES);
  service->app_rotate_bytes_high = number_or_zero(key.get(), VALUE_APP_ROTATE_BYTES_HIGH);
  service->app_rotate_keep = number_or_zero(key.get(), VALUE_APP_ROTATE_KEEP);
  service->app_rotate_keep_days = number_or_zero(key.get(), VALUE_APP_ROTATE_KEEP_DAYS);
  service->app_rotate_compress = number_or_zero(key.get(), VALUE_APP_ROTATE_COMPRESS) != 0;
  load_timestamp_lines(service, key.get());
  load_rotate_every(service, key.get());
  service->app_no_console = number_or_zero(key.get(), VALUE_APP_NO_CONSOLE);

  // Stream paths are REG_EXPAND_SZ like the others: expanded for a start, kept as stored for the
  // editor, which writes them back.
  if (load_stream_settings(service, key.get(), starting) != stream_settings_read::read) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_IO_SETUP_FAILED, service->name, nullptr);
    return parameters_load_result::streams_not_read;
  }

  get_number_or_default(service->name, key.get(), VALUE_APP_RESTART_DELAY, &service->app_restart_delay, 0,
                        EVT_BAD_RESTART_DELAY);
  get_number_or_default(service->name, key.get(), VALUE_APP_THROTTLE, &service->app_throttle, DEFAULT_APP_THROTTLE,
                        EVT_BAD_APP_THROTTLE);
  load_stop_method(service, key.get());
  get_number_or_default(service->name, key.get(), VALUE_APP_STOP_METHOD_CONSOLE, &service->app_stop_method_console,
                        DEFAULT_STOP_METHOD_TIMEOUT, EVT_BAD_STOP_CONSOLE_WAIT);
  get_number_or_default(service->name, key.get(), VALUE_APP_STOP_METHOD_WINDOW, &service->app_stop_method_window,
                        DEFAULT_STOP_METHOD_TIMEOUT, EVT_BAD_STOP_WINDOW_WAIT);
  get_number_or_default(service->name, key.get(), VALUE_APP_STOP_METHOD_THREADS, &service->app_stop_method_threads,
                        DEFAULT_STOP_METHOD_TIMEOUT, EVT_BAD_STOP_THREADS_WAIT);
  load_supervision(service, key.get(), starting);
  load_default_exit_action(service);
  return parameters_load_result::loaded;
}

// Drops the list a previous load left in the record.
static void forget_list(wchar_t **list, DWORD *length) {
  heap_free(*list);
  *list = nullptr;
  *length = 0;
}

// The block gets two nulls more than the stored data, so a list
// stored without its final nulls still ends inside it; the length counts the stored data only.
environment_read get_environment(const wchar_t *service_name, HKEY key, const wchar_t *value_name, wchar_t **list,
                                 DWORD *length) {
  DWORD type = REG_NONE, bytes = 0;
  LONG error = RegQueryValueExW(key, value_name, nullptr, &type, nullptr, &bytes);
  if (error != ERROR_SUCCESS) {
    forget_list(list, length);
    if (error == ERROR_FILE_NOT_FOUND) return environment_read::read;
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_READ_VALUE_FAILED, value_name, error_text(static_cast<DWORD>(error)),
                    nullptr);
    return environment_read::read_error;
  }
  if (type != REG_MULTI_SZ) {
    forget_list(list, length);
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_BAD_ENVIRONMENT_TYPE, value_name, service_name, nullptr);
    return environment_read::wrong_type;
  }
  // An emptied value means no block: keeping the previous load's list would apply it again.
  forget_list(list, length);
  if (!bytes) return environment_read::read;
  size_t characters = (static_cast<size_t>(bytes) + 1) / sizeof(wchar_t) + 2;
  auto *block = static_cast<wchar_t *>(heap_alloc_zero(characters * sizeof(wchar_t)));
  if (!block) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, value_name, L"get_environment()", nullptr);
    return environment_read::out_of_memory;
  }
  // The value may have grown since its size was asked for: that is a read error, not an overflow.
  error = RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<BYTE *>(block), &bytes);
  if (error != ERROR_SUCCESS) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_READ_VALUE_FAILED, value_name, error_text(static_cast<DWORD>(error)),
                    nullptr);
    heap_free(block);
    return environment_read::second_read_error;
  }
  if (bytes < sizeof(wchar_t)) {
    heap_free(block);
    return environment_read::read;
  }
  *list = block;
  *length = bytes / sizeof(wchar_t);
  return environment_read::read;
}
