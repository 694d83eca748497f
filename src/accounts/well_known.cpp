#include "accounts.h"
#include "base.h"
#include "owned.h"

const wchar_t *well_known_account_name(PSID sid) {
  if (!sid || !optional_imports.IsWellKnownSid) return nullptr;
  if (optional_imports.IsWellKnownSid(sid, WinLocalSystemSid)) return LOCAL_SYSTEM_ACCOUNT;
  if (optional_imports.IsWellKnownSid(sid, WinLocalServiceSid)) return LOCAL_SERVICE_ACCOUNT;
  if (optional_imports.IsWellKnownSid(sid, WinNetworkServiceSid)) return NETWORK_SERVICE_ACCOUNT;
  return nullptr;
}
