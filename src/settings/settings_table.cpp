#include "settings.h"
#include "accounts.h"
#include "catalogue.h"

namespace {

// Joins the get, set and reset bits into one mask. Only AppExit carries it; the multi-string rows
// carry SETTING_MULTILINE in the same field, so the two kinds of flag share one set of bits.
constexpr DWORD SUBPARAM_ALL = SETTING_SUBPARAM_GET | SETTING_SUBPARAM_SET | SETTING_SUBPARAM_RESET;

// The null pointer marks the absence of a default text. Field for field this equals number(0), so
// code that must tell "no default" from "default 0" has to look at the row's registry type as
// well.
constexpr setting_default_t no_default = {nullptr, 0};
// Differs from no_default in that its pointer is not null: a row using it does have a default
// text.
constexpr setting_default_t empty_text = {L"", 0};
// Leaves the text pointer null, so the value means something only in REG_DWORD rows.
constexpr setting_default_t number(DWORD value) { return {nullptr, value}; }

// The capacities are those of the service record, which the service's load, the install and the
// editor use: what set stores is read back whole by all of them. Paths and the arguments are
// refused with the install's own messages.
constexpr setting_limits_t path(size_t capacity) { return {capacity, MSG_PATH_TOO_LONG}; }
constexpr setting_limits_t ARGUMENTS = {APP_PARAMETERS_CAPACITY, MSG_FLAGS_TOO_LONG};
constexpr setting_limits_t text(size_t capacity) { return {capacity, MSG_TEXT_TOO_LONG}; }
// CreateFile takes no other share bits and creation dispositions.
constexpr setting_limits_t SHARE_MODE = {0, 0, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE};
constexpr setting_limits_t CREATION_DISPOSITION = {0, 0, CREATE_NEW, TRUNCATE_EXISTING};

}  // namespace

