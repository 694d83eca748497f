#include "harness/services.h"
#include "harness/harness.h"

#include <ntsecapi.h>

#include <cwchar>
#include <iterator>

namespace {

owned_service open_manager() { return owned_service(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)); }

// Opens the manager and then the service. If either step fails, `service` stays empty, so callers
// test that member before use.
struct service_handle {
  owned_service manager, service;
  service_handle(const std::wstring &name, DWORD access) : manager(open_manager()) {
    if (manager) service.reset(OpenServiceW(manager.get(), name.c_str(), access));
  }
};

std::wstring subkey_path(const std::wstring &parameters, const wchar_t *subkey) {
  return subkey ? parameters + L"\\" + subkey : parameters;
}

}  // namespace

test_service::test_service(const wchar_t *prefix) : name(unique_name(prefix)) {
  owned_service manager = open_manager();
  if (!manager) {
    create_error = GetLastError();
    return;
  }
  // The quotes keep a path with spaces together as one program name.
  std::wstring binary = L"\"" + kovi_exe() + L"\"";
  owned_service service(CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  created = static_cast<bool>(service);
  if (!created) create_error = GetLastError();
}

test_service::~test_service() {
  if (!created) return;
  // Stopping comes first because DeleteService only marks a running service for deletion; it goes
  // once it has stopped and its handles are closed.
  stop_or_kill();
  service_handle h(name, DELETE);
  if (h.service) DeleteService(h.service.get());
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, parameters_key().c_str());
}

std::wstring test_service::parameters_key() const { return service_key_path(name) + L"\\Parameters"; }

bool test_service::set_binary(const wchar_t *value, DWORD type, const void *data, DWORD bytes, const wchar_t *subkey) {
  return write_value(subkey_path(parameters_key(), subkey), value, type, data, bytes);
}

bool test_service::set_string(const wchar_t *value, const std::wstring &text, DWORD type, const wchar_t *subkey) {
  // The size is in bytes and counts the terminating null: "abc" gives (3 + 1) * 2 = 8.
  return set_binary(value, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), subkey);
}

bool test_service::set_number(const wchar_t *value, DWORD number, const wchar_t *subkey) {
  return set_binary(value, REG_DWORD, &number, sizeof number, subkey);
}

bool test_service::set_multi_string(const wchar_t *value, const std::vector<std::wstring> &strings) {
  std::wstring block = multi_string(strings);
  // Nothing is added to the size here, so the block must already hold its terminators.
  return set_binary(value, REG_MULTI_SZ, block.data(), static_cast<DWORD>(block.size() * sizeof(wchar_t)));
}

bool test_service::delete_value(const wchar_t *value, const wchar_t *subkey) {
  return remove_value(subkey_path(parameters_key(), subkey), value);
}

bool test_service::set_exit_action(const std::wstring &code, const wchar_t *action) {
  // A null value name addresses the unnamed default value of the AppExit subkey, while code "3"
  // writes a value named 3.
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
  bool ok = wait_until(60000,
                       [&] {
                         if (h.service &&
                             StartServiceW(h.service.get(), static_cast<DWORD>(vector.size()),
                                           vector.empty() ? nullptr : vector.data())) {
                           last = 0;
                           return true;
                         }
                         last = h.service ? GetLastError() : ERROR_INVALID_HANDLE;
                         return last != ERROR_SERVICE_DATABASE_LOCKED;
                       }) &&
      last == 0;
  if (error) *error = ok ? 0 : last;
  return ok;
}

bool test_service::control(DWORD code, SERVICE_STATUS *status, DWORD *error) {
  service_handle h(name, SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL);
  SERVICE_STATUS ignored = {};
  // ControlService needs somewhere to write the status, even when the caller wants none.
  BOOL ok = h.service && ControlService(h.service.get(), code, status ? status : &ignored);
  if (error) *error = ok ? 0 : GetLastError();
  return ok;
}

SERVICE_STATUS_PROCESS test_service::status() const {
  SERVICE_STATUS_PROCESS status = {};
  service_handle h(name, SERVICE_QUERY_STATUS);
  DWORD needed = 0;
  if (h.service.get())
    QueryServiceStatusEx(h.service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status), sizeof status,
                         &needed);
  return status;
}

bool test_service::wait_for_state(DWORD state, DWORD timeout_ms) const {
  return wait_until(timeout_ms, [&] { return status().dwCurrentState == state; });
}

DWORD test_service::process_id() const { return status().dwProcessId; }

void test_service::stop_or_kill(DWORD timeout_ms) {
  SERVICE_STATUS_PROCESS now = status();
  // State 0 means the status could not be read, so there is nothing to act on.
  if (now.dwCurrentState == SERVICE_STOPPED || now.dwCurrentState == 0) return;
  // Under Wine a service whose process ended without reporting stays "running"; there is
  // nothing left to stop.
  if (now.dwProcessId) {
    owned_handle process(OpenProcess(SYNCHRONIZE, FALSE, now.dwProcessId));
    // A timeout of 0 only samples the process: WAIT_OBJECT_0 means it has already ended.
    if (!process || WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return;
  }
  // The result is ignored because the wait below decides: whether the control was refused or the
  // stop is slow, a service not stopped in time goes on to be ended.
  control(SERVICE_CONTROL_STOP);
  if (wait_for_state(SERVICE_STOPPED, timeout_ms)) return;
  // A service process that ended without reporting stopped stays "running" under Wine; end
  // whatever is left so that the service can be deleted.
  DWORD pid = process_id();
  if (!pid) return;
  owned_handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return;
  TerminateProcess(process.get(), 1);
  // TerminateProcess returns before the process is gone, so this gives it up to 5 s. The wait is
  // what needs the SYNCHRONIZE right.
  WaitForSingleObject(process.get(), 5000);
}

logon_right logon_right_of(const std::wstring &account) {
  logon_right answer;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  wchar_t domain[256];
  DWORD domain_size = static_cast<DWORD>(std::size(domain));
  SID_NAME_USE use;
  if (!LookupAccountNameW(nullptr, account.c_str(), sid, &sid_size, domain, &domain_size, &use)) {
    answer.lookup_error = GetLastError();
    return answer;
  }
  LSA_OBJECT_ATTRIBUTES attributes = {};
  LSA_HANDLE policy = nullptr;
  answer.status = LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, &policy);
  if (answer.status) return answer;
  PLSA_UNICODE_STRING rights = nullptr;
  ULONG count = 0;
  answer.status = LsaEnumerateAccountRights(policy, sid, &rights, &count);
  if (answer.status == 0) {
    const wchar_t right[] = L"SeServiceLogonRight";
    for (ULONG i = 0; i < count; ++i)
      if (rights[i].Length == (std::size(right) - 1) * sizeof(wchar_t) &&
          _wcsnicmp(rights[i].Buffer, right, std::size(right) - 1) == 0)
        answer.held = true;
    LsaFreeMemory(rights);
  }
  LsaClose(policy);
  return answer;
}
