#include "settings.h"
#include "owned.h"
#include "catalogue.h"

value_write change_service_config(SC_HANDLE service, DWORD type, DWORD start_type, const wchar_t *binary_path,
                                  const wchar_t *account, const wchar_t *password, const wchar_t *display_name) {
  if (ChangeServiceConfigW(service, type, start_type, SERVICE_NO_CHANGE, binary_path, nullptr, nullptr, nullptr,
                           account, password, display_name))
    return value_write::written;
  DWORD error = GetLastError();
  write_message(stderr, MSG_CHANGE_CONFIG_FAILED, error_text(error));
  return value_write::failed;
}

namespace {

// One text field of the service's configuration, as stored.
setting_result configured_text(const wchar_t *service_name, SC_HANDLE service, const wchar_t *setting_name,
                               value_t *value, LPWSTR QUERY_SERVICE_CONFIGW::*field) {
  if (!service) return SETTING_FAILED;
  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(service_name, service));
  if (!config) return SETTING_FAILED;
  return value_from_string(setting_name, value, config.get()->*field);
}

}  // namespace

// The key name is the display name's default: a reset, or the key name in any letter case, is
// reported as one.
setting_result native_set_displayname(const wchar_t *service_name, void *target, const wchar_t *, setting_default_t,
                                      value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return SETTING_FAILED;
  const wchar_t *display_name = value->string ? value->string : service_name;
  if (change_service_config(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, display_name) !=
      value_write::written)
    return SETTING_FAILED;
  return names_equal(display_name, service_name) ? SETTING_DEFAULT : SETTING_VALUE;
}

setting_result native_get_displayname(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                      setting_default_t, value_t *value, const wchar_t *) {
  return configured_text(service_name, static_cast<SC_HANDLE>(target), setting_name, value,
                         &QUERY_SERVICE_CONFIGW::lpDisplayName);
}

// Written exactly as typed: quoting a path with blanks is the user's business.
setting_result native_set_imagepath(const wchar_t *, void *target, const wchar_t *setting_name, setting_default_t,
                                    value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return SETTING_FAILED;
  if (!value_given(setting_name, value)) return SETTING_FAILED;
  if (change_service_config(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, value->string, nullptr, nullptr, nullptr) !=
      value_write::written)
    return SETTING_FAILED;
  // The service may now run a kovi.exe in another folder, or as an account that can't register
  // the event source itself: the entries it writes need their texts found all the same.
  create_messages();
  return SETTING_VALUE;
}

setting_result native_get_imagepath(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                    setting_default_t, value_t *value, const wchar_t *) {
  return configured_text(service_name, static_cast<SC_HANDLE>(target), setting_name, value,
                         &QUERY_SERVICE_CONFIGW::lpBinaryPathName);
}

setting_result native_set_name(const wchar_t *, void *, const wchar_t *, setting_default_t, value_t *,
                               const wchar_t *) {
  write_message(stderr, MSG_RENAME_NOT_ALLOWED);
  return SETTING_FAILED;
}

// After loading, the name is the key name as the service manager stores it.
setting_result native_get_name(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                               setting_default_t, value_t *value, const wchar_t *) {
  if (!target) return SETTING_FAILED;
  return value_from_string(setting_name, value, service_name);
}

// No text (or an empty one) removes the description.
setting_result native_set_description(const wchar_t *service_name, void *target, const wchar_t *, setting_default_t,
                                      value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return SETTING_FAILED;
  const wchar_t *description = value->string ? value->string : L"";
  if (set_service_description(service_name, service, description) != value_write::written) return SETTING_FAILED;
  return *description ? SETTING_VALUE : SETTING_DEFAULT;
}

setting_result native_get_description(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                      setting_default_t, value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return SETTING_FAILED;
  // One character more than the record holds, so that a longer description is told from one
  // that fits (the dispatch refuses it) instead of being cut to fit.
  constexpr size_t capacity = DESCRIPTION_CAPACITY + 1;
  heap_ptr<wchar_t> description(static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t))));
  if (!description) {
    write_message(stderr, MSG_OUT_OF_MEMORY, setting_name, L"native_get_description()");
    return SETTING_FAILED;
  }
  if (get_service_description(service_name, service, capacity, description.get()) != config_read::read)
    return SETTING_FAILED;
  return value_from_string(setting_name, value, description.get());
}
