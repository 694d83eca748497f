#include "accounts.h"
#include "base.h"
#include "owned.h"

// LSA does not know the name "LocalSystem" (it knows the account as NT AUTHORITY\SYSTEM), so
// that text is recognised without asking.
const wchar_t *well_known_username(const wchar_t *username) {
  if (!username || names_equal(username, LOCAL_SYSTEM_ACCOUNT)) return LOCAL_SYSTEM_ACCOUNT;
  PSID sid = nullptr;
  if (username_sid(username, &sid, nullptr) != sid_result::found) return nullptr;
  const wchar_t *name = well_known_account_name(sid);
  heap_free(sid);
  return name;
}

bool is_local_system(const wchar_t *username) {
  if (!username) return false;
  if (names_equal(username, LOCAL_SYSTEM_ACCOUNT)) return true;
  if (!optional_imports.IsWellKnownSid) return false;
  PSID sid = nullptr;
  if (username_sid(username, &sid, nullptr) != sid_result::found) return false;
  bool local_system = optional_imports.IsWellKnownSid(sid, WinLocalSystemSid);
  heap_free(sid);
  return local_system;
}
