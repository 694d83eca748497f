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
// Results: 0, 1 failed (0x40000206 printed).
int open_lsa_policy(LSA_HANDLE *policy);
// The account's SID as a new zero-filled heap block released by the caller. A leading ".\"
// stands for this computer. LsaLookupNames2 (not its predecessor LsaLookupNames, which Wine
// does not implement) finds it. Without a policy an own one is opened and closed. Results: 0; 1 no
// policy; 2 out of memory for the expanded name; 5 lookup failed; 6 not a user or well-known
// account; 7 no valid SID; 8 out of memory for the SID; 9 SID not copied; 10 a
// well-known group that is none of the service accounts.
int username_sid(const wchar_t *username, PSID *sid, LSA_HANDLE policy);

// --- well_known.cpp
// One of the three service account names, or null (also when IsWellKnownSid is missing).
const wchar_t *well_known_account_name(PSID sid);

// --- service_account.cpp
// The service account name for an account name (null: the local system), or null when the
// account is none of them or cannot be looked up (reported).
const wchar_t *well_known_username(const wchar_t *username);
bool is_local_system(const wchar_t *username);

// --- canonical.cpp
// DOMAIN\account as LSA spells it, a new zero-filled heap text released by the caller.
// Results: 0, 1 no policy, 2 no SID, 3 the reverse lookup failed, 9 out of memory.
int canonical_username(const wchar_t *username, wchar_t **canonical);

// --- logon_right.cpp
// Results: 0 granted now, held already or no account given; 1 no policy; 2 no SID; 3 a
// well-known service account (nothing granted); 4 rights not read; 5 right not added.
int grant_logon_as_service(const wchar_t *username);
