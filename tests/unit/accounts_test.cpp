// Account names, SIDs and the log-on right. The lookups run against the system's own LSA; where a
// test system cannot give an answer (Wine stubs part of the LSA: LsaEnumerateAccountRights always
// says "no rights", LsaAddAccountRights always succeeds) the LSA functions are replaced for the
// test through lsa_functions, and the test says so.
#include <gtest/gtest.h>

#include "accounts.h"
#include "base.h"
#include "owned.h"
#include "harness/console.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <sddl.h>

#include <cwchar>
#include <string>

namespace {

// Puts the system's LSA functions back (and the optional IsWellKnownSid) when the test ends.
struct lsa_seam {
  // The whole table is copied at construction, so a seam has to be declared before the test
  // replaces an entry. Declared afterwards, it would save the replacement and carry it into later
  // tests.
  lsa_functions_t saved = lsa_functions;
  is_well_known_sid_fn saved_is_well_known_sid = optional_imports.IsWellKnownSid;
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~lsa_seam() {
    lsa_functions = saved;
    optional_imports.IsWellKnownSid = saved_is_well_known_sid;
  }
};

// Counting wrappers around the system's functions.
int open_policy_calls = 0, lookup_names_calls = 0, enumerate_calls = 0, add_calls = 0;
// Holds the name from the latest call to counting_lookup_names. reset_counts does not clear it.
std::wstring last_looked_up;

// Forwards through system_lsa_functions, not lsa_functions: while a test runs, the lsa_functions
// entry is this very wrapper, and calling it would recurse without end.
NTSTATUS NTAPI counting_open_policy(PLSA_UNICODE_STRING system, PLSA_OBJECT_ATTRIBUTES attributes, ACCESS_MASK access,
                                    PLSA_HANDLE policy) {
  ++open_policy_calls;
  return system_lsa_functions.open_policy(system, attributes, access, policy);
}
NTSTATUS NTAPI counting_lookup_names(LSA_HANDLE policy, ULONG flags, ULONG count, PLSA_UNICODE_STRING names,
                                     PLSA_REFERENCED_DOMAIN_LIST *domains, PLSA_TRANSLATED_SID2 *sids) {
  ++lookup_names_calls;
  // Length counts bytes and an LSA string need not end in a null, so the text is copied by length:
  // 38 bytes make 19 characters. Only the first name is kept.
  last_looked_up.assign(names[0].Buffer, names[0].Length / sizeof(wchar_t));
  return system_lsa_functions.lookup_names(policy, flags, count, names, domains, sids);
}

// LsaEnumerateAccountRights as a system would answer for an account holding the right, among
// others, spelled in another case. The list comes from the heap; the seam's free function
// releases it and hands every other block to the system's LsaFreeMemory.
void *seam_block = nullptr;
// The wanted right comes second and in lower case, so a caller finds it only if it walks the whole
// list and ignores case. The texts are static because they must outlive this call; only the list
// itself is a heap block to release.
NTSTATUS NTAPI enumerate_with_logon_right(LSA_HANDLE, PSID, PLSA_UNICODE_STRING *rights, PULONG count) {
  ++enumerate_calls;
  static wchar_t batch[] = L"SeBatchLogonRight";
  static wchar_t service[] = L"seservicelogonright";
  auto *list = static_cast<LSA_UNICODE_STRING *>(heap_alloc_zero(2 * sizeof(LSA_UNICODE_STRING)));
  // Lengths are in bytes without the terminator: 17 characters give 34 here, and 19 give 38 in the
  // next entry.
  list[0] = {static_cast<USHORT>(wcslen(batch) * 2), static_cast<USHORT>(wcslen(batch) * 2), batch};
  list[1] = {static_cast<USHORT>(wcslen(service) * 2), static_cast<USHORT>(wcslen(service) * 2), service};
  // Remembered so that heap_free_memory can tell this block from those the system's LSA allocated.
  seam_block = list;
  *rights = list;
  *count = 2;
  return 0;
}
// The status reaches the user as a Win32 error: the tests expect the text of ERROR_ACCESS_DENIED
// for it.
NTSTATUS NTAPI enumerate_denied(LSA_HANDLE, PSID, PLSA_UNICODE_STRING *rights, PULONG count) {
  ++enumerate_calls;
  *rights = nullptr;
  *count = 0;
  return static_cast<NTSTATUS>(0xC0000022L);  // STATUS_ACCESS_DENIED
}
// LSA gives this status for an account with no rights assigned. The grant must take it as "holds
// nothing yet" and go on to add the right, unlike enumerate_denied, which stops it.
NTSTATUS NTAPI enumerate_no_rights(LSA_HANDLE, PSID, PLSA_UNICODE_STRING *rights, PULONG count) {
  ++enumerate_calls;
  *rights = nullptr;
  *count = 0;
  return static_cast<NTSTATUS>(0xC0000034L);  // STATUS_OBJECT_NAME_NOT_FOUND
}
NTSTATUS NTAPI heap_free_memory(PVOID block) {
  // Name lookups still get their blocks from the system while this function is installed, so those
  // must go back to the system. The null test comes first because seam_block is itself null most
  // of the time, and a null block would otherwise match it.
  if (!block || block != seam_block) return system_lsa_functions.free_memory(block);
  heap_free(block);
  // Forgotten once freed, so that a later system block at the same address is not mistaken for the
  // list.
  seam_block = nullptr;
  return 0;
}
// Checks the request on its way to the system: one right, 19 characters, so Length is 38 bytes and
// MaximumLength 40 with the terminator. It then forwards the call, so a test that reaches it
// really asks the system to add the right.
NTSTATUS NTAPI counting_add(LSA_HANDLE policy, PSID sid, PLSA_UNICODE_STRING rights, ULONG count) {
  ++add_calls;
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(std::wstring(rights[0].Buffer, rights[0].Length / 2), L"SeServiceLogonRight");
  EXPECT_EQ(rights[0].Length, 38u);
  EXPECT_EQ(rights[0].MaximumLength, 40u);
  return system_lsa_functions.add_account_rights(policy, sid, rights, count);
}
// Counts the attempt and fails without forwarding, so the system's policy stays as it was.
NTSTATUS NTAPI add_denied(LSA_HANDLE, PSID, PLSA_UNICODE_STRING, ULONG) {
  ++add_calls;
  return static_cast<NTSTATUS>(0xC0000022L);
}
NTSTATUS NTAPI open_policy_denied(PLSA_UNICODE_STRING, PLSA_OBJECT_ATTRIBUTES, ACCESS_MASK, PLSA_HANDLE) {
  ++open_policy_calls;
  return static_cast<NTSTATUS>(0xC0000022L);
}

// The counters are globals shared by the tests, so a test that checks one calls this first.
void reset_counts() { open_policy_calls = lookup_names_calls = enumerate_calls = add_calls = 0; }

std::wstring user_name() {
  wchar_t name[256] = {};
  DWORD length = 256;
  GetUserNameW(name, &length);
  return name;
}
std::wstring computer_name() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  GetComputerNameW(name, &length);
  return name;
}
std::wstring sid_text(PSID sid) {
  wchar_t *text = nullptr;
  if (!sid || !ConvertSidToStringSidW(sid, &text)) return L"<none>";
  // The text is copied before LocalFree, since ConvertSidToStringSidW hands over a block that the
  // caller must release.
  std::wstring s = text;
  LocalFree(text);
  return s;
}

