// Numbers that take only a few values, each with a meaning of its own: any other number is
// refused, so that a value a later version gives a meaning to is never stored by mistake.
#include "settings.h"
#include "catalogue.h"

namespace {

// Results as setting_set_number's; a number above `highest` is refused with `message`.
setting_result set_number_at_most(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                  setting_default_t default_value, value_t *value, DWORD highest, DWORD message) {
  DWORD number = 0;
  if (value->string && read_setting_number(value->string, &number) && number > highest) {
    write_message(stderr, message, value->string);
    return SETTING_FAILED;
  }
  return setting_set_number(service_name, target, setting_name, default_value, value, nullptr);
}

}  // namespace

setting_result setting_set_timestamp_lines(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                           setting_default_t default_value, value_t *value, const wchar_t *) {
  return set_number_at_most(service_name, target, setting_name, default_value, value, TIMESTAMP_LINES_UTC,
                            MSG_TIMESTAMP_LINES_INVALID);
}

setting_result setting_set_rotate_compress(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                           setting_default_t default_value, value_t *value, const wchar_t *) {
  return set_number_at_most(service_name, target, setting_name, default_value, value, 1, MSG_ROTATE_COMPRESS_INVALID);
}
