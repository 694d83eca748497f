#include "settings.h"
#include "accounts.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>

namespace {

// The typed password must not outlive the handler, whichever way it ends.
struct wiped_password {
  wchar_t *text;
  ~wiped_password() {
    if (text) SecureZeroMemory(text, wcslen(text) * sizeof(wchar_t));
  }
};

// Results: 0 the local system account (the setting's default), 1 another account, -1 failed
// (reported).
setting_result change_account(const wchar_t *service_name, SC_HANDLE service, const wchar_t *setting_name,
                              const wchar_t *typed, const wchar_t *password) {
  const wchar_t *account = typed;
  // The service accounts, the service's own virtual account and managed service accounts log on
  // without a password; any other account needs one.
  heap_ptr<wchar_t> virtual_name;
  switch (virtual_account_of(typed, service_name)) {
    case virtual_account_use::not_virtual: break;
    case virtual_account_use::other_service:
      write_message(stderr, MSG_VIRTUAL_ACCOUNT_OTHER_SERVICE, typed, service_name, service_name);
      return SETTING_FAILED;
    case virtual_account_use::own:
      virtual_name.reset(virtual_account_name(service_name));
      if (!virtual_name) {
        write_message(stderr, MSG_OUT_OF_MEMORY, L"account", L"native_set_objectname()");
        return SETTING_FAILED;
      }
      account = virtual_name.get();
      password = L"";
      break;
  }
  // A managed account must be known to LSA; the lookup says why it is not.
  bool managed = is_managed_account(typed);
  if (managed) {
    PSID sid = nullptr;
    if (username_sid(typed, &sid, nullptr) != sid_result::found) return SETTING_FAILED;
    heap_free(sid);
    password = L"";
  }
  const wchar_t *well_known = virtual_name || managed ? nullptr : well_known_username(account);
  bool local_system = false;
  if (well_known) {
    account = well_known;
    password = L"";
    local_system = names_equal(well_known, LOCAL_SYSTEM_ACCOUNT);
  } else if (!password) {
    write_message(stderr, MSG_CREDENTIALS_REQUIRED, setting_name);
    return SETTING_FAILED;
  }
  // Only services of the local system account may interact with the desktop.
  DWORD type = SERVICE_NO_CHANGE;
  if (!local_system) {
    heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(service_name, service));
    if (!config) return SETTING_FAILED;
    type = config.get()->dwServiceType & ~static_cast<DWORD>(SERVICE_INTERACTIVE_PROCESS);
  }
  // The service manager grants a virtual account the right itself.
  if (!well_known && !virtual_name && grant_logon_as_service(account) != logon_right_result::granted) {
    write_message(stderr, MSG_LOGON_RIGHT_GRANT_FAILED, account);
    return SETTING_FAILED;
  }
  if (change_service_config(service, type, SERVICE_NO_CHANGE, nullptr, account, password, nullptr) !=
      value_write::written)
    return SETTING_FAILED;
  return local_system ? SETTING_DEFAULT : SETTING_VALUE;
}

}  // namespace

// `set` gives the account as the subparameter and the password as the value; a reset has neither
// and goes back to the local system account.
setting_result native_set_objectname(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                     setting_default_t, value_t *value, const wchar_t *additional) {
  wiped_password wipe_at_end{value->string};
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return SETTING_FAILED;
  const wchar_t *account = additional;
  const wchar_t *password = value->string;
  if (!account) {
    account = value->string ? value->string : LOCAL_SYSTEM_ACCOUNT;
    password = nullptr;
  }
  // An empty name is no account at all; going back to the local system account is a reset.
  if (!*account) {
    write_message(stderr, MSG_NO_ACCOUNT_NAME, setting_name, LOCAL_SYSTEM_ACCOUNT);
    return SETTING_FAILED;
  }
  return change_account(service_name, service, setting_name, account, password);
}

setting_result native_get_objectname(const wchar_t *service_name, void *target, const wchar_t *setting_name,
                                     setting_default_t, value_t *value, const wchar_t *) {
  SC_HANDLE service = static_cast<SC_HANDLE>(target);
  if (!service) return SETTING_FAILED;
  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(service_name, service));
  if (!config) return SETTING_FAILED;
  return value_from_string(setting_name, value, config.get()->lpServiceStartName);
}