// username_sid's result and the SID as text, with its console output.
struct sid_lookup {
  sid_result result = sid_result::no_policy;
  std::wstring sid, out, err;
};
sid_lookup look_up(const std::wstring &name) {
  sid_lookup lookup;
  PSID sid = nullptr;
  captured_output output;
  lookup.result = username_sid(name.c_str(), &sid, nullptr);
  // Capturing ends before the output is read, and before any expectation can print a failure of
  // its own into it.
  output.finish();
  lookup.out = output.out();
  lookup.err = output.err();
  // The SID is turned into text before it is freed; username_sid leaves the block to its caller.
  lookup.sid = sid_text(sid);
  heap_free(sid);
  return lookup;
}

}  // namespace

TEST(accounts, local_system_in_any_letter_case_is_known_without_asking_lsa) {
  lsa_seam seam;
  lsa_functions.open_policy = counting_open_policy;
  lsa_functions.lookup_names = counting_lookup_names;
  reset_counts();
  for (const wchar_t *name : {L"LocalSystem", L"LOCALSYSTEM", L"localsystem", L"lOCALsYSTEM"}) {
    EXPECT_STREQ(well_known_username(name), L"LocalSystem") << utf8(name);
    EXPECT_TRUE(is_local_system(name)) << utf8(name);
  }
  // No account at all means the local system.
  EXPECT_STREQ(well_known_username(nullptr), L"LocalSystem");
  // Counting wrappers still answer through the system, so a needless lookup would succeed
  // unnoticed; the zero counts are what prove that the text comparison alone decided.
  EXPECT_EQ(open_policy_calls, 0);
  EXPECT_EQ(lookup_names_calls, 0);
}

