// Accounts: SIDs and canonical names from the local security authority, the well-known service
// accounts and the "Log on as a service" right.
#pragma once

#include <windows.h>
#include <ntsecapi.h>

#include "owned.h"

// The LSA functions the account helpers call. The program always calls the system's own; tests
// put their own in for the answers a test system cannot give (an account that already holds the
// right, a failed lookup) and count calls, and put the real ones back afterwards.
struct lsa_functions_t {
  decltype(&LsaOpenPolicy) open_policy;
  decltype(&LsaLookupNames2) lookup_names;
  decltype(&LsaLookupSids) lookup_sids;
  decltype(&LsaEnumerateAccountRights) enumerate_account_rights;
  decltype(&LsaAddAccountRights) add_account_rights;
  decltype(&LsaFreeMemory) free_memory;
  decltype(&LsaClose) close;
};
extern lsa_functions_t lsa_functions;
// The system's own LSA functions, as lsa_functions starts out.
extern const lsa_functions_t system_lsa_functions;

// A policy handle, closed through lsa_functions like every other LSA call.
struct lsa_policy_traits {
  using value_type = LSA_HANDLE;
  static LSA_HANDLE empty() noexcept { return nullptr; }
  static void close(LSA_HANDLE policy) noexcept { lsa_functions.close(policy); }
};
using owned_lsa_policy = owned<lsa_policy_traits>;

// Names the program hands to the service manager for the well-known service accounts, always
// with an empty password.
inline constexpr wchar_t LOCAL_SYSTEM_ACCOUNT[] = L"LocalSystem";
inline constexpr wchar_t LOCAL_SERVICE_ACCOUNT[] = L"NT Authority\\LocalService";
inline constexpr wchar_t NETWORK_SERVICE_ACCOUNT[] = L"NT Authority\\NetworkService";

// --- lsa.cpp
// Not opened: 0x40000206 printed.
enum class lsa_open_result { opened, failed };
[[nodiscard]] lsa_open_result open_lsa_policy(LSA_HANDLE *policy);
// The steps of finding an account's SID, each failure printed where it happens.
enum class sid_result {
  found,
  no_policy,
  // Out of memory for the name with this computer's name put in.
  out_of_memory_for_name,
  lookup_failed,
  // Neither a user nor a well-known account.
  not_an_account,
  invalid_sid,
  out_of_memory_for_sid,
  not_copied,
  // A well-known group that is none of the service accounts.
  other_well_known_group,
};
// The account's SID as a new zero-filled heap block released by the caller. A leading ".\"
// stands for this computer. LsaLookupNames2 (not its predecessor LsaLookupNames, which Wine
// does not implement) finds it. Without a policy an own one is opened and closed.
[[nodiscard]] sid_result username_sid(const wchar_t *username, PSID *sid, LSA_HANDLE policy);

// --- virtual_account.cpp
// The service name in a virtual account's name, NT SERVICE\<name> in any letter case, or null
// for any other name. A virtual account logs on without a password, and the service manager
// gives it the right to log on as a service; a service can run only as its own.
const wchar_t *virtual_account_service(const wchar_t *username);
enum class virtual_account_use { not_virtual, own, other_service };
[[nodiscard]] virtual_account_use virtual_account_of(const wchar_t *username, const wchar_t *service_name);
// NT SERVICE\<service name> as a new heap text released by the caller, or null when out of memory.
wchar_t *virtual_account_name(const wchar_t *service_name);
// A managed service account, DOMAIN\name$ or name$@domain: its password is the domain's, so
// none is given; LSA still has to know it.
bool is_managed_account(const wchar_t *username);
// A virtual account's SID, computed from its service name (printed on failure); used by
// username_sid for every NT SERVICE\ name.
[[nodiscard]] sid_result virtual_account_sid(const wchar_t *username, PSID *sid);

// --- well_known.cpp
// One of the three service account names, or null (also when IsWellKnownSid is missing).
const wchar_t *well_known_account_name(PSID sid);

// --- service_account.cpp
// The service account name for an account name (null: the local system), or null when the
// account is none of them or cannot be looked up (reported).
// Virtual and managed accounts are none of them, without asking LSA.
const wchar_t *well_known_username(const wchar_t *username);
bool is_local_system(const wchar_t *username);
// True for the accounts that log on without a password given: the service accounts, virtual
// accounts and managed service accounts. LSA is asked only about names of neither form.
bool takes_no_password(const wchar_t *username);

// --- canonical.cpp
enum class canonical_result { found, no_policy, no_sid, reverse_lookup_failed, out_of_memory };
// DOMAIN\account as LSA spells it, a new zero-filled heap text released by the caller.
[[nodiscard]] canonical_result canonical_username(const wchar_t *username, wchar_t **canonical);

// --- logon_right.cpp
enum class logon_right_result {
  // Granted now, held already, or no account given.
  granted,
  no_policy,
  no_sid,
  // A well-known service account, which needs no right: nothing is granted.
  service_account,
  rights_not_read,
  not_added,
};
[[nodiscard]] logon_right_result grant_logon_as_service(const wchar_t *username);
