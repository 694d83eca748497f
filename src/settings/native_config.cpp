#include "settings.h"
#include "owned.h"
#include "catalogue.h"

int change_service_config(SC_HANDLE service, DWORD type, DWORD start_type, const wchar_t *binary_path,
                          const wchar_t *account, const wchar_t *password, const wchar_t *display_name) {
  if (ChangeServiceConfigW(service, type, start_type, SERVICE_NO_CHANGE, binary_path, nullptr, nullptr, nullptr,
                           account, password, display_name))
    return 0;
  DWORD error = GetLastError();
  write_message(stderr, MSG_CHANGE_CONFIG_FAILED, error_text(error));
  return -1;
}

namespace {

// One text field of the service's configuration, as stored.
int configured_text(const wchar_t *service_name, SC_HANDLE service, const wchar_t *setting_name, value_t *value,
                    LPWSTR QUERY_SERVICE_CONFIGW::*field) {
  if (!service) return -1;
  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(service_name, service));
  if (!config) return -1;
  return value_from_string(setting_name, value, config.get()->*field);
}

}  // namespace

// The key name is the display name's default: a reset, or the key name in any letter case, is
// reported as one.
int native_set_displayname(const wchar_t *service_name, void *target, const wchar_t *, setting_default_t,
                           value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return -1;
  const wchar_t *display_name = value->string ? value->string : service_name;
  if (change_service_config(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, display_name))
    return -1;
  return names_equal(display_name, service_name) ? 0 : 1;
}

int native_get_displayname(const wchar_t *service_name, void *target, const wchar_t *setting_name, setting_default_t,
                           value_t *value, const wchar_t *) {
  return configured_text(service_name, static_cast<SC_HANDLE>(target), setting_name, value,
                         &QUERY_SERVICE_CONFIGW::lpDisplayName);
}

// Written exactly as typed: quoting a path with blanks is the user's business.
int native_set_imagepath(const wchar_t *, void *target, const wchar_t *setting_name, setting_default_t, value_t *value,
                         const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return -1;
  if (!value_given(setting_name, value)) return -1;
  if (change_service_config(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, value->string, nullptr, nullptr, nullptr))
    return -1;
  return 1;
}

int native_get_imagepath(const wchar_t *service_name, void *target, const wchar_t *setting_name, setting_default_t,
                         value_t *value, const wchar_t *) {
  return configured_text(service_name, static_cast<SC_HANDLE>(target), setting_name, value,
                         &QUERY_SERVICE_CONFIGW::lpBinaryPathName);
}

int native_set_name(const wchar_t *, void *, const wchar_t *, setting_default_t, value_t *, const wchar_t *) {
  write_message(stderr, MSG_RENAME_NOT_ALLOWED);
  return -1;
}

// After loading, the name is the key name as the service manager stores it.
int native_get_name(const wchar_t *service_name, void *target, const wchar_t *setting_name, setting_default_t,
                    value_t *value, const wchar_t *) {
  if (!target) return -1;
  return value_from_string(setting_name, value, service_name);
}

// No text (or an empty one) removes the description.
int native_set_description(const wchar_t *service_name, void *target, const wchar_t *, setting_default_t,
                           value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return -1;
  const wchar_t *description = value->string ? value->string : L"";
  if (set_service_description(service_name, service, description) != value_write::written) return -1;
  return *description ? 1 : 0;
}

int native_get_description(const wchar_t *service_name, void *target, const wchar_t *setting_name, setting_default_t,
                           value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return -1;
  heap_ptr<wchar_t> description(static_cast<wchar_t *>(heap_alloc_zero(DESCRIPTION_CAPACITY * sizeof(wchar_t))));
  if (!description) {
    write_message(stderr, MSG_OUT_OF_MEMORY, setting_name, L"native_get_description()");
    return -1;
  }
  if (get_service_description(service_name, service, DESCRIPTION_CAPACITY, description.get()) != config_read::read)
    return -1;
  return value_from_string(setting_name, value, description.get());
}
