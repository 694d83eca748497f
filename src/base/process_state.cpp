#include "base.h"

bool running_as_administrator = false;
DWORD error_text_slot = TLS_OUT_OF_INDEXES;
optional_imports_t optional_imports = {};

void unload_optional_imports() {
  if (optional_imports.kernel32) FreeLibrary(optional_imports.kernel32);
  if (optional_imports.advapi32) FreeLibrary(optional_imports.advapi32);
  optional_imports = {};
}

FARPROC system_function(const wchar_t *library, const char *name) {
  HMODULE module = GetModuleHandleW(library);
  // From the system folder only; a name still goes through the manifest's redirection (version 6
  // of the common controls). Systems without the search flag refuse it as an invalid parameter.
  if (!module) module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module && GetLastError() == ERROR_INVALID_PARAMETER) module = LoadLibraryW(library);
  return module ? GetProcAddress(module, name) : nullptr;
}
