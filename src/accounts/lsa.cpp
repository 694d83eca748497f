#include "accounts.h"
#include "base.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>

const lsa_functions_t system_lsa_functions = {
    LsaOpenPolicy,       LsaLookupNames2, LsaLookupSids, LsaEnumerateAccountRights,
    LsaAddAccountRights, LsaFreeMemory,   LsaClose,
};
lsa_functions_t lsa_functions = system_lsa_functions;

static bool lsa_succeeded(NTSTATUS status) { return status >= 0; }

lsa_open_result open_lsa_policy(LSA_HANDLE *policy) {
  LSA_OBJECT_ATTRIBUTES attributes = {};
  NTSTATUS status = lsa_functions.open_policy(nullptr, &attributes, POLICY_ALL_ACCESS, policy);
  if (lsa_succeeded(status)) return lsa_open_result::opened;
  write_message(stderr, MSG_LSA_OPEN_POLICY_FAILED, error_text(LsaNtStatusToWinError(status)));
  return lsa_open_result::failed;
}

// ".\" at the start stands for this computer. A new heap text, or null when out of memory.
static wchar_t *expand_username(const wchar_t *username) {
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
  const wchar_t *rest = username;
  bool local = username[0] == L'.' && username[1] == L'\\';
  if (local) {
    DWORD length = static_cast<DWORD>(std::size(computer));
    if (!GetComputerNameW(computer, &length)) computer[0] = L'\0';
    rest = username + 2;
  }
  size_t capacity = wcslen(computer) + wcslen(rest) + 2;
  auto *expanded = static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t)));
  if (!expanded) return nullptr;
  // The block holds both names and the backslash.
  if (local)
    static_cast<void>(format_text(expanded, capacity, L"%s\\%s", computer, rest));
  else
    wmemcpy(expanded, rest, wcslen(rest));
  return expanded;
}

// What LsaLookupNames2 hands back, released with LsaFreeMemory on every path.
struct lookup_names_output {
  PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
  PLSA_TRANSLATED_SID2 sids = nullptr;
  ~lookup_names_output() {
    if (domains) lsa_functions.free_memory(domains);
    if (sids) lsa_functions.free_memory(sids);
  }
};

// A copy of the translated SID: found, out of memory for it, or not copied.
static sid_result copy_account_sid(const wchar_t *username, PSID translated, PSID *sid) {
  DWORD bytes = GetLengthSid(translated);
  PSID account = heap_alloc_zero(bytes);
  if (!account) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"SID", L"username_sid");
    return sid_result::out_of_memory_for_sid;
  }
  if (!CopySid(bytes, account, translated)) {
    DWORD error = GetLastError();
    heap_free(account);
    write_message(stderr, MSG_INIT_SID_FAILED, username, error_text(error));
    return sid_result::not_copied;
  }
  *sid = account;
  return sid_result::found;
}

sid_result username_sid(const wchar_t *username, PSID *sid, LSA_HANDLE policy) {
  *sid = nullptr;
  if (const wchar_t *service_name = virtual_account_service(username)) {
    if (*service_name) return virtual_account_sid(username, sid);
    write_message(stderr, MSG_INVALID_ACCOUNT);
    return sid_result::not_an_account;
  }
  owned_lsa_policy own_policy;
  if (!policy) {
    if (open_lsa_policy(own_policy.put()) != lsa_open_result::opened) return sid_result::no_policy;
    policy = own_policy.get();
  }
  heap_ptr<wchar_t> expanded(expand_username(username));
  if (!expanded) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"expanded", L"username_sid");
    return sid_result::out_of_memory_for_name;
  }
  // An LSA string counts bytes in 16 bits; a longer name cannot be looked up at all.
  size_t length = wcslen(expanded.get());
  lookup_names_output found;
  NTSTATUS status = static_cast<NTSTATUS>(0xC0000106L);  // STATUS_NAME_TOO_LONG
  if ((length + 1) * sizeof(wchar_t) <= 0xFFFE) {
    LSA_UNICODE_STRING name = {};
    name.Buffer = expanded.get();
    name.Length = static_cast<USHORT>(length * sizeof(wchar_t));
    name.MaximumLength = static_cast<USHORT>((length + 1) * sizeof(wchar_t));
    status = lsa_functions.lookup_names(policy, 0, 1, &name, &found.domains, &found.sids);
  }
  expanded.reset();
  own_policy.reset();
  if (!lsa_succeeded(status) || !found.sids) {
    write_message(stderr, MSG_LOOKUP_SID_FAILED, username, error_text(LsaNtStatusToWinError(status)));
    return sid_result::lookup_failed;
  }

  const LSA_TRANSLATED_SID2 &translated = found.sids[0];
  if (translated.Use != SidTypeUser && translated.Use != SidTypeWellKnownGroup) {
    write_message(stderr, MSG_INVALID_ACCOUNT);
    return sid_result::not_an_account;
  }
  // LsaLookupNames2 hands back the account's whole SID, so the referenced domain's SID (which
  // Wine leaves out for NT AUTHORITY) is not needed to build it.
  if (!translated.Sid || !IsValidSid(translated.Sid)) {
    write_message(stderr, MSG_INVALID_ACCOUNT);
    return sid_result::invalid_sid;
  }
  PSID account = nullptr;
  sid_result copied = copy_account_sid(username, translated.Sid, &account);
  if (copied != sid_result::found) return copied;
  // Of the well-known groups only the service accounts can run a service.
  if (translated.Use == SidTypeWellKnownGroup && !well_known_account_name(account)) {
    heap_free(account);
    write_message(stderr, MSG_INVALID_ACCOUNT);
    return sid_result::other_well_known_group;
  }
  *sid = account;
  return sid_result::found;
}
