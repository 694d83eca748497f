#include "entry.h"

int wmain(int argc, wchar_t **argv) {
  detach_own_console();
  set_wide_output();
  check_administrator();
  // The failure itself is in the event log; there is nothing useful to print here.
  if (load_optional_imports() != imports_load::loaded) return EXIT_CODE_IMPORTS_FAILED;
  error_text_slot = TlsAlloc();

  int exit_code = 0;
  if (dispatch_verb(argc, argv, &exit_code)) return checked_exit_code(exit_code);
  return run_service_path();
}
