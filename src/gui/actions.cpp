#include "catalogue.h"
#include "gui.h"
#include "scm.h"

#include <string>

namespace {

constexpr UINT ERROR_BOX = MB_ICONEXCLAMATION;
// Success boxes show the program's own icon.
constexpr UINT SUCCESS_BOX = 0;
// A question whose safe answer is the default.
constexpr UINT DOUBT_BOX = MB_YESNO | MB_DEFBUTTON2 | MB_ICONWARNING;

// What the service-manager functions say on the console while an action runs, for its box.
struct console_words {
  message_collector collector;
  console_words() { collect_messages(&collector); }
  ~console_words() { collect_messages(nullptr); }
  console_words(const console_words &) = delete;
  console_words &operator=(const console_words &) = delete;

  // Every text of one stream, in order, but the one the box says itself; the box ends the last line.
  std::wstring texts(bool errors, DWORD except = 0) const {
    std::wstring joined;
    for (const collected_message &m : collector.messages)
      if (m.error == errors && m.message_id != except) joined += m.text;
    while (!joined.empty() && (joined.back() == L'\r' || joined.back() == L'\n')) joined.pop_back();
    return joined;
  }
};

// The success box, with what else the action did (the log-on right it granted).
void show_success(HWND window, const console_words &words, DWORD plain, DWORD with_note, const wchar_t *name) {
  std::wstring note = words.texts(false, plain);
  if (note.empty())
    show_message_box(window, SUCCESS_BOX, plain, name);
  else
    show_message_box(window, SUCCESS_BOX, with_note, name, note.c_str());
}

// Expanded as the service's start expands it, in the user's environment.
std::wstring expanded(const wchar_t *path) {
  DWORD needed = ExpandEnvironmentStringsW(path, nullptr, 0);
  if (!needed) return path;
  std::wstring text(needed, L'\0');
  DWORD got = ExpandEnvironmentStringsW(path, text.data(), needed);
  if (!got || got > needed) return path;
  text.resize(got - 1);
  return text;
}

// A full path that names nothing, or not what it should. A bare name (which the start looks for on
// the search path) and a path that cannot be checked (a share that does not answer) count as there.
bool surely_missing(const wchar_t *path, bool folder) {
  std::wstring full = expanded(path);
  bool absolute = (full.size() > 2 && full[1] == L':' && (full[2] == L'\\' || full[2] == L'/')) ||
      (full.size() > 1 && full[0] == L'\\' && full[1] == L'\\');
  if (!absolute) return false;
  DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME;
  }
  return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder;
}

// A program or startup folder that does not exist would be stored without a word and fail only
// at the start: the user is asked first. False when the user said No (the field is then shown).
bool paths_confirmed(HWND window, const kovi_service_t *service) {
  if (service->unmanaged) return true;
  if (surely_missing(service->application, false) &&
      show_message_box(window, DOUBT_BOX, MSG_GUI_APPLICATION_MISSING, service->application) != IDYES) {
    show_field(window, TAB_APPLICATION, IDC_PATH);
    return false;
  }
  if (surely_missing(service->app_directory, true) &&
      show_message_box(window, DOUBT_BOX, MSG_GUI_DIRECTORY_MISSING, service->app_directory) != IDYES) {
    show_field(window, TAB_APPLICATION, IDC_DIR);
    return false;
  }
  return true;
}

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
    show_field(window, -1, IDC_NAME);
    return action_result::failed;
  }
  if (!paths_confirmed(window, service)) return action_result::failed;
  console_words words;
  switch (install_service(service)) {
    case install_result::installed:
      show_success(window, words, MSG_INSTALL_SUCCEEDED, MSG_GUI_INSTALL_SUCCEEDED_NOTE, service->name);
      return action_result::done;
    case install_result::no_record:
      show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"install()");
      break;
    case install_result::no_manager: show_message_box(window, ERROR_BOX, MSG_OPEN_MANAGER_FAILED); break;
    case install_result::create_failed:
      show_message_box(window, ERROR_BOX, MSG_GUI_CREATE_FAILED, words.texts(true).c_str());
      break;
    case install_result::not_configured:
      show_message_box(window, ERROR_BOX, MSG_GUI_INSTALL_PARAMETERS_FAILED, words.texts(true).c_str());
      break;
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
  if (!paths_confirmed(window, service)) return action_result::failed;
  console_words words;
  // The service is opened again by the key name it was loaded with, with the rights of loading it
  // for changes; a service gone meanwhile fails the change, which says so.
  owned_service manager(loaded ? open_service_manager(SC_MANAGER_CONNECT) : nullptr);
  owned_service handle(manager ? OpenServiceW(manager.get(), loaded->name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG)
                               : nullptr);
  configure_result result = configure_service(handle.get(), service, true);
  switch (result) {
    case configure_result::configured:
      show_success(window, words, MSG_EDIT_SUCCEEDED, MSG_GUI_EDIT_SUCCEEDED_NOTE, service->name);
      return action_result::done;
    case configure_result::no_record:
      show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"edit()");
      break;
    case configure_result::not_applied:
    case configure_result::parameters_not_saved:
      show_message_box(window, ERROR_BOX, MSG_GUI_EDIT_PARAMETERS_FAILED, words.texts(true).c_str());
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
  console_words words;
  switch (remove_service(service)) {
    case remove_result::removed:
      show_message_box(window, SUCCESS_BOX, MSG_REMOVE_SUCCEEDED, service->name);
      return action_result::done;
    case remove_result::no_record:
      show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"service", L"remove()");
      break;
    case remove_result::no_manager: show_message_box(window, ERROR_BOX, MSG_OPEN_MANAGER_FAILED); break;
    case remove_result::not_opened:
      show_message_box(window, ERROR_BOX, MSG_GUI_OPEN_FAILED, words.texts(true).c_str());
      break;
    case remove_result::delete_failed:
      show_message_box(window, ERROR_BOX, MSG_GUI_DELETE_FAILED, words.texts(true).c_str());
      break;
  }
  return action_result::failed;
}
