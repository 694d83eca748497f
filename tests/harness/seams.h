// Seams for the answers a test system cannot give: process creation that refuses, as Windows
// refuses a malformed environment block (Wine refuses none); a service description that can't be
// read.
#pragma once

#include <windows.h>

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
  static void swap(decltype(&CreateProcessW) target) {
    DWORD protection = 0;
    VirtualProtect(&__imp_CreateProcessW, sizeof(void *), PAGE_READWRITE, &protection);
    __imp_CreateProcessW = target;
    VirtualProtect(&__imp_CreateProcessW, sizeof(void *), protection, &protection);
  }
};

// The import slot through which kovi's code calls QueryServiceConfig2W.
extern "C" decltype(&QueryServiceConfig2W) __imp_QueryServiceConfig2W;

// For the life of the object every query of a service's description fails with access denied, as
// it does for a user the service's security lets read its configuration but not that; the other
// levels are answered as usual. `description_queries` counts the refused queries.
struct description_denied_seam {
  static inline int description_queries = 0;
  decltype(&QueryServiceConfig2W) original = __imp_QueryServiceConfig2W;

  description_denied_seam() {
    description_queries = 0;
    previous = original;
    swap(refuse);
  }
  ~description_denied_seam() { swap(original); }
  description_denied_seam(const description_denied_seam &) = delete;
  description_denied_seam &operator=(const description_denied_seam &) = delete;

private:
  static inline decltype(&QueryServiceConfig2W) previous = nullptr;
  static BOOL WINAPI refuse(SC_HANDLE service, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed) {
    if (level != SERVICE_CONFIG_DESCRIPTION) return previous(service, level, buffer, size, needed);
    ++description_queries;
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  static void swap(decltype(&QueryServiceConfig2W) target) {
    DWORD protection = 0;
    VirtualProtect(&__imp_QueryServiceConfig2W, sizeof(void *), PAGE_READWRITE, &protection);
    __imp_QueryServiceConfig2W = target;
    VirtualProtect(&__imp_QueryServiceConfig2W, sizeof(void *), protection, &protection);
  }
};
