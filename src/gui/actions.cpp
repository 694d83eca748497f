#include "catalogue.h"
#include "gui.h"
#include "scm.h"

namespace {

constexpr UINT ERROR_BOX = MB_ICONEXCLAMATION;
// Success boxes show the program's own icon.
constexpr UINT SUCCESS_BOX = 0;

}  // namespace

int install(HWND window) {
  owned_record record(alloc_kovi_service());
  kovi_service_t *service = record.get();
  if (!service) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"install()");
    return 1;
  }
  if (int rejected = dialog_to_service(window, service, nullptr)) return rejected;
  int result = install_service(service);
  switch (result) {
    case 0: show_message_box(window, SUCCESS_BOX, MSG_INSTALL_SUCCEEDED, service->name); break;
    case 1: show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"install()"); break;
    case 2: show_message_box(window, ERROR_BOX, MSG_OPEN_MANAGER_FAILED); break;
    case 5: show_message_box(window, ERROR_BOX, MSG_GUI_CREATE_FAILED); break;
    default: show_message_box(window, ERROR_BOX, MSG_GUI_INSTALL_PARAMETERS_FAILED); break;
  }
  return result;
}

int edit(HWND window, kovi_service_t *loaded) {
  owned_record record(alloc_kovi_service());
  kovi_service_t *service = record.get();
  if (!service) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"edit()");
    return 1;
  }
  int result = dialog_to_service(window, service, loaded);
  if (!result) {
    // The loaded record keeps its handle until the window closes; the change only borrows it.
    service->service_handle = loaded ? loaded->service_handle : nullptr;
    result = configure_service(service, true);
    service->service_handle = nullptr;
    switch (result) {
      case 0: show_message_box(window, SUCCESS_BOX, MSG_EDIT_SUCCEEDED, service->name); break;
      case 1: show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"edit()"); break;
      default:
        show_message_box(window, ERROR_BOX, MSG_GUI_EDIT_PARAMETERS_FAILED);
        result = 6;
        break;
    }
  }
  return result;
}

int remove(HWND window) {
  owned_record record(alloc_kovi_service());
  kovi_service_t *service = record.get();
  if (!service) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"remove()");
    return 1;
  }
  if (!read_service_name(window, service->name)) return 2;
  if (show_message_box(window, MB_YESNO, MSG_CONFIRM_REMOVE, service->name) != IDYES) return 0;
  int result = remove_service(service);
  switch (result) {
    case 0: show_message_box(window, SUCCESS_BOX, MSG_REMOVE_SUCCEEDED, service->name); break;
    case 1: show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"remove()"); break;
    case 2: show_message_box(window, ERROR_BOX, MSG_OPEN_MANAGER_FAILED); break;
    case 3: show_message_box(window, ERROR_BOX, MSG_GUI_OPEN_FAILED); break;
    default: show_message_box(window, ERROR_BOX, MSG_GUI_DELETE_FAILED); break;
  }
  return result;
}
