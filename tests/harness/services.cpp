#include "harness/services.h"
#include "harness/harness.h"

namespace {

SC_HANDLE open_manager() { return OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }

struct service_handle {
  SC_HANDLE manager = nullptr, service = nullptr;
  service_handle(const std::wstring &name, DWORD access) {
    manager = open_manager();
    if (manager) service = OpenServiceW(manager, name.c_str(), access);
  }
  ~service_handle() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};

HKEY create_key(const std::wstring &path) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return nullptr;
  return key;
}

}  // namespace

test_service::test_service(const wchar_t *prefix) : name(unique_name(prefix)) {
  SC_HANDLE manager = open_manager();
  if (!manager) {
    create_error = GetLastError();
    return;
  }
  std::wstring binary = L"\"" + kovi_exe() + L"\"";
  SC_HANDLE service = CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  if (service) {
    created = true;
    CloseServiceHandle(service);
  } else {
    create_error = GetLastError();
  }
  CloseServiceHandle(manager);
}

test_service::~test_service() {
  if (!created) return;
  stop_or_kill();
  service_handle h(name, DELETE);
  if (h.service) DeleteService(h.service);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, parameters_key().c_str());
}

std::wstring test_service::parameters_key() const {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + name + L"\\Parameters";
}

bool test_service::set_binary(const wchar_t *value, DWORD type, const void *data, DWORD bytes, const wchar_t *subkey) {
  std::wstring path = parameters_key();
  if (subkey) path += std::wstring(L"\\") + subkey;
  HKEY key = create_key(path);
  if (!key) return false;
  LONG error = RegSetValueExW(key, value, 0, type, static_cast<const BYTE *>(data), bytes);
  RegCloseKey(key);
  return error == ERROR_SUCCESS;
}

bool test_service::set_string(const wchar_t *value, const std::wstring &text, DWORD type, const wchar_t *subkey) {
  return set_binary(value, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), subkey);
}

bool test_service::set_number(const wchar_t *value, DWORD number, const wchar_t *subkey) {
  return set_binary(value, REG_DWORD, &number, sizeof number, subkey);
}

bool test_service::set_multi_string(const wchar_t *value, const std::vector<std::wstring> &strings) {
  std::wstring block;
  for (const std::wstring &s : strings) block += s + L'\0';
  block += L'\0';
  return set_binary(value, REG_MULTI_SZ, block.data(), static_cast<DWORD>(block.size() * sizeof(wchar_t)));
}

bool test_service::delete_value(const wchar_t *value, const wchar_t *subkey) {
  std::wstring path = parameters_key();
  if (subkey) path += std::wstring(L"\\") + subkey;
  HKEY key = create_key(path);
  if (!key) return false;
  LONG error = RegDeleteValueW(key, value);
  RegCloseKey(key);
  return error == ERROR_SUCCESS;
}

bool test_service::set_exit_action(const std::wstring &code, const wchar_t *action) {
  return set_string(code.empty() ? nullptr : code.c_str(), action, REG_SZ, L"AppExit");
}

bool test_service::set_application(const std::wstring &application, const std::wstring &parameters,
                                   const std::wstring &directory) {
  return set_string(L"Application", application, REG_EXPAND_SZ) &&
         set_string(L"AppParameters", parameters, REG_EXPAND_SZ) &&
         set_string(L"AppDirectory", directory, REG_EXPAND_SZ) && set_exit_action(L"", L"Restart");
}

bool test_service::start(const std::vector<std::wstring> &arguments, DWORD *error) {
  service_handle h(name, SERVICE_START);
  std::vector<const wchar_t *> vector;
  for (const std::wstring &a : arguments) vector.push_back(a.c_str());
  DWORD last = 0;
  // Wine's service manager answers 1055 (database locked) while another service is starting;
  // the tests start services in parallel, so the start is tried again for up to a minute.
  bool ok = wait_until(60000, [&] {
    if (h.service && StartServiceW(h.service, static_cast<DWORD>(vector.size()), vector.empty() ? nullptr : vector.data())) {
      last = 0;
      return true;
    }
    last = h.service ? GetLastError() : ERROR_INVALID_HANDLE;
    return last != ERROR_SERVICE_DATABASE_LOCKED;
  }) && last == 0;
  if (error) *error = ok ? 0 : last;
  return ok;
}

bool test_service::control(DWORD code, SERVICE_STATUS *status, DWORD *error) {
  service_handle h(name, SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL);
  SERVICE_STATUS ignored = {};
  BOOL ok = h.service && ControlService(h.service, code, status ? status : &ignored);
  if (error) *error = ok ? 0 : GetLastError();
  return ok;
}

SERVICE_STATUS_PROCESS test_service::status() const {
  SERVICE_STATUS_PROCESS status = {};
  service_handle h(name, SERVICE_QUERY_STATUS);
  DWORD needed = 0;
  if (h.service)
    QueryServiceStatusEx(h.service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status), sizeof status, &needed);
  return status;
}

bool test_service::wait_for_state(DWORD state, DWORD timeout_ms) const {
  return wait_until(timeout_ms, [&] { return status().dwCurrentState == state; });
}

DWORD test_service::process_id() const { return status().dwProcessId; }

void test_service::stop_or_kill(DWORD timeout_ms) {
  SERVICE_STATUS_PROCESS now = status();
  if (now.dwCurrentState == SERVICE_STOPPED || now.dwCurrentState == 0) return;
  // Under Wine a service whose process ended without reporting stays "running"; there is
  // nothing left to stop.
  if (now.dwProcessId) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, now.dwProcessId);
    bool gone = !process || WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    if (process) CloseHandle(process);
    if (gone) return;
  }
  control(SERVICE_CONTROL_STOP);
  if (wait_for_state(SERVICE_STOPPED, timeout_ms)) return;
  // A service process that ended without reporting stopped stays "running" under Wine; end
  // whatever is left so that the service can be deleted.
  DWORD pid = process_id();
  if (!pid) return;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!process) return;
  TerminateProcess(process, 1);
  WaitForSingleObject(process, 5000);
  CloseHandle(process);
}
