#include "settings.h"
#include "catalogue.h"

// Until the editor dialog is part of the program, asking for it fails plainly, as a dialog that
// cannot be created does.
int open_editor(kovi_service_t *service) {
  cleanup_kovi_service(service);
  write_message(stderr, MSG_CREATE_DIALOG_FAILED, error_text(ERROR_CALL_NOT_IMPLEMENTED));
  return EXIT_CODE_FAILURE;
}