// Verified against the system's LSA (Wine's too: it resolves these names to S-1-5-18, -19 and
// -20, though it gives the NT AUTHORITY domain no SID of its own).
TEST(accounts, the_service_accounts_are_recognised_under_the_names_lsa_knows) {
  struct known_case {
    const wchar_t *name, *well_known, *sid;
    bool local_system;
  };
  const known_case cases[] = {
      {L"NT AUTHORITY\\SYSTEM", L"LocalSystem", L"S-1-5-18", true},
      {L"nt authority\\system", L"LocalSystem", L"S-1-5-18", true},
      {L"NT AUTHORITY\\LocalService", L"NT Authority\\LocalService", L"S-1-5-19", false},
      {L"NT AUTHORITY\\LOCAL SERVICE", L"NT Authority\\LocalService", L"S-1-5-19", false},
      {L"NT AUTHORITY\\NetworkService", L"NT Authority\\NetworkService", L"S-1-5-20", false},
  };
  for (const known_case &c : cases) {
    sid_lookup lookup = look_up(c.name);
    EXPECT_EQ(lookup.result, sid_result::found) << utf8(c.name) << " " << utf8(lookup.err);
    EXPECT_EQ(lookup.sid, c.sid) << utf8(c.name);
    EXPECT_STREQ(well_known_username(c.name), c.well_known) << utf8(c.name);
    EXPECT_EQ(is_local_system(c.name), c.local_system) << utf8(c.name);
  }
}

TEST(accounts, groups_aliases_and_other_well_known_groups_are_refused) {
  struct refused_case {
    const wchar_t *name;
    sid_result result;
  };
  // An alias is no account; a well-known group that is none of the service accounts is refused too.
  const refused_case cases[] = {{L"Administrators", sid_result::not_an_account},
                                {L"BUILTIN\\Administrators", sid_result::not_an_account},
                                {L"Everyone", sid_result::other_well_known_group}};
  for (const refused_case &c : cases) {
    sid_lookup lookup = look_up(c.name);
    EXPECT_EQ(lookup.result, c.result) << utf8(c.name) << " " << utf8(lookup.err);
    EXPECT_EQ(lookup.err, expected_message(MSG_INVALID_ACCOUNT)) << utf8(c.name);
    EXPECT_EQ(lookup.sid, L"<none>");
    EXPECT_EQ(well_known_username(c.name), nullptr) << utf8(c.name);
  }
}

TEST(accounts, an_unknown_name_is_reported_with_the_name_as_typed) {
  const std::wstring name = L"kovi_no_such_account_" + std::to_wstring(GetCurrentProcessId());
  sid_lookup lookup = look_up(name);
  EXPECT_EQ(lookup.result, sid_result::lookup_failed);
  EXPECT_EQ(lookup.err, expected_message(MSG_LOOKUP_SID_FAILED, name.c_str(), error_text(ERROR_NONE_MAPPED)));
  captured_output output;
  const wchar_t *well_known = well_known_username(name.c_str());
  bool local_system = is_local_system(name.c_str());
  output.finish();
  EXPECT_EQ(well_known, nullptr);
  EXPECT_FALSE(local_system);
  EXPECT_NE(output.err().find(name), std::wstring::npos);
}

