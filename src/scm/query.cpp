#include "entry/entry.h"
#include "accounts/accounts.h"
#include "entry/handles.h"
#include "messages/catalogue.h"
#include "scm/scm.h"

#include <algorithm>
#include <cwchar>

QUERY_SERVICE_CONFIGW *query_service_config(const wchar_t *name, SC_HANDLE service) {
  DWORD needed = 0;
  if (!QueryServiceConfigW(service, nullptr, 0, &needed)) {
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      write_message(stderr, MSG_QUERY_CONFIG_FAILED, name, error_text(error));
      return nullptr;
    }
  }
  DWORD bytes = std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW));
  heap_ptr<QUERY_SERVICE_CONFIGW> config(static_cast<QUERY_SERVICE_CONFIGW *>(heap_alloc_zero(bytes)));
  if (!config) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"QUERY_SERVICE_CONFIG", L"query_service_config()");
    return nullptr;
  }
  if (!QueryServiceConfigW(service, config.get(), bytes, &needed)) {
    DWORD error = GetLastError();
    write_message(stderr, MSG_QUERY_CONFIG_FAILED, name, error_text(error));
    return nullptr;
  }
  return config.release();
}

namespace {

// One QueryServiceConfig2W level in the two-step way: size, then data. The labels name the first
// and the second query in the messages. Results: 0 (the block in *info), 1 ERROR_INVALID_LEVEL
// when `optional_level` (nothing printed), 2 out of memory, 3 the second query failed, 4 the
// first query failed.
int query_config2(const wchar_t *name, SC_HANDLE service, DWORD level, bool optional_level, DWORD minimum,
                  const wchar_t *first_label,
                  const wchar_t *second_label, const wchar_t *memory_label, const wchar_t *function,
                  heap_ptr<BYTE> *info) {
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service, level, nullptr, 0, &needed)) {
    DWORD error = GetLastError();
    if (optional_level && error == ERROR_INVALID_LEVEL) return 1;
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      write_message(stderr, MSG_QUERY_CONFIG2_FAILED, name, first_label, error_text(error));
      return 4;
    }
  }
  DWORD bytes = std::max(needed, minimum);
  info->reset(static_cast<BYTE *>(heap_alloc_zero(bytes)));
  if (!*info) {
    write_message(stderr, MSG_OUT_OF_MEMORY, memory_label, function);
    return 2;
  }
  if (!QueryServiceConfig2W(service, level, info->get(), bytes, &needed)) {
    DWORD error = GetLastError();
    info->reset();
    if (optional_level && error == ERROR_INVALID_LEVEL) return 1;
    write_message(stderr, MSG_QUERY_CONFIG2_FAILED, name, second_label, error_text(error));
    return 3;
  }
  return 0;
}

}  // namespace

int get_service_description(const wchar_t *name, SC_HANDLE service, size_t capacity, wchar_t *buffer) {
  if (!buffer || !capacity) return 1;
  heap_ptr<BYTE> info;
  int result = query_config2(name, service, SERVICE_CONFIG_DESCRIPTION, false, sizeof(SERVICE_DESCRIPTIONW),
                             L"SERVICE_CONFIG_DESCRIPTION", L"SERVICE_CONFIG_DESCRIPTION",
                             L"SERVICE_CONFIG_DESCRIPTION", L"get_service_description()", &info);
  if (result) return result;
  const wchar_t *description = reinterpret_cast<SERVICE_DESCRIPTIONW *>(info.get())->lpDescription;
  if (description) copy_text(buffer, capacity, description);
  else wmemset(buffer, L'\0', capacity);
  return 0;
}

int get_service_startup(const wchar_t *name, SC_HANDLE service, const QUERY_SERVICE_CONFIGW *config,
                        DWORD *startup) {
  if (!config || !startup) return 1;
  if (config->dwStartType == SERVICE_DEMAND_START) {
    *startup = STARTUP_MANUAL;
    return 0;
  }
  if (config->dwStartType == SERVICE_DISABLED) {
    *startup = STARTUP_DISABLED;
    return 0;
  }
  // Boot, system and automatic start alike; only automatic start can be delayed.
  *startup = STARTUP_AUTOMATIC;
  heap_ptr<BYTE> info;
  int result = query_config2(name, service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, true,
                             sizeof(SERVICE_DELAYED_AUTO_START_INFO), L"SERVICE_DELAYED_AUTO_START_INFO",
                             L"SERVICE_CONFIG_DELAYED_AUTO_START_INFO", L"SERVICE_DELAYED_AUTO_START_INFO",
                             L"get_service_startup()", &info);
  // A system without delayed start refuses the level: the service simply starts automatically.
  if (result == 1) return 0;
  if (result == 2) return 2;
  if (result) return 3;
  if (reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO *>(info.get())->fDelayedAutostart) *startup = STARTUP_DELAYED;
  return 0;
}

int get_service_username(const wchar_t *, const QUERY_SERVICE_CONFIGW *config, wchar_t **username,
                         uint64_t *length) {
  if (!config || !username || !length) return 1;
  *username = nullptr;
  *length = 0;
  const wchar_t *account = config->lpServiceStartName;
  if (!account || !*account || is_local_system(account)) return 0;
  size_t characters = wcslen(account);
  auto *copy = static_cast<wchar_t *>(heap_alloc_zero((characters + 1) * sizeof(wchar_t)));
  if (!copy) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"username", L"get_service_username()");
    return 2;
  }
  wmemcpy(copy, account, characters);
  *username = copy;
  *length = characters;
  return 0;
}
