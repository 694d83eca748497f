// Seams for the answers a test system cannot give: process creation that refuses, as Windows
// refuses a malformed environment block (Wine refuses none).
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
