#include "accounts.h"
#include "base.h"
#include "owned.h"
#include "catalogue.h"

#include <wincrypt.h>

#include <cwchar>
#include <vector>

namespace {

constexpr wchar_t VIRTUAL_ACCOUNT_DOMAIN[] = L"NT SERVICE\\";
constexpr size_t VIRTUAL_ACCOUNT_DOMAIN_LENGTH = std::size(VIRTUAL_ACCOUNT_DOMAIN) - 1;

struct crypt_provider_traits {
  using value_type = HCRYPTPROV;
  static HCRYPTPROV empty() noexcept { return 0; }
  static void close(HCRYPTPROV provider) noexcept { CryptReleaseContext(provider, 0); }
};
struct crypt_hash_traits {
  using value_type = HCRYPTHASH;
  static HCRYPTHASH empty() noexcept { return 0; }
  static void close(HCRYPTHASH hash) noexcept { CryptDestroyHash(hash); }
};

constexpr DWORD SHA1_BYTES = 20;

// The SHA-1 of bytes, or the error of the step that failed.
DWORD sha1(const BYTE *bytes, DWORD count, BYTE (&digest)[SHA1_BYTES]) {
  owned<crypt_provider_traits> provider;
  if (!CryptAcquireContextW(provider.put(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
    return GetLastError();
  owned<crypt_hash_traits> hash;
  if (!CryptCreateHash(provider.get(), CALG_SHA1, 0, 0, hash.put())) return GetLastError();
  if (!CryptHashData(hash.get(), bytes, count, 0)) return GetLastError();
  DWORD size = SHA1_BYTES;
  if (!CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &size, 0)) return GetLastError();
  return size == SHA1_BYTES ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

}  // namespace

const wchar_t *virtual_account_service(const wchar_t *username) {
  if (!username || wcslen(username) < VIRTUAL_ACCOUNT_DOMAIN_LENGTH) return nullptr;
  if (!names_equal_span(username, VIRTUAL_ACCOUNT_DOMAIN_LENGTH, VIRTUAL_ACCOUNT_DOMAIN)) return nullptr;
  return username + VIRTUAL_ACCOUNT_DOMAIN_LENGTH;
}

virtual_account_use virtual_account_of(const wchar_t *username, const wchar_t *service_name) {
  const wchar_t *owner = virtual_account_service(username);
  if (!owner) return virtual_account_use::not_virtual;
  return service_name && *owner && names_equal(owner, service_name) ? virtual_account_use::own
                                                                    : virtual_account_use::other_service;
}

wchar_t *virtual_account_name(const wchar_t *service_name) {
  size_t capacity = VIRTUAL_ACCOUNT_DOMAIN_LENGTH + wcslen(service_name) + 1;
  auto *name = static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t)));
  // The block holds both parts.
  if (name) static_cast<void>(format_text(name, capacity, L"%s%s", VIRTUAL_ACCOUNT_DOMAIN, service_name));
  return name;
}

bool is_managed_account(const wchar_t *username) {
  if (!username) return false;
  const wchar_t *backslash = wcschr(username, L'\\');
  const wchar_t *at = wcschr(username, L'@');
  size_t length = wcslen(username);
  // DOMAIN\name$: a domain and an account name of more than the dollar sign.
  if (backslash && !at) {
    size_t account = length - static_cast<size_t>(backslash - username) - 1;
    return backslash != username && !wcschr(backslash + 1, L'\\') && account > 1 && username[length - 1] == L'$';
  }
  // name$@domain: the same account name, then a domain.
  if (at && !backslash) {
    size_t account = static_cast<size_t>(at - username);
    return account > 1 && username[account - 1] == L'$' && at[1] && !wcschr(at + 1, L'@');
  }
  return false;
}

// The service manager gives every service a SID of its own, S-1-5-80 followed by the SHA-1 of
// the service's name in upper case (UTF-16LE) read as five little-endian 32-bit numbers. LSA
// knows it only on systems with virtual accounts, so it is computed here rather than looked up.
sid_result virtual_account_sid(const wchar_t *username, PSID *sid) {
  *sid = nullptr;
  const wchar_t *service_name = virtual_account_service(username);
  int length = service_name ? static_cast<int>(wcslen(service_name)) : 0;
  std::vector<wchar_t> upper(static_cast<size_t>(length) + 1, L'\0');
  if (length && LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, service_name, length, upper.data(), length) != length) {
    write_message(stderr, MSG_VIRTUAL_ACCOUNT_SID_FAILED, username, error_text(GetLastError()));
    return sid_result::not_copied;
  }
  std::vector<BYTE> bytes;
  for (int i = 0; i < length; ++i) {
    auto unit = static_cast<unsigned>(upper[static_cast<size_t>(i)]);
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  BYTE digest[SHA1_BYTES] = {};
  if (DWORD error = sha1(bytes.data(), static_cast<DWORD>(bytes.size()), digest)) {
    write_message(stderr, MSG_VIRTUAL_ACCOUNT_SID_FAILED, username, error_text(error));
    return sid_result::not_copied;
  }
  constexpr BYTE parts = 1 + SHA1_BYTES / 4;
  PSID account = heap_alloc_zero(GetSidLengthRequired(parts));
  if (!account) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"SID", L"username_sid");
    return sid_result::out_of_memory_for_sid;
  }
  SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
  if (!InitializeSid(account, &nt_authority, parts)) {
    DWORD error = GetLastError();
    heap_free(account);
    write_message(stderr, MSG_INIT_SID_FAILED, username, error_text(error));
    return sid_result::not_copied;
  }
  *GetSidSubAuthority(account, 0) = SECURITY_SERVICE_ID_BASE_RID;
  for (DWORD i = 0; i < SHA1_BYTES / 4; ++i)
    *GetSidSubAuthority(account, i + 1) = static_cast<DWORD>(digest[4 * i]) |
        static_cast<DWORD>(digest[4 * i + 1]) << 8 | static_cast<DWORD>(digest[4 * i + 2]) << 16 |
        static_cast<DWORD>(digest[4 * i + 3]) << 24;
  *sid = account;
  return sid_result::found;
}
