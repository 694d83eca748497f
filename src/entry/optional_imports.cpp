#include "entry.h"
#include "catalogue.h"

#include <cstring>

HMODULE load_library_logged(const wchar_t *file_name, DWORD *error) {
  HMODULE module = LoadLibraryW(file_name);
  if (module) return module;
  *error = GetLastError();
  // The error code is saved before logging, because later calls may replace the thread's last
  // error.
  event_log_write(EVENTLOG_WARNING_TYPE, EVT_LOAD_LIBRARY_FAILED, file_name, error_text(*error), nullptr);
  return nullptr;
}

// A function missing on an old system (127) is expected and stays silent.
FARPROC find_function_logged(HMODULE module, const char *function_name, DWORD *error) {
  FARPROC address = GetProcAddress(module, function_name);
  if (address) return address;
  *error = GetLastError();
  if (*error != ERROR_PROC_NOT_FOUND) {
    wchar_t wide_name[128] = {};
    // The buffer starts zeroed and its last character is withheld from the conversion, so the name
    // stays terminated even when it does not fit.
    MultiByteToWideChar(CP_ACP, 0, function_name, -1, wide_name, static_cast<int>(std::size(wide_name)) - 1);
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_GET_PROC_ADDRESS_FAILED, wide_name, error_text(*error), nullptr);
  }
  return nullptr;
}

// Resolves one optional function: false when it failed for another reason than being absent.
template <typename fn>
static bool resolve(HMODULE module, const char *name, fn *slot) {
  DWORD error = 0;
  FARPROC address = find_function_logged(module, name, &error);
  if (!address) return error == ERROR_PROC_NOT_FOUND;
  *slot = reinterpret_cast<fn>(reinterpret_cast<void *>(address));
  return true;
}

imports_load load_optional_imports() {
  optional_imports = {};
  DWORD error = 0;
  optional_imports.kernel32 = load_library_logged(L"kernel32.dll", &error);
  if (optional_imports.kernel32) {
    if (!resolve(optional_imports.kernel32, "AttachConsole", &optional_imports.AttachConsole))
      return imports_load::failed;
    if (!resolve(optional_imports.kernel32, "SleepConditionVariableCS", &optional_imports.SleepConditionVariableCS))
      return imports_load::failed;
    if (!resolve(optional_imports.kernel32, "WakeConditionVariable", &optional_imports.WakeConditionVariable))
      return imports_load::failed;
  } else if (error != ERROR_MOD_NOT_FOUND) {
    return imports_load::failed;
  }
  error = 0;
  optional_imports.advapi32 = load_library_logged(L"advapi32.dll", &error);
  if (!optional_imports.advapi32) return error == ERROR_MOD_NOT_FOUND ? imports_load::loaded : imports_load::failed;
  if (!resolve(optional_imports.advapi32, "IsWellKnownSid", &optional_imports.IsWellKnownSid))
    return imports_load::failed;
  return imports_load::loaded;
}