TEST(accounts, a_user_is_no_service_account_and_dot_backslash_stands_for_this_computer) {
  const std::wstring user = user_name();
  sid_lookup plain = look_up(user);
  ASSERT_EQ(plain.result, sid_result::found) << utf8(plain.err);
  EXPECT_EQ(plain.sid.rfind(L"S-1-5-21-", 0), 0u) << utf8(plain.sid);
  EXPECT_EQ(well_known_username(user.c_str()), nullptr);
  EXPECT_FALSE(is_local_system(user.c_str()));

  lsa_seam seam;
  lsa_functions.lookup_names = counting_lookup_names;
  sid_lookup local = look_up(L".\\" + user);
  EXPECT_EQ(last_looked_up, computer_name() + L"\\" + user);
  EXPECT_EQ(local.result, sid_result::found) << utf8(local.err);
  EXPECT_EQ(local.sid, plain.sid);
}

TEST(accounts, the_canonical_name_is_the_domain_and_the_account_as_lsa_spells_them) {
  const std::wstring user = user_name();
  wchar_t *canonical = nullptr;
  ASSERT_EQ(canonical_username((L".\\" + user).c_str(), &canonical), canonical_result::found);
  heap_ptr<wchar_t> owned(canonical);
  // The system's own reverse lookup of the same account.
  BYTE sid[SECURITY_MAX_SID_SIZE] = {};
  DWORD sid_bytes = sizeof sid;
  wchar_t domain[256] = {}, account[256] = {};
  DWORD domain_length = 256, account_length = 256;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountNameW(nullptr, user.c_str(), sid, &sid_bytes, domain, &domain_length, &use));
  ASSERT_TRUE(LookupAccountSidW(nullptr, sid, account, &account_length, domain, &domain_length, &use));
  EXPECT_EQ(std::wstring(canonical), std::wstring(domain) + L"\\" + account);

  wchar_t *system = nullptr;
  EXPECT_EQ(canonical_username(L"NT AUTHORITY\\SYSTEM", &system), canonical_result::found);
  heap_ptr<wchar_t> owned_system(system);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(_wcsicmp(system, L"NT AUTHORITY\\SYSTEM"), 0) << utf8(system);

  captured_output output;
  wchar_t *none = nullptr;
  canonical_result result = canonical_username(L"Administrators", &none);
  output.finish();
  EXPECT_EQ(result, canonical_result::no_sid);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(output.err(), expected_message(MSG_INVALID_ACCOUNT));
}

