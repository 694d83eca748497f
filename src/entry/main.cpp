#include "entry.h"

#include <exception>

int wmain(int argc, wchar_t **argv) {
  detach_own_console();
  // Before anything is written: an elevated copy's output goes to the caller's files.
  take_elevated_copy_option(&argc, &argv);
  set_wide_output();
  check_administrator();
  // The failure itself is in the event log; there is nothing useful to print here.
  if (load_optional_imports() != imports_load::loaded) return EXIT_CODE_IMPORTS_FAILED;
  error_text_slot = TlsAlloc();

  int exit_code = 0;
  // The standard library and the JSON parser throw where a Windows call would return an error:
  // whatever escapes a verb is reported as its failure, never left to end the process unnamed.
  try {
    if (dispatch_verb(argc, argv, &exit_code)) return checked_exit_code(exit_code);
  } catch (const std::exception &failure) {
    report_unexpected_failure(failure.what());
    return checked_exit_code(EXIT_CODE_FAILURE);
  }
  return run_service_path();
}
