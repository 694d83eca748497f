#include "base.h"
#include "accounts.h"
#include "owned.h"
#include "catalogue.h"
#include "scm.h"

DWORD start_type_of(DWORD startup) {
  switch (startup) {
    case STARTUP_MANUAL: return SERVICE_DEMAND_START;
    case STARTUP_DISABLED: return SERVICE_DISABLED;
    // Delayed start is automatic start with a flag of its own.
    default: return SERVICE_AUTO_START;
  }
}

value_write set_service_description(const wchar_t *name, SC_HANDLE service, const wchar_t *description) {
  wchar_t empty[] = L"";
  SERVICE_DESCRIPTIONW info = {};
  info.lpDescription = description && *description ? const_cast<wchar_t *>(description) : empty;
  if (ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &info)) return value_write::written;
  DWORD error = GetLastError();
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_SET_DESCRIPTION_FAILED, name, error_text(error), nullptr);
  return value_write::failed;
}

// A system without delayed start refuses the level; the service then simply starts automatically.
DWORD write_delayed_start(SC_HANDLE service, bool delayed) {
  SERVICE_DELAYED_AUTO_START_INFO info = {};
  info.fDelayedAutostart = delayed;
  if (ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &info)) return 0;
  DWORD error = GetLastError();
  return error == ERROR_INVALID_LEVEL && !delayed ? 0 : error;
}

namespace {

// Written for every start type, so that switching away from delayed start clears the flag.
void set_delayed_start(SC_HANDLE handle, const kovi_service_t *service) {
  if (DWORD error = write_delayed_start(handle, service->startup == STARTUP_DELAYED))
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_DELAYED_START_FAILED, service->name, error_text(error), nullptr);
}

// The account and password to hand to the service manager (null: leave unchanged). False when
// the account could not be resolved or given the log-on right (reported).
bool choose_account(const kovi_service_t *service, bool editing, heap_ptr<wchar_t> *canonical, const wchar_t **account,
                    const wchar_t **password) {
  *account = nullptr;
  *password = nullptr;
  const wchar_t *username = service->username_length ? service->username : nullptr;
  if (username) {
    wchar_t *name = nullptr;
    if (canonical_username(username, &name) != canonical_result::found) return false;
    canonical->reset(name);
    *account = name;
    // Without a new password the stored one stays.
    if (service->password_length) *password = service->password;
  } else if (editing) {
    *account = LOCAL_SYSTEM_ACCOUNT;
  }
  // The well-known accounts (and no account at all: the local system) take no password and
  // need no log-on right. The service manager knows them only by their English names, while LSA
  // spells them in the system's language ("AUTORITE NT\SERVICE RÉSEAU" on French Windows).
  if (const wchar_t *well_known = well_known_username(username)) {
    if (username) *account = well_known;
    *password = L"";
    return true;
  }
  // Nor does a virtual account, which the service manager gives the right.
  if (virtual_account_service(username)) {
    *password = L"";
    return true;
  }
  // A managed account's password is the domain's.
  if (is_managed_account(username)) *password = L"";
  if (grant_logon_as_service(*account) != logon_right_result::granted) {
    write_message(stderr, MSG_LOGON_RIGHT_GRANT_FAILED, username);
    return false;
  }
  return true;
}

}  // namespace

configure_result configure_service(SC_HANDLE handle, kovi_service_t *service, bool editing) {
  if (!service) return configure_result::no_record;
  service->service_type = SERVICE_WIN32_OWN_PROCESS | (service->service_type & SERVICE_INTERACTIVE_PROCESS);
  DWORD start_type = start_type_of(service->startup);
  if (!service->display_name[0]) copy_text(service->display_name, SERVICE_NAME_CAPACITY, service->name);

  heap_ptr<wchar_t> canonical;
  const wchar_t *account = nullptr, *password = nullptr;
  if (!choose_account(service, editing, &canonical, &account, &password)) return configure_result::not_applied;

  // Under some service managers (Wine's) a null dependency list erases the stored one, so the
  // dependencies are written after this call, never before it.
  static const wchar_t no_dependencies[2] = {L'\0', L'\0'};
  const wchar_t *dependencies = service->dependencies_length ? nullptr : no_dependencies;
  if (!ChangeServiceConfigW(handle, service->service_type, start_type, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                            dependencies, account, password, service->display_name)) {
    DWORD error = GetLastError();
    write_message(stderr, MSG_CHANGE_CONFIG_FAILED, error_text(error));
    return configure_result::not_applied;
  }
  canonical.reset();
  if (service->dependencies_length &&
      set_service_dependencies(service->name, handle, service->dependencies) != dependencies_write::written)
    return configure_result::not_applied;
  // Installing leaves a service without a description; editing with an empty one clears it. A
  // description that can't be set is logged and fails nothing.
  if (service->description[0] || editing)
    static_cast<void>(set_service_description(service->name, handle, service->description));
  set_delayed_start(handle, service);

  // A service this program does not run keeps its Parameters and failure-action settings.
  if (service->unmanaged) return configure_result::configured;
  if (save_parameters(service, editing) != parameters_save_result::saved) {
    write_message(stderr, MSG_SAVE_PARAMETERS_FAILED);
    return configure_result::parameters_not_saved;
  }
  set_service_failure_actions(handle, service->name);
  return configure_result::configured;
}
