#include "config.h"
#include "owned.h"
#include "catalogue.h"

#include <iterator>

namespace {

// An absent value means the default, so a value equal to its default is not written on install
// and is deleted on edit. A failed write is logged and does not fail the save.
void save_number(HKEY key, const wchar_t *value_name, DWORD number, DWORD default_value, bool editing) {
  if (number != default_value)
    static_cast<void>(set_number(key, value_name, number));
  else if (editing)
    delete_value(key, value_name);
}

// False when the text could not be written (logged); nothing to write is no failure.
bool save_affinity(HKEY key, ULONGLONG affinity, bool keep_invalid, bool editing) {
  if (!affinity) {
    if (editing && !keep_invalid) delete_value(key, VALUE_APP_AFFINITY);
    return true;
  }
  wchar_t *text = nullptr;
  if (mask_to_list(affinity, &text) != affinity_conversion::converted || !text) return true;
  heap_ptr<wchar_t> owned_text(text);
  return set_string(key, VALUE_APP_AFFINITY, text) == value_write::written;
}

// The CreateFile parameters of a stream without a path mean nothing: an install writes none of
// them, an edit clears those that hold their defaults. Failed writes are logged and do not fail the
// save.
void save_stream(HKEY key, const stream_fields &row, bool editing) {
  static const wchar_t *const parameter_names[3] = {PARAMETER_SHARE_MODE, PARAMETER_CREATION_DISPOSITION,
                                                    PARAMETER_FLAGS_AND_ATTRIBUTES};
  const DWORD parameters[3] = {*row.share_mode, *row.creation_disposition, *row.flags};
  const DWORD defaults[3] = {row.default_share_mode, row.default_disposition, row.default_flags};
  if (row.path[0])
    static_cast<void>(set_expand_string(key, row.value_name, row.path));
  else if (editing)
    delete_value(key, row.value_name);
  if (!row.path[0] && !editing) return;
  for (int i = 0; i < 3; ++i) {
    if (parameters[i] != defaults[i])
      static_cast<void>(set_createfile_parameter(key, row.value_name, parameter_names[i], parameters[i]));
    else if (editing)
      delete_createfile_parameter(key, row.value_name, parameter_names[i]);
  }
}

// A failed write is logged and does not fail the save.
void save_environment(HKEY key, const wchar_t *value_name, const wchar_t *list, DWORD length, bool editing) {
  if (list)
    static_cast<void>(set_multi_string(key, value_name, list, length));
  else if (editing)
    delete_value(key, value_name);
}

}  // namespace

// Values written before a fatal failure stay; an install that fails deletes the whole service with its key.
// Other single writes are logged and do not fail the save.
parameters_save_result save_parameters(kovi_service_t *service, bool editing) {
  owned_key key(open_registry(service->name, nullptr, KEY_WRITE));
  if (!key) return parameters_save_result::key_not_opened;
  HKEY k = key.get();
  if (set_expand_string(k, VALUE_APPLICATION, service->application) != value_write::written)
    return parameters_save_result::application_not_written;
  if (set_expand_string(k, VALUE_APP_PARAMETERS, service->app_parameters) != value_write::written)
    return parameters_save_result::arguments_not_written;
  if (set_expand_string(k, VALUE_APP_DIRECTORY, service->app_directory) != value_write::written)
    return parameters_save_result::directory_not_written;
  save_number(k, VALUE_APP_PRIORITY, service->app_priority, DEFAULT_APP_PRIORITY, editing);
  if (!save_affinity(k, service->app_affinity, service->app_affinity_invalid, editing))
    return parameters_save_result::affinity_not_written;
  save_number(k, VALUE_APP_STOP_METHOD_SKIP, ~service->stop_method, ~DEFAULT_STOP_METHOD, editing);
  // Without an AppExit key every start of the service fails to read its exit actions, and they
  // could never be set: a service so saved is not a working one.
  if (service->default_exit_action < std::size(exit_action_names) &&
      create_exit_action(service->name, exit_action_names[service->default_exit_action], editing) !=
          exit_action_write::written)
    return parameters_save_result::exit_action_not_written;
  save_number(k, VALUE_APP_RESTART_DELAY, service->app_restart_delay, 0, editing);
  save_number(k, VALUE_APP_THROTTLE, service->app_throttle, DEFAULT_APP_THROTTLE, editing);
  save_number(k, VALUE_APP_STOP_METHOD_CONSOLE, service->app_stop_method_console, DEFAULT_STOP_METHOD_TIMEOUT, editing);
  save_number(k, VALUE_APP_STOP_METHOD_WINDOW, service->app_stop_method_window, DEFAULT_STOP_METHOD_TIMEOUT, editing);
  save_number(k, VALUE_APP_STOP_METHOD_THREADS, service->app_stop_method_threads, DEFAULT_STOP_METHOD_TIMEOUT, editing);

  for (int stream = 0; stream < STREAM_COUNT; ++stream) save_stream(k, service_stream(service, stream), editing);

  save_number(k, VALUE_APP_ROTATE_FILES, service->app_rotate_files ? 1 : 0, 0, editing);
  save_number(k, VALUE_APP_ROTATE_ONLINE, service->app_rotate_online ? 1 : 0, 0, editing);
  save_number(k, VALUE_APP_ROTATE_SECONDS, service->app_rotate_seconds, 0, editing);
  save_number(k, VALUE_APP_ROTATE_BYTES, service->app_rotate_bytes_low, 0, editing);
  save_number(k, VALUE_APP_ROTATE_BYTES_HIGH, service->app_rotate_bytes_high, 0, editing);
  save_number(k, VALUE_APP_NO_CONSOLE, service->app_no_console ? 1 : 0, 0, editing);
  save_environment(k, VALUE_APP_ENVIRONMENT, service->app_environment, service->app_environment_length, editing);
  save_environment(k, VALUE_APP_ENVIRONMENT_EXTRA, service->app_environment_extra,
                   service->app_environment_extra_length, editing);
  return parameters_save_result::saved;
}
