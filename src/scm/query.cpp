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

// Results of query_config2; get_service_description passes them on as its own.
enum : int {
  CONFIG2_READ = 0,
  CONFIG2_NO_SUCH_LEVEL = 1,
  CONFIG2_OUT_OF_MEMORY = 2,
  CONFIG2_SECOND_QUERY_FAILED = 3,
  CONFIG2_FIRST_QUERY_FAILED = 4,
};

// One QueryServiceConfig2W level in the two-step way: size, then data. The labels name the first
// and the second query in the messages. Results: CONFIG2_READ (the block in *info),
// CONFIG2_NO_SUCH_LEVEL when `optional_level` and the system lacks the level (nothing printed),
// or the failing step.
int query_config2(const wchar_t *name, SC_HANDLE service, DWORD level, bool optional_level, DWORD minimum,
                  const wchar_t *first_label, const wchar_t *second_label, const wchar_t *memory_label,
                  const wchar_t *function, heap_ptr<BYTE> *info) {
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service, level, nullptr, 0, &needed)) {
    DWORD error = GetLastError();
    if (optional_level && error == ERROR_INVALID_LEVEL) return CONFIG2_NO_SUCH_LEVEL;
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      write_message(stderr, MSG_QUERY_CONFIG2_FAILED, name, first_label, error_text(error));
      return CONFIG2_FIRST_QUERY_FAILED;
    }
  }
  DWORD bytes = std::max(needed, minimum);
  info->reset(static_cast<BYTE *>(heap_alloc_zero(bytes)));
  if (!*info) {
    write_message(stderr, MSG_OUT_OF_MEMORY, memory_label, function);
    return CONFIG2_OUT_OF_MEMORY;
  }
  if (!QueryServiceConfig2W(service, level, info->get(), bytes, &needed)) {
    DWORD error = GetLastError();
    info->reset();
    if (optional_level && error == ERROR_INVALID_LEVEL) return CONFIG2_NO_SUCH_LEVEL;
    write_message(stderr, MSG_QUERY_CONFIG2_FAILED, name, second_label, error_text(error));
    return CONFIG2_SECOND_QUERY_FAILED;
  }
  return CONFIG2_READ;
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
  if (description)
    copy_text(buffer, capacity, description);
  else
    wmemset(buffer, L'\0', capacity);
  return 0;
}

int get_service_startup(const wchar_t *name, SC_HANDLE service, const QUERY_SERVICE_CONFIGW *config, DWORD *startup) {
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
  if (result == CONFIG2_NO_SUCH_LEVEL) return 0;
  if (result == CONFIG2_OUT_OF_MEMORY) return 2;
  if (result != CONFIG2_READ) return 3;
  if (reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO *>(info.get())->fDelayedAutostart) *startup = STARTUP_DELAYED;
  return 0;
}

int get_service_username(const wchar_t *, const QUERY_SERVICE_CONFIGW *config, wchar_t **username, uint64_t *length) {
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
