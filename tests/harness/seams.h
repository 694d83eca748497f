// Seams for the answers a test system cannot give: process creation that refuses, as Windows
// refuses a malformed environment block (Wine refuses none); a service description that can't be
// read.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Points an import slot of kovi's code at another function; the slots sit in read-only pages.
template <typename F>
void swap_import(F *slot, F target) {
  DWORD protection = 0;
  VirtualProtect(slot, sizeof(void *), PAGE_READWRITE, &protection);
  *slot = target;
  VirtualProtect(slot, sizeof(void *), protection, &protection);
}

// The import slot through which kovi's code calls CreateProcessW.
extern "C" decltype(&CreateProcessW) __imp_CreateProcessW;

// For the life of the object every CreateProcessW fails with `error` (ERROR_INVALID_PARAMETER
// unless changed).
struct create_process_seam {
  static inline DWORD error = ERROR_INVALID_PARAMETER;
  decltype(&CreateProcessW) original = __imp_CreateProcessW;

  create_process_seam() {
    error = ERROR_INVALID_PARAMETER;
    swap(refuse);
  }
  ~create_process_seam() { swap(original); }
  create_process_seam(const create_process_seam &) = delete;
  create_process_seam &operator=(const create_process_seam &) = delete;

private:
  static BOOL WINAPI refuse(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                            LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
    SetLastError(error);
    return FALSE;
  }
  static void swap(decltype(&CreateProcessW) target) { swap_import(&__imp_CreateProcessW, target); }
};

// The import slot through which kovi's code calls QueryServiceConfig2W.
extern "C" decltype(&QueryServiceConfig2W) __imp_QueryServiceConfig2W;

// For the life of the object every query of a service's description fails with access denied, as
// it does for a user the service's security lets read its configuration but not that; the other
// levels are answered as usual. `description_queries` counts the refused queries.
struct description_denied_seam {
  static inline int description_queries = 0;

  description_denied_seam() {
    description_queries = 0;
    original = __imp_QueryServiceConfig2W;
    swap_import(&__imp_QueryServiceConfig2W, refuse);
  }
  ~description_denied_seam() { swap_import(&__imp_QueryServiceConfig2W, original); }
  description_denied_seam(const description_denied_seam &) = delete;
  description_denied_seam &operator=(const description_denied_seam &) = delete;

private:
  static inline decltype(&QueryServiceConfig2W) original = nullptr;
  static BOOL WINAPI refuse(SC_HANDLE service, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
    if (level != SERVICE_CONFIG_DESCRIPTION) return original(service, level, buffer, size, needed);
    ++description_queries;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
};

// The import slot through which kovi's code calls ChangeServiceConfigW.
extern "C" decltype(&ChangeServiceConfigW) __imp_ChangeServiceConfigW;

// For the life of the object every ChangeServiceConfigW is recorded (the account and password it
// was given, "<null>" for none) and passed on to the service manager.
struct change_config_seam {
  struct call {
    std::wstring account, password;
  };
  static inline std::vector<call> calls;

  change_config_seam() {
    calls.clear();
    original = __imp_ChangeServiceConfigW;
    swap_import(&__imp_ChangeServiceConfigW, record);
  }
  ~change_config_seam() {
    swap_import(&__imp_ChangeServiceConfigW, original);
    for (call &c : calls) SecureZeroMemory(c.password.data(), c.password.size() * sizeof(wchar_t));
    calls.clear();
  }
  change_config_seam(const change_config_seam &) = delete;
  change_config_seam &operator=(const change_config_seam &) = delete;

private:
  static inline decltype(&ChangeServiceConfigW) original = nullptr;
  static BOOL WINAPI record(SC_HANDLE service, DWORD type, DWORD start, DWORD error_control, LPCWSTR binary,
                            LPCWSTR group, LPDWORD tag, LPCWSTR dependencies, LPCWSTR account, LPCWSTR password,
                            LPCWSTR display_name) {
    calls.push_back({account ? account : L"<null>", password ? password : L"<null>"});
    return original(service, type, start, error_control, binary, group, tag, dependencies, account, password,
                    display_name);
  }
};

// The import slot through which kovi's code calls GetLocalTime.
extern "C" decltype(&GetLocalTime) __imp_GetLocalTime;

// For the life of the object the local wall clock reads what `set` last gave it, for every thread.
struct local_time_seam {
  local_time_seam() {
    original = __imp_GetLocalTime;
    swap_import(&__imp_GetLocalTime, read);
  }
  ~local_time_seam() { swap_import(&__imp_GetLocalTime, original); }
  local_time_seam(const local_time_seam &) = delete;
  local_time_seam &operator=(const local_time_seam &) = delete;
  void set(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME time = {};
    time.wYear = year;
    time.wMonth = month;
    time.wDay = day;
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    FILETIME file = {};
    SystemTimeToFileTime(&time, &file);
    InterlockedExchange64(
        &now, static_cast<LONG64>((static_cast<ULONGLONG>(file.dwHighDateTime) << 32) | file.dwLowDateTime));
  }

private:
  static inline decltype(&GetLocalTime) original = nullptr;
  static inline volatile LONG64 now = 0;
  static void WINAPI read(LPSYSTEMTIME time) {
    ULONGLONG value = static_cast<ULONGLONG>(InterlockedCompareExchange64(&now, 0, 0));
    FILETIME file = {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    FileTimeToSystemTime(&file, time);
  }
};
