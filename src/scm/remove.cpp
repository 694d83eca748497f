#include "base.h"
#include "owned.h"
#include "catalogue.h"
#include "scm.h"

// The display name, and the key name in the case the service manager stores it. A lookup that
// fails, or that leads to another service, leaves the names as they were.
static void stored_names(SC_HANDLE manager, kovi_service_t *service) {
  wchar_t display[SERVICE_NAME_CAPACITY] = {};
  DWORD display_length = static_cast<DWORD>(std::size(display));
  if (!GetServiceDisplayNameW(manager, service->name, display, &display_length)) return;
  copy_text(service->display_name, SERVICE_NAME_CAPACITY, display);
  stored_case_key_name(manager, service->name, display, service->name, SERVICE_NAME_CAPACITY);
}

remove_result remove_service(kovi_service_t *service) {
  if (!service) return remove_result::no_record;
  owned_service manager(open_service_manager_reported(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return remove_result::no_manager;
  owned_service handle(open_service(manager.get(), service->name, DELETE, service->name, SERVICE_NAME_CAPACITY));
  if (!handle) return remove_result::not_opened;
  stored_names(manager.get(), service);
  // The service goes once the last handle to it is closed.
  if (!DeleteService(handle.get())) {
    DWORD error = GetLastError();
    write_message(stderr, MSG_DELETE_SERVICE_FAILED, error_text(error));
    return remove_result::delete_failed;
  }
  manager.reset();
  write_message(stdout, MSG_REMOVE_SUCCEEDED, service->name);
  return remove_result::removed;
}

int pre_remove_service(int argc, wchar_t **argv) {
  int result = EXIT_CODE_SUCCESS;
  kovi_service_t *service = command_record(argc, argv, L"pre_remove_service()", &result);
  if (!service) return result;
  // The remover window is the form without "confirm" (entry opens it).
  if (argc >= 2 && names_equal(argv[1], L"confirm")) {
    result = static_cast<int>(remove_service(service));
  } else {
    write_message(stderr, MSG_REMOVE_WITHOUT_CONFIRM);
    result = EXIT_CODE_NOT_CONFIRMED;
  }
  cleanup_kovi_service(service);
  return result;
}
