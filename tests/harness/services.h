// Throwaway services for the tests: created with the service manager's own API to run kovi.exe,
// configured by writing their Parameters key directly, and deleted when the test ends; services
// that the code under test creates, deleted at the end whatever happens; and the service
// manager's view of a service.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "harness/harness.h"
#include "harness/registry.h"
#include "owned.h"

struct test_service {
  std::wstring name;
  bool created = false;
  DWORD create_error = 0;

  // Creates an own-process, demand-start service named prefix + pid + counter whose binary is
  // the quoted path of kovi.exe beside the test executable.
  explicit test_service(const wchar_t *prefix = L"kovitest");
  // Stops the service (ending its process if it will not stop) and deletes it with its key.
  ~test_service();
  test_service(const test_service &) = delete;
  test_service &operator=(const test_service &) = delete;

  // Values under HKLM\SYSTEM\CurrentControlSet\Services\<name>\Parameters (or a subkey of it).
  bool set_string(const wchar_t *value, const std::wstring &text, DWORD type = REG_SZ, const wchar_t *subkey = nullptr);
  bool set_number(const wchar_t *value, DWORD number, const wchar_t *subkey = nullptr);
  bool set_multi_string(const wchar_t *value, const std::vector<std::wstring> &strings);
  bool set_binary(const wchar_t *value, DWORD type, const void *data, DWORD bytes, const wchar_t *subkey = nullptr);
  bool delete_value(const wchar_t *value, const wchar_t *subkey = nullptr);
  // The exit action for one code ("3") or, with an empty code, the default action.
  bool set_exit_action(const std::wstring &code, const wchar_t *action);
  // Application, AppParameters and AppDirectory in one go, as an install would write them.
  bool set_application(const std::wstring &application, const std::wstring &parameters, const std::wstring &directory);

  // Starts the service with optional start arguments, trying again while Wine's service manager
  // is busy starting another service (1055); false with the error on failure.
  bool start(const std::vector<std::wstring> &arguments = {}, DWORD *error = nullptr);
  bool control(DWORD code, SERVICE_STATUS *status = nullptr, DWORD *error = nullptr);
  SERVICE_STATUS_PROCESS status() const;
  // Polls the state every few milliseconds until it is `state` or the deadline passes.
  bool wait_for_state(DWORD state, DWORD timeout_ms) const;
  DWORD process_id() const;
  // Stops the service, waiting for STOPPED; ends its process if the stop does not complete.
  void stop_or_kill(DWORD timeout_ms = 20000);

  std::wstring parameters_key() const;
};

// The service manager's configuration of a service, copied out.
struct stored_config {
  bool found = false;
  DWORD open_error = 0;
  DWORD service_type = 0, start_type = 0;
  std::wstring binary_path, display_name, account;
};

inline stored_config read_config(const std::wstring &name) {
  stored_config config;
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service service(manager ? OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG) : nullptr);
  if (!service) config.open_error = GetLastError();
  if (service) {
    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed + sizeof(QUERY_SERVICE_CONFIGW));
    auto *q = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buffer.data());
    if (QueryServiceConfigW(service.get(), q, static_cast<DWORD>(buffer.size()), &needed)) {
      config.found = true;
      config.service_type = q->dwServiceType;
      config.start_type = q->dwStartType;
      config.binary_path = q->lpBinaryPathName ? q->lpBinaryPathName : L"";
      config.display_name = q->lpDisplayName ? q->lpDisplayName : L"";
      config.account = q->lpServiceStartName ? q->lpServiceStartName : L"";
    }
  }
  return config;
}

// A level of QueryServiceConfig2W whose structure has no strings (the delayed-start flag, the
// failure-actions flag): 0 with the structure filled in, or the error.
template <typename T>
DWORD read_config2(const std::wstring &name, DWORD level, T *info) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service service(manager ? OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG) : nullptr);
  if (!service) return GetLastError();
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service.get(), level, reinterpret_cast<BYTE *>(info), sizeof *info, &needed))
    return GetLastError();
  return 0;
}

// The service's current state, 0 when it can't be queried.
inline DWORD current_state(const std::wstring &name) {
  SERVICE_STATUS status = {};
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service service(manager ? OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS) : nullptr);
  if (service) QueryServiceStatus(service.get(), &status);
  return status.dwCurrentState;
}

// Whether the system's LSA says that an account holds the right to log on as a service.
// LsaEnumerateAccountRights answers an account without any right with
// STATUS_OBJECT_NAME_NOT_FOUND; Wine's LSA gives that answer for every account, rights granted or not.
constexpr LONG LSA_NO_RIGHTS = static_cast<LONG>(0xC0000034L);
struct logon_right {
  bool held = false;
  DWORD lookup_error = 0;  // of LookupAccountNameW
  LONG status = 0;  // of LsaOpenPolicy, or of LsaEnumerateAccountRights once the policy is open
};
logon_right logon_right_of(const std::wstring &account);

// True when the service manager no longer knows the name (a service marked for deletion whose
// last handle is still open counts as still there).
inline bool service_gone(const std::wstring &name) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return false;
  owned_service service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS));
  return !service && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
}

// Deletes the service of this name (if there is one) and its registry key when the test ends,
// also when it fails half-way: for services that the code under test creates.
struct removed_at_end {
  std::wstring name;
  explicit removed_at_end(std::wstring service_name) : name(std::move(service_name)) {}
  removed_at_end(const removed_at_end &) = delete;
  removed_at_end &operator=(const removed_at_end &) = delete;
  ~removed_at_end() {
    owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (manager) {
      owned_service service(OpenServiceW(manager.get(), name.c_str(), SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS));
      if (service) {
        SERVICE_STATUS status = {};
        ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        DeleteService(service.get());
      }
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str());
  }
};

// Creates an own-process, demand-start service directly through the service manager (binary:
// kovi.exe unless given), deleted at the end of the test.
struct plain_service : removed_at_end {
  bool created = false;
  DWORD type;
  plain_service(const std::wstring &service_name, const std::wstring &display_name,
                DWORD service_type = SERVICE_WIN32_OWN_PROCESS, DWORD start_type = SERVICE_DEMAND_START,
                const std::wstring &binary = L"\"" + kovi_exe() + L"\"")
      : removed_at_end(service_name), type(service_type) {
    owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) return;
    owned_service service(CreateServiceW(manager.get(), name.c_str(), display_name.c_str(), SERVICE_ALL_ACCESS,
                                         service_type, start_type, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr,
                                         nullptr, nullptr, nullptr, nullptr));
    created = static_cast<bool>(service);
  }
};
