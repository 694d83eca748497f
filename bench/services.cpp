#include "service_bench.h"

bool create_service(const std::wstring &name, const std::wstring &binary) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return false;
  SC_HANDLE service = CreateServiceW(manager, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return service != nullptr;
}

SERVICE_STATUS_PROCESS query(const std::wstring &name) {
  SERVICE_STATUS_PROCESS status = {};
  service_handle h(name, SERVICE_QUERY_STATUS);
  DWORD needed = 0;
  if (h.service)
    QueryServiceStatusEx(h.service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status), sizeof status, &needed);
  return status;
}

bool wait_for_state(const std::wstring &name, DWORD state, DWORD timeout_ms, double *when) {
  ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    if (query(name).dwCurrentState == state) {
      if (when) *when = seconds_now();
      return true;
    }
    if (GetTickCount64() >= deadline) return false;
    Sleep(1);
  }
}

// Wine's service manager refuses a start (1055) while another service is starting.
bool start_service(const std::wstring &name, double *started) {
  service_handle h(name, SERVICE_START);
  ULONGLONG deadline = GetTickCount64() + 60000;
  while (h.service) {
    *started = seconds_now();
    if (StartServiceW(h.service, 0, nullptr)) return true;
    if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED || GetTickCount64() >= deadline) return false;
    Sleep(10);
  }
  return false;
}

void stop_and_delete(const std::wstring &name) {
  service_handle h(name, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
  if (!h.service) return;
  SERVICE_STATUS status = {};
  if (ControlService(h.service, SERVICE_CONTROL_STOP, &status)) wait_for_state(name, SERVICE_STOPPED, 20000);
  DeleteService(h.service);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"SYSTEM\\CurrentControlSet\\Services\\" + name + L"\\Parameters").c_str());
}

bool set_parameter(const std::wstring &service, const wchar_t *subkey, const wchar_t *value, DWORD type,
                   const void *data, DWORD bytes) {
  std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + service + L"\\Parameters";
  if (subkey) path += std::wstring(L"\\") + subkey;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr))
    return false;
  LONG error = RegSetValueExW(key, value, 0, type, static_cast<const BYTE *>(data), bytes);
  RegCloseKey(key);
  return error == ERROR_SUCCESS;
}

bool set_text(const std::wstring &service, const wchar_t *value, const std::wstring &text, const wchar_t *subkey) {
  return set_parameter(service, subkey, value, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2));
}

bool set_number(const std::wstring &service, const wchar_t *value, DWORD number) {
  return set_parameter(service, nullptr, value, REG_DWORD, &number, sizeof number);
}
