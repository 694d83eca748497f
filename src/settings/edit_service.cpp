#include "catalogue.h"
#include "settings.h"

// The settings command and the editor are not part of this build: the verb says so and fails.
int edit_service(int argc, wchar_t **argv) {
  print_formatted(stderr, L"%s: %s", argc > 0 ? argv[0] : L"edit", error_text(ERROR_CALL_NOT_IMPLEMENTED));
  return EXIT_CODE_FAILURE;
}
