#include "accounts.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>

namespace {

// What LsaLookupSids hands back, released with LsaFreeMemory on every path.
struct lookup_sids_output {
  PLSA_REFERENCED_DOMAIN_LIST domains = nullptr;
  PLSA_TRANSLATED_NAME names = nullptr;
  ~lookup_sids_output() {
    if (domains) lsa_functions.free_memory(domains);
    if (names) lsa_functions.free_memory(names);
  }
};

size_t characters(const LSA_UNICODE_STRING &text) { return text.Buffer ? text.Length / sizeof(wchar_t) : 0; }

}  // namespace

canonical_result canonical_username(const wchar_t *username, wchar_t **canonical) {
  *canonical = nullptr;
  // A virtual account's name is its canonical name: LSA may not know it (older systems do not),
  // and the service manager takes it as it stands.
  if (const wchar_t *service_name = virtual_account_service(username)) {
    if (!*service_name) {
      write_message(stderr, MSG_INVALID_ACCOUNT);
      return canonical_result::no_sid;
    }
    *canonical = virtual_account_name(service_name);
    if (*canonical) return canonical_result::found;
    write_message(stderr, MSG_OUT_OF_MEMORY, L"lsa_canon", L"username_sid");
    return canonical_result::out_of_memory;
  }
  owned_lsa_policy policy;
  if (open_lsa_policy(policy.put()) != lsa_open_result::opened) return canonical_result::no_policy;
  PSID sid = nullptr;
  if (username_sid(username, &sid, policy.get()) != sid_result::found) return canonical_result::no_sid;
  lookup_sids_output found;
  NTSTATUS status = lsa_functions.lookup_sids(policy.get(), 1, &sid, &found.domains, &found.names);
  heap_free(sid);
  policy.reset();
  // The domain index is checked as well: an account name without a domain would be no canonical
  // name, and reading outside the domain list must not happen.
  if (status >= 0 && found.names && found.domains &&
      (found.names[0].DomainIndex < 0 || static_cast<ULONG>(found.names[0].DomainIndex) >= found.domains->Entries))
    status = static_cast<NTSTATUS>(0xC0000073L);  // STATUS_NONE_MAPPED
  if (status < 0 || !found.names || !found.domains) {
    write_message(stderr, MSG_LOOKUP_USERNAME_FAILED, error_text(LsaNtStatusToWinError(status)));
    return canonical_result::reverse_lookup_failed;
  }
  const LSA_UNICODE_STRING &domain = found.domains->Domains[found.names[0].DomainIndex].Name;
  const LSA_UNICODE_STRING &account = found.names[0].Name;
  size_t domain_length = characters(domain), account_length = characters(account);
  auto *text = static_cast<wchar_t *>(heap_alloc_zero((domain_length + account_length + 2) * sizeof(wchar_t)));
  if (!text) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"lsa_canon", L"username_sid");
    return canonical_result::out_of_memory;
  }
  // LSA strings need not be null-terminated: both parts are taken by their lengths.
  if (domain_length) wmemcpy(text, domain.Buffer, domain_length);
  text[domain_length] = L'\\';
  if (account_length) wmemcpy(text + domain_length + 1, account.Buffer, account_length);
  *canonical = text;
  return canonical_result::found;
}