// The order is what users see: lookup takes the first match, and an unknown name is answered
// with this list as it stands.
const settings_t settings[] = {
    // Without an Application the service runs nothing, and kovi would no longer take it for its own.
    {L"Application", REG_EXPAND_SZ, no_default, false, SETTING_REQUIRED, setting_set_string, setting_get_string,
     path(APPLICATION_CAPACITY)},
    {L"AppParameters", REG_EXPAND_SZ, empty_text, false, SETTING_COMMAND_LINE, setting_set_string, setting_get_string,
     ARGUMENTS},
    {L"AppDirectory", REG_EXPAND_SZ, empty_text, false, 0, setting_set_string, setting_get_directory,
     path(APP_DIRECTORY_CAPACITY)},
    {L"AppExit", REG_SZ, no_default, false, SUBPARAM_ALL, setting_set_exit_action, setting_get_exit_action},
    {L"AppAffinity", REG_SZ, no_default, false, 0, setting_set_affinity, setting_get_affinity},
    {L"AppEnvironment", REG_MULTI_SZ, no_default, false, SETTING_MULTILINE, setting_set_environment,
     setting_get_environment},
    {L"AppEnvironmentExtra", REG_MULTI_SZ, no_default, false, SETTING_MULTILINE, setting_set_environment,
     setting_get_environment},
    {L"AppEnvironmentFile", REG_EXPAND_SZ, no_default, false, 0, setting_set_string, setting_get_string,
     path(STREAM_PATH_CAPACITY)},
    {L"AppNoConsole", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppPriority", REG_SZ, no_default, false, 0, setting_set_priority, setting_get_priority},
    {L"AppRestartDelay", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppStdin", REG_EXPAND_SZ, no_default, false, 0, setting_set_string, setting_get_string,
     path(STREAM_PATH_CAPACITY)},
    {L"AppStdinShareMode", REG_DWORD, number(DEFAULT_STDIN_SHARE_MODE), false, 0, setting_set_number,
     setting_get_number, SHARE_MODE},
    {L"AppStdinCreationDisposition", REG_DWORD, number(DEFAULT_STDIN_CREATION_DISPOSITION), false, 0,
     setting_set_number, setting_get_number, CREATION_DISPOSITION},
    {L"AppStdinFlagsAndAttributes", REG_DWORD, number(DEFAULT_FLAGS_AND_ATTRIBUTES), false, 0, setting_set_number,
     setting_get_number},
    {L"AppStdout", REG_EXPAND_SZ, no_default, false, 0, setting_set_string, setting_get_string,
     path(STREAM_PATH_CAPACITY)},
    {L"AppStdoutShareMode", REG_DWORD, number(DEFAULT_STDOUT_SHARE_MODE), false, 0, setting_set_number,
     setting_get_number, SHARE_MODE},
    {L"AppStdoutCreationDisposition", REG_DWORD, number(DEFAULT_STDOUT_CREATION_DISPOSITION), false, 0,
     setting_set_number, setting_get_number, CREATION_DISPOSITION},
    {L"AppStdoutFlagsAndAttributes", REG_DWORD, number(DEFAULT_FLAGS_AND_ATTRIBUTES), false, 0, setting_set_number,
     setting_get_number},
    {L"AppStderr", REG_EXPAND_SZ, no_default, false, 0, setting_set_string, setting_get_string,
     path(STREAM_PATH_CAPACITY)},
    {L"AppStderrShareMode", REG_DWORD, number(DEFAULT_STDOUT_SHARE_MODE), false, 0, setting_set_number,
     setting_get_number, SHARE_MODE},
    {L"AppStderrCreationDisposition", REG_DWORD, number(DEFAULT_STDOUT_CREATION_DISPOSITION), false, 0,
     setting_set_number, setting_get_number, CREATION_DISPOSITION},
    {L"AppStderrFlagsAndAttributes", REG_DWORD, number(DEFAULT_FLAGS_AND_ATTRIBUTES), false, 0, setting_set_number,
     setting_get_number},
    {L"AppStopMethodSkip", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppStopMethodConsole", REG_DWORD, number(DEFAULT_STOP_METHOD_TIMEOUT), false, 0, setting_set_number,
     setting_get_number},
    {L"AppStopMethodWindow", REG_DWORD, number(DEFAULT_STOP_METHOD_TIMEOUT), false, 0, setting_set_number,
     setting_get_number},
    {L"AppStopMethodThreads", REG_DWORD, number(DEFAULT_STOP_METHOD_TIMEOUT), false, 0, setting_set_number,
     setting_get_number},
    {L"AppThrottle", REG_DWORD, number(DEFAULT_APP_THROTTLE), false, 0, setting_set_number, setting_get_number},
    {L"AppRotateFiles", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppRotateOnline", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppRotateSeconds", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppRotateBytes", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppRotateBytesHigh", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppRotateKeep", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppRotateKeepDays", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppRotateCompress", REG_DWORD, number(0), false, 0, setting_set_rotate_compress, setting_get_number},
    {L"AppTimestampLines", REG_DWORD, number(TIMESTAMP_LINES_OFF), false, 0, setting_set_timestamp_lines,
     setting_get_number},
    {L"AppRotateEvery", REG_SZ, no_default, false, 0, setting_set_rotate_every, setting_get_string},
    {L"AppHealthCheck", REG_EXPAND_SZ, no_default, false, SETTING_COMMAND_LINE, setting_set_health_check,
     setting_get_string},
    {L"AppHealthInterval", REG_DWORD, number(DEFAULT_HEALTH_INTERVAL), false, 0, setting_set_number,
     setting_get_number},
    {L"AppHealthTimeout", REG_DWORD, number(DEFAULT_HEALTH_TIMEOUT), false, 0, setting_set_number, setting_get_number},
    {L"AppHealthRetries", REG_DWORD, number(DEFAULT_HEALTH_RETRIES), false, 0, setting_set_number, setting_get_number},
    {L"AppHealthStartPeriod", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppOutputTimeout", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppReadiness", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"AppRestartAt", REG_SZ, no_default, false, 0, setting_set_time_of_day, setting_get_string},
    {L"AppRestartEvery", REG_DWORD, number(0), false, 0, setting_set_number, setting_get_number},
    {L"DependOnGroup", REG_MULTI_SZ, no_default, true, SETTING_MULTILINE, native_set_dependongroup,
     native_get_dependongroup},
    {L"DependOnService", REG_MULTI_SZ, no_default, true, SETTING_MULTILINE, native_set_dependonservice,
     native_get_dependonservice},
    {L"Description", REG_SZ, empty_text, true, 0, native_set_description, native_get_description,
     text(DESCRIPTION_CAPACITY)},
    {L"DisplayName", REG_SZ, no_default, true, 0, native_set_displayname, native_get_displayname,
     text(SERVICE_NAME_CAPACITY)},
    {L"ImagePath", REG_EXPAND_SZ, no_default, true, 0, native_set_imagepath, native_get_imagepath,
     path(IMAGE_PATH_CAPACITY)},
    {L"ObjectName", REG_SZ, {LOCAL_SYSTEM_ACCOUNT, 0}, true, 0, native_set_objectname, native_get_objectname},
    {L"Name", REG_SZ, no_default, true, 0, native_set_name, native_get_name},
    {L"Start", REG_SZ, no_default, true, 0, native_set_start, native_get_start},
    {L"Type", REG_SZ, no_default, true, 0, native_set_type, native_get_type},
    {nullptr, 0, no_default, false, 0, nullptr, nullptr},
};

// The result points into the table itself: it stays valid for the life of the program and must not
// be freed. The name goes to names_equal unchecked, and that function alone decides what counts as
// a match.
const settings_t *find_setting(const wchar_t *name) {
  // The table's length is not passed along, so the closing row with a null name is what ends the
  // walk. It must stay last: a row placed after it would never be found, and without it the loop
  // would run off the array. Looking up AppExit, for example, passes three rows and returns the
  // fourth.
  for (const settings_t *setting = settings; setting->name; ++setting)
    if (names_equal(name, setting->name)) return setting;
  // Reached after every named row has been compared, so the closing row is never handed out and
  // callers must test for null before using the result.
  return nullptr;
}
