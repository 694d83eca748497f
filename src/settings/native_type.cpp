#include "settings.h"
#include "accounts.h"
#include "owned.h"
#include "catalogue.h"

const wchar_t *service_type_name(DWORD type) {
  switch (type) {
    case SERVICE_KERNEL_DRIVER: return L"SERVICE_KERNEL_DRIVER";
    case SERVICE_FILE_SYSTEM_DRIVER: return L"SERVICE_FILE_SYSTEM_DRIVER";
    case SERVICE_WIN32_OWN_PROCESS: return L"SERVICE_WIN32_OWN_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS: return L"SERVICE_WIN32_SHARE_PROCESS";
    // The cases match the whole value, flag included: 0x10 | 0x100 = 0x110 reads as the same word
    // that type_words takes, so this shown value can be set again.
    case SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS: return L"SERVICE_INTERACTIVE_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS | SERVICE_INTERACTIVE_PROCESS:
      return L"SERVICE_WIN32_SHARE_PROCESS|SERVICE_INTERACTIVE_PROCESS";
    default: return L"?";
  }
}

namespace {

struct type_word {
  const wchar_t *word;
  DWORD type;
};
// What may be written: an own process, interactive or not.
constexpr type_word type_words[] = {
    {L"SERVICE_INTERACTIVE_PROCESS", SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS},
    {L"SERVICE_WIN32_OWN_PROCESS", SERVICE_WIN32_OWN_PROCESS},
};

}  // namespace

setting_result native_set_type(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                               setting_default_t, value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return SETTING_FAILED;
  if (!value_given(setting_name, value)) return SETTING_FAILED;
  const type_word *chosen = nullptr;
  for (const type_word &word : type_words)
    if (names_equal(value->string, word.word)) chosen = &word;
  if (!chosen) {
    write_message(stderr, MSG_INVALID_SERVICE_TYPE, value->string);
    print_formatted(stderr, L"%s\n", L"SERVICE_WIN32_OWN_PROCESS");
    print_formatted(stderr, L"%s\n", L"SERVICE_INTERACTIVE_PROCESS");
    return SETTING_FAILED;
  }
  // Only services of the local system account may interact with the desktop.
  if (chosen->type & SERVICE_INTERACTIVE_PROCESS) {
    heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(service_name, service));
    if (!config) return SETTING_FAILED;
    if (!names_equal(config.get()->lpServiceStartName, LOCAL_SYSTEM_ACCOUNT)) {
      write_message(stderr, MSG_INTERACTIVE_NOT_ALLOWED, value->string, service_name, LOCAL_SYSTEM_ACCOUNT);
      return SETTING_FAILED;
    }
  }
  if (change_service_config(service, chosen->type, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr) !=
      value_write::written)
    return SETTING_FAILED;
  return SETTING_VALUE;
}

// The stored type by its exact value.
setting_result native_get_type(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                               setting_default_t, value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return SETTING_FAILED;
  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(service_name, service));
  if (!config) return SETTING_FAILED;
  value->numeric = config.get()->dwServiceType;
  return value_from_string(setting_name, value, service_type_name(value->numeric));
}
