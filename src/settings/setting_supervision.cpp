#include "settings.h"
#include "catalogue.h"

namespace {

// Whether the text begins like an address of some scheme ("ftp://", "https://", "http:/"): two or
// more letters, digits, "+", "-" or "." after a letter, then ":/". A drive letter ("C:/tools") is
// one letter, so a command line never reads as one.
bool names_a_scheme(const wchar_t *text) {
  auto letter = [](wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); };
  if (!letter(text[0])) return false;
  const wchar_t *p = text + 1;
  while (letter(*p) || (*p >= L'0' && *p <= L'9') || *p == L'+' || *p == L'-' || *p == L'.') ++p;
  return p - text >= 2 && p[0] == L':' && p[1] == L'/';
}

}  // namespace

// AppHealthCheck: any text is a command line unless it names a scheme. Only the schemes of a
// network check kovi runs are taken, and they must parse: an address of any other scheme would
// otherwise be run as a command that never exists. Stored as typed (REG_EXPAND_SZ), for the
// service to expand.
setting_result setting_set_health_check(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                        setting_default_t default_value, value_t *value, const wchar_t *additional) {
  health_target parsed = {};
  health_check_kind kind = value->string ? parse_health_check(value->string, &parsed) : health_check_kind::none;
  if (kind == health_check_kind::invalid || (kind == health_check_kind::command && names_a_scheme(value->string))) {
    write_message(stderr, MSG_INVALID_HEALTH_CHECK, value->string);
    return SETTING_FAILED;
  }
  return setting_set_string(service_name, target, setting_name, default_value, value, additional);
}

// AppRestartAt: a time of day HH:MM, stored as REG_SZ.
setting_result setting_set_time_of_day(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                       setting_default_t, value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  if (!value->string || !value->string[0]) return remove_setting_value(service_name, key, setting_name);
  DWORD minutes = 0;
  if (!parse_time_of_day(value->string, &minutes)) {
    write_message(stderr, MSG_INVALID_TIME_OF_DAY, value->string);
    return SETTING_FAILED;
  }
  return set_string(key, setting_name, value->string) != value_write::written ? SETTING_FAILED : SETTING_VALUE;
}

// AppRotateEvery: hourly, daily, weekly, HH:MM or a number of seconds, stored as REG_SZ.
setting_result setting_set_rotate_every(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                        setting_default_t, value_t *value, const wchar_t *) {
  HKEY key = static_cast<HKEY>(target);
  if (!key) return SETTING_FAILED;
  if (!value->string || !value->string[0]) return remove_setting_value(service_name, key, setting_name);
  rotate_schedule schedule = {};
  if (!parse_rotate_every(value->string, &schedule)) {
    write_message(stderr, MSG_INVALID_ROTATE_EVERY, value->string);
    return SETTING_FAILED;
  }
  return set_string(key, setting_name, value->string) != value_write::written ? SETTING_FAILED : SETTING_VALUE;
}
