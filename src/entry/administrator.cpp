#include "entry.h"

// CheckTokenMembership with a null token tests the effective token, so an administrator whose
// process is not elevated is not counted.
void check_administrator() {
  running_as_administrator = false;
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  PSID administrators = nullptr;
  if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                0, &administrators))
    return;
  BOOL member = FALSE;
  if (CheckTokenMembership(nullptr, administrators, &member)) running_as_administrator = member != FALSE;
  FreeSid(administrators);
}
