#include "base.h"

bool running_as_administrator = false;
DWORD error_text_slot = TLS_OUT_OF_INDEXES;
optional_imports_t optional_imports = {};

void unload_optional_imports() {
  if (optional_imports.kernel32) FreeLibrary(optional_imports.kernel32);
  if (optional_imports.advapi32) FreeLibrary(optional_imports.advapi32);
  optional_imports = {};
}
