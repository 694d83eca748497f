#include "catalogue.h"
#include "gui.h"
#include "scm.h"

namespace {

constexpr UINT ERROR_BOX = MB_ICONEXCLAMATION;
// Success boxes show the program's own icon.
constexpr UINT SUCCESS_BOX = 0;

}  // namespace

action_result install(HWND window) {
  owned_record record(alloc_kovi_service());
  kovi_service_t *service = record.get();
  if (!service) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"install()");
    return action_result::failed;
  }
  if (dialog_to_service(window, service, nullptr) != dialog_read_result::read) return action_result::failed;
  // The command line's rule: a tab or a line break in the name would break every line that lists
  // or dumps the service. Only installing refuses it; the editor opens whatever name exists.
  if (service_name_has_control(service->name)) {
    show_message_box(window, ERROR_BOX, MSG_SERVICE_NAME_CONTROL);
    return action_result::failed;
  }
  switch (install_service(service)) {
    case install_result::installed:
      show_message_box(window, SUCCESS_BOX, MSG_INSTALL_SUCCEEDED, service->name);
      return action_result::done;
    case install_result::no_record:
      show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"install()");
      break;
    case install_result::no_manager: show_message_box(window, ERROR_BOX, MSG_OPEN_MANAGER_FAILED); break;
    case install_result::create_failed: show_message_box(window, ERROR_BOX, MSG_GUI_CREATE_FAILED); break;
    case install_result::not_configured: show_message_box(window, ERROR_BOX, MSG_GUI_INSTALL_PARAMETERS_FAILED); break;
  }
  return action_result::failed;
}

action_result edit(HWND window, kovi_service_t *loaded) {
  owned_record record(alloc_kovi_service());
  kovi_service_t *service = record.get();
  if (!service) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"edit()");
    return action_result::failed;
  }
  if (dialog_to_service(window, service, loaded) != dialog_read_result::read) return action_result::failed;
  // The service is opened again by the key name it was loaded with, with the rights of loading it
  // for changes; a service gone meanwhile fails the change, which says so.
  owned_service manager(loaded ? open_service_manager(SC_MANAGER_CONNECT) : nullptr);
  owned_service handle(manager ? OpenServiceW(manager.get(), loaded->name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG)
                               : nullptr);
  configure_result result = configure_service(handle.get(), service, true);
  switch (result) {
    case configure_result::configured:
      show_message_box(window, SUCCESS_BOX, MSG_EDIT_SUCCEEDED, service->name);
      return action_result::done;
    case configure_result::no_record:
      show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"edit()");
      break;
    case configure_result::not_applied:
    case configure_result::parameters_not_saved:
      show_message_box(window, ERROR_BOX, MSG_GUI_EDIT_PARAMETERS_FAILED);
      break;
  }
  return action_result::failed;
}

action_result remove(HWND window) {
  owned_record record(alloc_kovi_service());
  kovi_service_t *service = record.get();
  if (!service) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"remove()");
    return action_result::failed;
  }
  if (!read_service_name(window, service->name)) return action_result::failed;
  // Declining closes the window as well: nothing is left to do in it.
  if (show_message_box(window, MB_YESNO, MSG_CONFIRM_REMOVE, service->name) != IDYES) return action_result::done;
  switch (remove_service(service)) {
    case remove_result::removed:
      show_message_box(window, SUCCESS_BOX, MSG_REMOVE_SUCCEEDED, service->name);
      return action_result::done;
    case remove_result::no_record:
      show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"remove()");
      break;
    case remove_result::no_manager: show_message_box(window, ERROR_BOX, MSG_OPEN_MANAGER_FAILED); break;
    case remove_result::not_opened: show_message_box(window, ERROR_BOX, MSG_GUI_OPEN_FAILED); break;
    case remove_result::delete_failed: show_message_box(window, ERROR_BOX, MSG_GUI_DELETE_FAILED); break;
  }
  return action_result::failed;
}
