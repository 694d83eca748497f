#include "accounts.h"
#include "base.h"
#include "owned.h"

// LSA does not know the name "LocalSystem" (it knows the account as NT AUTHORITY\SYSTEM), so
// that text is recognised without asking.
const wchar_t *well_known_username(const wchar_t *username) {
  if (!username || names_equal(username, LOCAL_SYSTEM_ACCOUNT)) return LOCAL_SYSTEM_ACCOUNT;
  if (virtual_account_service(username) || is_managed_account(username)) return nullptr;
  PSID sid = nullptr;
  if (username_sid(username, &sid, nullptr) != sid_result::found) return nullptr;
  const wchar_t *name = well_known_account_name(sid);
  heap_free(sid);
  return name;
}

bool is_local_system(const wchar_t *username) {
  if (!username) return false;
  if (names_equal(username, LOCAL_SYSTEM_ACCOUNT)) return true;
  if (virtual_account_service(username) || is_managed_account(username)) return false;
  if (!optional_imports.IsWellKnownSid) return false;
  PSID sid = nullptr;
  if (username_sid(username, &sid, nullptr) != sid_result::found) return false;
  bool local_system = optional_imports.IsWellKnownSid(sid, WinLocalSystemSid);
  heap_free(sid);
  return local_system;
}

bool takes_no_password(const wchar_t *username) {
  if (virtual_account_service(username) || is_managed_account(username)) return true;
  return well_known_username(username) != nullptr;
}
