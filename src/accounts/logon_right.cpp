#include "accounts.h"
#include "base.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>

namespace {

wchar_t service_logon_right[] = L"SeServiceLogonRight";

// LSA strings carry their length and need not be null-terminated.
bool lsa_names_equal(const LSA_UNICODE_STRING &text, const wchar_t *name) {
  size_t length = wcslen(name);
  if (!text.Buffer || text.Length != length * sizeof(wchar_t)) return false;
  return names_equal_span(text.Buffer, length, name);
}

// Results: 1 the account holds the right, 0 it does not, -1 its rights could not be read
// (reported).
int holds_logon_right(const wchar_t *username, LSA_HANDLE policy, PSID sid) {
  PLSA_UNICODE_STRING rights = nullptr;
  ULONG count = 0;
  NTSTATUS status = lsa_functions.enumerate_account_rights(policy, sid, &rights, &count);
  if (status < 0) {
    if (rights) lsa_functions.free_memory(rights);
    // An account that holds no rights at all is not known to the policy's account list.
    DWORD error = LsaNtStatusToWinError(status);
    if (error == ERROR_FILE_NOT_FOUND) return 0;
    write_message(stderr, MSG_CHECK_LOGON_RIGHT_FAILED, username, error_text(error));
    return -1;
  }
  int held = 0;
  for (ULONG i = 0; rights && i < count && !held; ++i) held = lsa_names_equal(rights[i], service_logon_right);
  if (rights) lsa_functions.free_memory(rights);
  return held;
}

}  // namespace

logon_right_result grant_logon_as_service(const wchar_t *username) {
  if (!username || !*username) return logon_right_result::granted;
  owned_lsa_policy policy;
  if (open_lsa_policy(policy.put()) != lsa_open_result::opened) return logon_right_result::no_policy;
  PSID sid = nullptr;
  if (username_sid(username, &sid, policy.get()) != sid_result::found) return logon_right_result::no_sid;
  heap_ptr<void> account(sid);
  // The service accounts never get the right; the callers do not ask for them.
  if (well_known_account_name(sid)) return logon_right_result::service_account;
  int held = holds_logon_right(username, policy.get(), sid);
  if (held) return held > 0 ? logon_right_result::granted : logon_right_result::rights_not_read;
  LSA_UNICODE_STRING right = {};
  right.Buffer = service_logon_right;
  right.Length = static_cast<USHORT>(wcslen(service_logon_right) * sizeof(wchar_t));
  right.MaximumLength = static_cast<USHORT>(right.Length + sizeof(wchar_t));
  NTSTATUS status = lsa_functions.add_account_rights(policy.get(), sid, &right, 1);
  account.reset();
  policy.reset();
  if (status < 0) {
    write_message(stderr, MSG_LSA_ADD_RIGHTS_FAILED, error_text(LsaNtStatusToWinError(status)));
    return logon_right_result::not_added;
  }
  write_message(stdout, MSG_LOGON_RIGHT_GRANTED, username);
  return logon_right_result::granted;
}