TEST(accounts, without_is_well_known_sid_only_the_text_local_system_is_recognised) {
  lsa_seam seam;
  optional_imports.IsWellKnownSid = nullptr;
  EXPECT_STREQ(well_known_username(L"localsystem"), L"LocalSystem");
  EXPECT_TRUE(is_local_system(L"LocalSystem"));
  EXPECT_EQ(well_known_username(L"NT AUTHORITY\\LocalService"), nullptr);
  EXPECT_FALSE(is_local_system(L"NT AUTHORITY\\SYSTEM"));
  // Without a way to recognise the service accounts, a well-known group is no account at all.
  sid_lookup lookup = look_up(L"NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(lookup.result, sid_result::other_well_known_group);
}

// Under Wine the account never holds the right (LsaEnumerateAccountRights: no rights) and adding
// it always succeeds, so this path runs against the system's LSA.
TEST(accounts, an_account_without_the_right_is_granted_it_with_a_confirmation_on_standard_output) {
  lsa_seam seam;
  lsa_functions.add_account_rights = counting_add;
  lsa_functions.enumerate_account_rights = enumerate_no_rights;
  lsa_functions.free_memory = heap_free_memory;
  reset_counts();
  const std::wstring user = L".\\" + user_name();
  captured_output output;
  logon_right_result result = grant_logon_as_service(user.c_str());
  output.finish();
  EXPECT_EQ(result, logon_right_result::granted);
  EXPECT_EQ(add_calls, 1);
  EXPECT_EQ(output.out(), expected_message(MSG_LOGON_RIGHT_GRANTED, user.c_str()));
  EXPECT_EQ(output.err(), L"");
}

TEST(accounts, granting_against_the_system_lsa_succeeds_for_a_user) {
  const std::wstring user = user_name();
  captured_output output;
  logon_right_result result = grant_logon_as_service(user.c_str());
  output.finish();
  EXPECT_EQ(result, logon_right_result::granted) << utf8(output.err());
  EXPECT_EQ(output.err(), L"");
}

// Seams: an account that already holds the right, rights that can't be read and a right that
// can't be added are answers Wine's LSA never gives.
TEST(accounts, granting_the_right_follows_what_the_account_already_holds) {
  const std::wstring user = user_name();
  struct grant_case {
    const char *what;
    decltype(&LsaEnumerateAccountRights) enumerate;
    decltype(&LsaAddAccountRights) add;
    logon_right_result result;
    int adds;
    std::wstring out, err;
  };
  const grant_case cases[] = {
      {"holds it already (other case)", enumerate_with_logon_right, counting_add, logon_right_result::granted, 0, L"",
       L""},
      {"rights unreadable", enumerate_denied, counting_add, logon_right_result::rights_not_read, 0, L"",
       expected_message(MSG_CHECK_LOGON_RIGHT_FAILED, user.c_str(), error_text(ERROR_ACCESS_DENIED))},
      {"right not added", enumerate_no_rights, add_denied, logon_right_result::not_added, 1, L"",
       expected_message(MSG_LSA_ADD_RIGHTS_FAILED, error_text(ERROR_ACCESS_DENIED))},
  };
  for (const grant_case &c : cases) {
    lsa_seam seam;
    lsa_functions.enumerate_account_rights = c.enumerate;
    lsa_functions.add_account_rights = c.add;
    lsa_functions.free_memory = heap_free_memory;
    reset_counts();
    captured_output output;
    logon_right_result result = grant_logon_as_service(user.c_str());
    output.finish();
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(add_calls, c.adds) << c.what;
    EXPECT_EQ(output.out(), c.out) << c.what;
    EXPECT_EQ(output.err(), c.err) << c.what;
  }
}

TEST(accounts, no_account_and_the_service_accounts_get_nothing_granted) {
  lsa_seam seam;
  lsa_functions.enumerate_account_rights = enumerate_no_rights;
  lsa_functions.add_account_rights = add_denied;
  reset_counts();
  EXPECT_EQ(grant_logon_as_service(nullptr), logon_right_result::granted);
  EXPECT_EQ(grant_logon_as_service(L""), logon_right_result::granted);
  EXPECT_EQ(grant_logon_as_service(L"NT AUTHORITY\\LocalService"), logon_right_result::service_account);
  EXPECT_EQ(grant_logon_as_service(L"NT AUTHORITY\\SYSTEM"), logon_right_result::service_account);
  EXPECT_EQ(enumerate_calls, 0);
  EXPECT_EQ(add_calls, 0);
}

// Seam: Wine's LsaOpenPolicy never fails.
TEST(accounts, a_policy_that_cannot_be_opened_ends_every_lookup) {
  lsa_seam seam;
  lsa_functions.open_policy = open_policy_denied;
  const std::wstring denied = expected_message(MSG_LSA_OPEN_POLICY_FAILED, error_text(ERROR_ACCESS_DENIED));
  captured_output output;
  PSID sid = nullptr;
  wchar_t *canonical = nullptr;
  sid_result found = username_sid(L"someone", &sid, nullptr);
  canonical_result canonical_found = canonical_username(L"someone", &canonical);
  logon_right_result granted = grant_logon_as_service(L"someone");
  output.finish();
  EXPECT_EQ(found, sid_result::no_policy);
  EXPECT_EQ(canonical_found, canonical_result::no_policy);
  EXPECT_EQ(granted, logon_right_result::no_policy);
  EXPECT_EQ(sid, nullptr);
  EXPECT_EQ(canonical, nullptr);
  EXPECT_EQ(output.err(), denied + denied + denied);
}

TEST(accounts, virtual_and_managed_account_names_are_told_by_their_form) {
  struct form_case {
    const wchar_t *name;
    const wchar_t *virtual_service;  // null: no virtual account
    bool managed;
  };
  const form_case cases[] = {
      {L"NT SERVICE\\svc", L"svc", false},
      {L"nt service\\Svc", L"Svc", false},
      {L"NT Service\\", L"", false},
      {L"NT SERVICE", nullptr, false},
      {L"NT SERVICES\\svc", nullptr, false},
      {L"DOMAIN\\web$", nullptr, true},
      {L"web$@example.org", nullptr, true},
      {L".\\web$", nullptr, true},
      // A dollar sign alone is no account name, and both forms at once are neither.
      {L"DOMAIN\\$", nullptr, false},
      {L"$@example.org", nullptr, false},
      {L"DOMAIN\\web$@example.org", nullptr, false},
      {L"web$@", nullptr, false},
      {L"\\web$", nullptr, false},
      {L"web$", nullptr, false},
      {L"DOMAIN\\web", nullptr, false},
      {L"DOMAIN\\we$b", nullptr, false},
      {L"A\\B\\web$", nullptr, false},
  };
  for (const form_case &c : cases) {
    const wchar_t *service = virtual_account_service(c.name);
    if (c.virtual_service)
      EXPECT_STREQ(service, c.virtual_service) << utf8(c.name);
    else
      EXPECT_EQ(service, nullptr) << utf8(c.name);
    EXPECT_EQ(is_managed_account(c.name), c.managed) << utf8(c.name);
  }
  EXPECT_EQ(virtual_account_of(L"nt service\\KOVI1", L"kovi1"), virtual_account_use::own);
  EXPECT_EQ(virtual_account_of(L"NT SERVICE\\kovi2", L"kovi1"), virtual_account_use::other_service);
  EXPECT_EQ(virtual_account_of(L"NT SERVICE\\", L"kovi1"), virtual_account_use::other_service);
  EXPECT_EQ(virtual_account_of(L"kovi1", L"kovi1"), virtual_account_use::not_virtual);
}

// The SID of a virtual account is computed from its service's name, in any letter case, and LSA
// is not asked (Wine's does not know these names). TrustedInstaller's is the one every Windows
// system shows.
TEST(accounts, a_virtual_accounts_sid_is_computed_from_the_service_name) {
  lsa_seam seam;
  lsa_functions.open_policy = counting_open_policy;
  lsa_functions.lookup_names = counting_lookup_names;
  reset_counts();
  for (const wchar_t *name : {L"NT SERVICE\\TrustedInstaller", L"nt service\\TRUSTEDINSTALLER"}) {
    sid_lookup lookup = look_up(name);
    EXPECT_EQ(lookup.result, sid_result::found) << utf8(name) << " " << utf8(lookup.err);
    EXPECT_EQ(lookup.sid, L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464") << utf8(name);
    EXPECT_EQ(lookup.err, L"");
  }
  // A non-ASCII name is upper-cased as a whole before it is hashed.
  EXPECT_EQ(look_up(L"NT SERVICE\\d\u00e9j\u00e0").sid, look_up(L"NT SERVICE\\D\u00c9J\u00c0").sid);
  sid_lookup empty = look_up(L"NT SERVICE\\");
  EXPECT_EQ(empty.result, sid_result::not_an_account);
  EXPECT_EQ(empty.err, expected_message(MSG_INVALID_ACCOUNT));
  // Nothing else about a virtual account asks LSA either.
  EXPECT_EQ(well_known_username(L"NT SERVICE\\svc"), nullptr);
  EXPECT_FALSE(is_local_system(L"NT SERVICE\\svc"));
  EXPECT_TRUE(takes_no_password(L"NT SERVICE\\svc"));
  EXPECT_TRUE(takes_no_password(L"DOMAIN\\web$"));
  EXPECT_FALSE(is_local_system(L"DOMAIN\\web$"));
  wchar_t *canonical = nullptr;
  EXPECT_EQ(canonical_username(L"nt service\\svc", &canonical), canonical_result::found);
  EXPECT_STREQ(canonical, L"NT SERVICE\\svc");
  heap_free(canonical);
  EXPECT_EQ(open_policy_calls, 0);
  EXPECT_EQ(lookup_names_calls, 0);
}
