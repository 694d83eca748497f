// The steps the MSI runs with the kovi.exe it installed, so that an upgrade neither breaks the
// services that run from kovi.exe nor needs a restart of Windows, and a removal never leaves a
// service pointing at a deleted program. docs/deploying.md describes them for administrators.
//
// Windows refuses to overwrite or delete the image of a running process, but lets it be renamed
// within its folder; the process keeps running from the renamed file. So the earlier kovi.exe
// moves aside while the services run it, the new one takes its name, and each service that ran
// the old image is restarted on the new one.
#include "entry.h"
#include "catalogue.h"
#include "scm.h"
#include "version.h"

#include <cwchar>
#include <string>
#include <vector>

namespace {

std::wstring own_path() {
  std::vector<wchar_t> buffer(32768);
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (!length || length >= buffer.size()) return {};
  return std::wstring(buffer.data(), length);
}

std::wstring folder_of(const std::wstring &path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The program of a binary path: the quoted text, else the text up to the end of ".exe".
std::wstring program_of(const wchar_t *binary_path) {
  std::wstring text = binary_path ? binary_path : L"";
  if (!text.empty() && text[0] == L'"') {
    size_t close = text.find(L'"', 1);
    return text.substr(1, close == std::wstring::npos ? std::wstring::npos : close - 1);
  }
  for (size_t at = 0; (at = text.find(L'.', at)) != std::wstring::npos; ++at) {
    if (_wcsnicmp(text.c_str() + at, L".exe", 4) == 0 && (at + 4 == text.size() || text[at + 4] == L' '))
      return text.substr(0, at + 4);
  }
  return text;
}

struct held_service {
  std::wstring name;
  DWORD state;
};

// The services whose binary is the program at `path`. False when they could not be enumerated
// (reported by read_service_list).
bool services_running_from(const std::wstring &path, std::vector<held_service> *held) {
  service_list list;
  if (read_service_list(&list) != EXIT_CODE_SUCCESS) return false;
  owned_service manager(open_service_manager(SC_MANAGER_CONNECT));
  if (!manager) return false;
  for (size_t i = 0; i < list.count; ++i) {
    owned_service service(OpenServiceW(manager.get(), list.rows[i].name, SERVICE_QUERY_CONFIG));
    if (!service) continue;
    DWORD error = ERROR_SUCCESS;
    heap_ptr<QUERY_SERVICE_CONFIGW> config(read_service_config(service.get(), &error));
    if (!config) continue;
    if (_wcsicmp(program_of(config.get()->lpBinaryPathName).c_str(), path.c_str()) == 0)
      held->push_back({list.rows[i].name, list.rows[i].state});
  }
  return true;
}

// The images of earlier versions set aside in `folder` that nothing runs any more are deleted; one
// still in use stays (logged) until the next upgrade or the removal.
void delete_images_set_aside(const std::wstring &folder) {
  WIN32_FIND_DATAW found = {};
  owned_find search(FindFirstFileW((folder + L"kovi-*.old").c_str(), &found));
  if (!search) return;
  do {
    const std::wstring aside = folder + found.cFileName;
    if (DeleteFileW(aside.c_str())) continue;
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_MSI_IMAGE_KEPT, aside.c_str(), error_text(error), nullptr);
  } while (FindNextFileW(search.get(), &found));
}

// `kovi msi check-removal`: refused (EXIT_CODE_FAILURE, each service named on standard error and
// in the event log) while a service runs from this kovi.exe, which the removal would delete;
// otherwise the images set aside by upgrades go first, so that the removal leaves no folder.
int check_removal() {
  const std::wstring path = own_path();
  std::vector<held_service> held;
  if (path.empty() || !services_running_from(path, &held)) return EXIT_CODE_FAILURE;
  for (const held_service &service : held) {
    write_message(stderr, MSG_MSI_REMOVAL_REFUSED, service.name.c_str(), path.c_str(), service.name.c_str());
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_MSI_REMOVAL_REFUSED, service.name.c_str(), path.c_str(), nullptr);
  }
  if (!held.empty()) return EXIT_CODE_FAILURE;
  delete_images_set_aside(folder_of(path));
  return EXIT_CODE_SUCCESS;
}

// `kovi msi set-aside`: this kovi.exe renamed to kovi-VERSION-PID.old in its folder, which the
// services running it allow. Results: EXIT_CODE_SUCCESS, EXIT_CODE_FAILURE (logged).
int set_aside() {
  const std::wstring path = own_path();
  if (path.empty()) return EXIT_CODE_FAILURE;
  const std::wstring aside =
      folder_of(path) + L"kovi-" + KOVI_VERSION_TEXT + L"-" + std::to_wstring(GetCurrentProcessId()) + L".old";
  if (!MoveFileExW(path.c_str(), aside.c_str(), 0)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_MSI_SET_ASIDE_FAILED, path.c_str(), aside.c_str(), error_text(error),
                    nullptr);
    return EXIT_CODE_FAILURE;
  }
  event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_MSI_SET_ASIDE, path.c_str(), aside.c_str(), nullptr);
  return EXIT_CODE_SUCCESS;
}

// `kovi msi restart`: every service that runs from this kovi.exe and is not stopped is restarted
// on it, one at a time, the way `kovi restart` does (a graceful stop, then a start); then the
// images set aside that nothing runs any more are deleted. Results: EXIT_CODE_SUCCESS, or
// EXIT_CODE_FAILURE when a service did not restart (each one logged).
int restart_services() {
  const std::wstring path = own_path();
  std::vector<held_service> held;
  if (path.empty() || !services_running_from(path, &held)) return EXIT_CODE_FAILURE;
  int result = EXIT_CODE_SUCCESS;
  for (held_service &service : held) {
    if (service.state == SERVICE_STOPPED) continue;
    wchar_t *name = service.name.data();
    int stopped = control_command(SERVICE_CONTROL_STOP, 1, &name);
    int started = stopped == EXIT_CODE_SUCCESS ? control_command(0, 1, &name) : stopped;
    if (started == EXIT_CODE_SUCCESS) {
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_MSI_RESTARTED, name, KOVI_VERSION_TEXT, nullptr);
    } else {
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_MSI_RESTART_FAILED, name, nullptr);
      result = EXIT_CODE_FAILURE;
    }
  }
  delete_images_set_aside(folder_of(path));
  return result;
}

}  // namespace

int msi_step_command(const wchar_t *step) {
  if (names_equal(step, L"check-removal")) return check_removal();
  if (names_equal(step, L"set-aside")) return set_aside();
  if (names_equal(step, L"restart")) return restart_services();
  return show_usage(EXIT_CODE_FAILURE);
}
