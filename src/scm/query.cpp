#include "base.h"
#include "accounts.h"
#include "owned.h"
#include "catalogue.h"
#include "scm.h"

#include <algorithm>
#include <cwchar>

QUERY_SERVICE_CONFIGW *read_service_config(SC_HANDLE service, DWORD *error) {
  *error = ERROR_SUCCESS;
  DWORD needed = 0;
  if (!QueryServiceConfigW(service, nullptr, 0, &needed)) {
    *error = GetLastError();
    // A too-small buffer is the expected answer to the size query. The error is cleared after it,
    // so that a null return from a failed allocation below still carries ERROR_SUCCESS.
    if (*error != ERROR_INSUFFICIENT_BUFFER) return nullptr;
    *error = ERROR_SUCCESS;
  }
  DWORD bytes = std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW));
  heap_ptr<QUERY_SERVICE_CONFIGW> config(static_cast<QUERY_SERVICE_CONFIGW *>(heap_alloc_zero(bytes)));
  if (!config) return nullptr;
  if (!QueryServiceConfigW(service, config.get(), bytes, &needed)) {
    *error = GetLastError();
    return nullptr;
  }
  // Ownership passes to the caller here; the strings the structure points to lie in the same block
  // and end with it.
  return config.release();
}

QUERY_SERVICE_CONFIGW *query_service_config(const wchar_t *name, SC_HANDLE service) {
  DWORD error = ERROR_SUCCESS;
  QUERY_SERVICE_CONFIGW *config = read_service_config(service, &error);
  if (config) return config;
  if (error == ERROR_SUCCESS)
    write_message(stderr, MSG_OUT_OF_MEMORY, L"QUERY_SERVICE_CONFIG", L"query_service_config()");
  else
    write_message(stderr, MSG_QUERY_CONFIG_FAILED, name, error_text(error));
  return nullptr;
}

namespace {

// One QueryServiceConfig2W level in the two-step way: size, then data. The labels name the first
// and the second query in the messages. Read (the block in *info), or the failing step. A level
// the system may lack is asked for with `no_such_level`: when it is missing that is set, and the
// result is read without a block (nothing printed).
config_read query_config2(const wchar_t *name, SC_HANDLE service, DWORD level, DWORD minimum,
                          const wchar_t *first_label, const wchar_t *second_label, const wchar_t *memory_label,
                          const wchar_t *function, heap_ptr<BYTE> *info, bool *no_such_level = nullptr) {
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service, level, nullptr, 0, &needed)) {
    DWORD error = GetLastError();
    if (no_such_level && error == ERROR_INVALID_LEVEL) {
      *no_such_level = true;
      return config_read::read;
    }
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      write_message(stderr, MSG_QUERY_CONFIG2_FAILED, name, first_label, error_text(error));
      return config_read::first_query_failed;
    }
  }
  DWORD bytes = std::max(needed, minimum);
  info->reset(static_cast<BYTE *>(heap_alloc_zero(bytes)));
  if (!*info) {
    write_message(stderr, MSG_OUT_OF_MEMORY, memory_label, function);
    return config_read::out_of_memory;
  }
  if (!QueryServiceConfig2W(service, level, info->get(), bytes, &needed)) {
    DWORD error = GetLastError();
    info->reset();
    if (no_such_level && error == ERROR_INVALID_LEVEL) {
      *no_such_level = true;
      return config_read::read;
    }
    write_message(stderr, MSG_QUERY_CONFIG2_FAILED, name, second_label, error_text(error));
    return config_read::second_query_failed;
  }
  return config_read::read;
}

}  // namespace

config_read get_service_description(const wchar_t *name, SC_HANDLE service, size_t capacity, wchar_t *buffer) {
  if (!buffer || !capacity) return config_read::missing_argument;
  heap_ptr<BYTE> info;
  config_read result = query_config2(name, service, SERVICE_CONFIG_DESCRIPTION, sizeof(SERVICE_DESCRIPTIONW),
                                     L"SERVICE_CONFIG_DESCRIPTION", L"SERVICE_CONFIG_DESCRIPTION",
                                     L"SERVICE_CONFIG_DESCRIPTION", L"get_service_description()", &info);
  if (result != config_read::read) return result;
  const wchar_t *description = reinterpret_cast<SERVICE_DESCRIPTIONW *>(info.get())->lpDescription;
  if (description)
    copy_text(buffer, capacity, description);
  else
    wmemset(buffer, L'\0', capacity);
  return config_read::read;
}

config_read get_service_startup(const wchar_t *name, SC_HANDLE service, const QUERY_SERVICE_CONFIGW *config,
                                DWORD *startup) {
  if (!config || !startup) return config_read::missing_argument;
  if (config->dwStartType == SERVICE_DEMAND_START) {
    *startup = STARTUP_MANUAL;
    return config_read::read;
  }
  if (config->dwStartType == SERVICE_DISABLED) {
    *startup = STARTUP_DISABLED;
    return config_read::read;
  }
  // Boot, system and automatic start alike; only automatic start can be delayed.
  *startup = STARTUP_AUTOMATIC;
  heap_ptr<BYTE> info;
  bool no_such_level = false;
  config_read result =
      query_config2(name, service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, sizeof(SERVICE_DELAYED_AUTO_START_INFO),
                    L"SERVICE_DELAYED_AUTO_START_INFO", L"SERVICE_CONFIG_DELAYED_AUTO_START_INFO",
                    L"SERVICE_DELAYED_AUTO_START_INFO", L"get_service_startup()", &info, &no_such_level);
  // A system without delayed start refuses the level: the service simply starts automatically.
  if (result != config_read::read || no_such_level) return result;
  if (reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO *>(info.get())->fDelayedAutostart) *startup = STARTUP_DELAYED;
  return config_read::read;
}

config_read get_service_username(const wchar_t *, const QUERY_SERVICE_CONFIGW *config, wchar_t **username,
                                 uint64_t *length) {
  if (!config || !username || !length) return config_read::missing_argument;
  *username = nullptr;
  *length = 0;
  const wchar_t *account = config->lpServiceStartName;
  if (!account || !*account || is_local_system(account)) return config_read::read;
  size_t characters = wcslen(account);
  auto *copy = static_cast<wchar_t *>(heap_alloc_zero((characters + 1) * sizeof(wchar_t)));
  if (!copy) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"username", L"get_service_username()");
    return config_read::out_of_memory;
  }
  wmemcpy(copy, account, characters);
  *username = copy;
  *length = characters;
  return config_read::read;
}
