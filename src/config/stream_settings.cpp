#include "config.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>
#include <iterator>

namespace {

format_result stream_value_name(const wchar_t *stream, const wchar_t *parameter, wchar_t *name, size_t capacity) {
  ZeroMemory(name, capacity * sizeof(wchar_t));
  return format_text(name, capacity, L"%s%s", stream, parameter);
}

}  // namespace

stream_fields service_stream(kovi_service_t *service, int stream) {
  switch (stream) {
    case STREAM_STDIN:
      return {VALUE_APP_STDIN,
              L"stdin",
              service->app_stdin,
              &service->app_stdin_share_mode,
              &service->app_stdin_creation_disposition,
              &service->app_stdin_flags_and_attributes,
              DEFAULT_STDIN_SHARE_MODE,
              DEFAULT_STDIN_CREATION_DISPOSITION,
              DEFAULT_FLAGS_AND_ATTRIBUTES};
    case STREAM_STDOUT:
      return {VALUE_APP_STDOUT,
              L"stdout",
              service->app_stdout,
              &service->app_stdout_share_mode,
              &service->app_stdout_creation_disposition,
              &service->app_stdout_flags_and_attributes,
              DEFAULT_STDOUT_SHARE_MODE,
              DEFAULT_STDOUT_CREATION_DISPOSITION,
              DEFAULT_FLAGS_AND_ATTRIBUTES};
    default:
      return {VALUE_APP_STDERR,
              L"stderr",
              service->app_stderr,
              &service->app_stderr_share_mode,
              &service->app_stderr_creation_disposition,
              &service->app_stderr_flags_and_attributes,
              DEFAULT_STDOUT_SHARE_MODE,
              DEFAULT_STDOUT_CREATION_DISPOSITION,
              DEFAULT_FLAGS_AND_ATTRIBUTES};
  }
}

// Results: 0 read (an empty path leaves the three parameters untouched); 2 path not read; 4/6/8
// share mode/disposition/flags not read; 1/3/5/7 the stream's or a parameter's value name did not fit.
int get_createfile_parameters(HKEY key, const wchar_t *stream, wchar_t *path, bool expand, DWORD *share_mode,
                              DWORD default_share_mode, DWORD *creation_disposition, DWORD default_disposition,
                              DWORD *flags, DWORD default_flags) {
  wchar_t name[STREAM_VALUE_NAME_CAPACITY];
  if (stream_value_name(stream, L"", name, std::size(name)) != format_result::formatted) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, stream, L"get_createfile_parameters()", nullptr);
    return 1;
  }
  if (get_string(key, stream, path, STREAM_PATH_CAPACITY, expand, true, false) != string_read::read) return 2;
  if (!path[0]) return 0;
  struct {
    const wchar_t *parameter;
    DWORD *number;
    DWORD default_value;
  } parameters[] = {
      {PARAMETER_SHARE_MODE, share_mode, default_share_mode},
      {PARAMETER_CREATION_DISPOSITION, creation_disposition, default_disposition},
      {PARAMETER_FLAGS_AND_ATTRIBUTES, flags, default_flags},
  };
  int step = 3;
  for (auto &parameter : parameters) {
    if (stream_value_name(stream, parameter.parameter, name, std::size(name)) != format_result::formatted) {
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, parameter.parameter, L"get_createfile_parameters()",
                      nullptr);
      return step;
    }
    DWORD number = 0;
    number_read read = get_number(key, name, &number, false);
    if (read == NUMBER_MISSING || read == NUMBER_UNREADABLE) return step + 1;
    *parameter.number = read == NUMBER_READ ? number : parameter.default_value;
    step += 2;
  }
  return 0;
}

value_write set_createfile_parameter(HKEY key, const wchar_t *stream, const wchar_t *parameter, DWORD value) {
  wchar_t name[STREAM_VALUE_NAME_CAPACITY];
  if (stream_value_name(stream, parameter, name, std::size(name)) != format_result::formatted) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, parameter, L"set_createfile_parameter()", nullptr);
    return value_write::failed;
  }
  return set_number(key, name, value);
}

void delete_createfile_parameter(HKEY key, const wchar_t *stream, const wchar_t *parameter) {
  wchar_t name[STREAM_VALUE_NAME_CAPACITY];
  if (stream_value_name(stream, parameter, name, std::size(name)) != format_result::formatted) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, parameter, L"delete_createfile_parameter()", nullptr);
    return;
  }
  delete_value(key, name);
}

// A stream whose settings failed is left with no path and zero parameters, and the streams after it
// are not read.
stream_settings_read load_stream_settings(kovi_service_t *service, HKEY key, bool expand) {
  for (int i = 0; i < STREAM_COUNT; ++i) {
    stream_fields row = service_stream(service, i);
    if (!get_createfile_parameters(key, row.value_name, row.path, expand, row.share_mode, row.default_share_mode,
                                   row.creation_disposition, row.default_disposition, row.flags, row.default_flags))
      continue;
    *row.share_mode = *row.creation_disposition = *row.flags = 0;
    row.path[0] = L'\0';
    // The streams are in the order of the results after `read`.
    return static_cast<stream_settings_read>(i + 1);
  }
  return stream_settings_read::read;
}
