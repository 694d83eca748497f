#include "document_internal.h"
#include "accounts.h"
#include "catalogue.h"
#include "scm.h"

namespace {

// The key name of the service that has this name as its key name or its display name, or empty.
std::wstring service_known_as(SC_HANDLE manager, const std::wstring &name) {
  owned_service service(OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS));
  if (service) return name;
  wchar_t key[SERVICE_NAME_CAPACITY] = {};
  DWORD length = static_cast<DWORD>(std::size(key));
  if (GetServiceKeyNameW(manager, name.c_str(), key, &length)) return key;
  return {};
}

// Results: false when the account the service would get can't be given (reported).
bool account_acceptable(const plan &planned) {
  const described_service &wanted = *planned.wanted;
  size_t row = row_with(native_set_objectname);
  std::wstring account = wanted.wanted(row).text;
  // An account in place needs nothing: apply does not write it again.
  if (planned.actual.exists && values_match(&settings[row], planned.actual.values[row], wanted.wanted(row)))
    return true;
  if (is_local_system(account.c_str())) return true;
  const wchar_t *label = wanted.name.c_str();
  if (virtual_account_of(account.c_str(), label) == virtual_account_use::other_service) {
    write_message(stderr, MSG_VIRTUAL_ACCOUNT_OTHER_SERVICE, account.c_str(), label, label);
    return false;
  }
  if (!virtual_account_service(account.c_str())) {
    PSID sid = nullptr;
    if (username_sid(account.c_str(), &sid, nullptr) != sid_result::found) {
      write_message(stderr, MSG_DOCUMENT_ACCOUNT_UNKNOWN, label, account.c_str());
      return false;
    }
    heap_free(sid);
  }
  if (wanted.has_password || takes_no_password(account.c_str())) return true;
  write_message(stderr, MSG_DOCUMENT_PASSWORD_NEEDED, label, account.c_str());
  return false;
}

// Results: false when the name or display name the service would get is another service's
// (reported).
bool names_acceptable(SC_HANDLE manager, const plan &planned) {
  const described_service &wanted = *planned.wanted;
  size_t row = row_with(native_set_displayname);
  std::wstring display = wanted.wanted(row).text;
  bool acceptable = true;
  auto check = [&](const std::wstring &name) {
    std::wstring holder = service_known_as(manager, name);
    if (holder.empty() ||
        names_equal(holder.c_str(), planned.actual.exists ? planned.actual.name.c_str() : wanted.name.c_str()))
      return;
    write_message(stderr, MSG_DOCUMENT_NAME_TAKEN, wanted.name.c_str(), name.c_str(), holder.c_str());
    acceptable = false;
  };
  if (!planned.actual.exists) check(wanted.name);
  if (!planned.actual.exists || !values_match(&settings[row], planned.actual.values[row], wanted.wanted(row)))
    if (!names_equal(display.c_str(), wanted.name.c_str())) check(display);
  return acceptable;
}

bool dependencies_acceptable(SC_HANDLE manager, const plan &planned, const std::vector<plan> &plans) {
  const described_service &wanted = *planned.wanted;
  size_t row = row_with(native_set_dependonservice);
  if (planned.actual.exists && values_match(&settings[row], planned.actual.values[row], wanted.wanted(row)))
    return true;
  bool acceptable = true;
  for (const std::wstring &dependency : wanted.wanted(row).list) {
    bool installed_too = false;
    for (const plan &other : plans)
      installed_too =
          installed_too || (other.wanted->exist && names_equal(other.wanted->name.c_str(), dependency.c_str()));
    if (installed_too) continue;
    owned_service service(OpenServiceW(manager, dependency.c_str(), SERVICE_QUERY_STATUS));
    if (service) continue;
    write_message(stderr, MSG_DOCUMENT_DEPENDENCY_MISSING, wanted.name.c_str(), dependency.c_str());
    acceptable = false;
  }
  return acceptable;
}

// Two services of the document that would be known by one name: a name is also looked up as a
// display name, so neither may be another's.
bool document_names_acceptable(const std::vector<plan> &plans) {
  size_t row = row_with(native_set_displayname);
  bool acceptable = true;
  for (size_t i = 0; i < plans.size(); ++i) {
    const described_service &first = *plans[i].wanted;
    if (!first.exist) continue;
    std::wstring first_names[] = {first.name, first.wanted(row).text};
    for (size_t j = i + 1; j < plans.size(); ++j) {
      const described_service &second = *plans[j].wanted;
      if (!second.exist) continue;
      std::wstring second_names[] = {second.name, second.wanted(row).text};
      const std::wstring *clash = nullptr;
      for (const std::wstring &a : first_names)
        for (const std::wstring &b : second_names)
          if (!clash && names_equal(a.c_str(), b.c_str())) clash = &a;
      if (!clash) continue;
      write_message(stderr, MSG_DOCUMENT_NAMES_CLASH, first.name.c_str(), second.name.c_str(), clash->c_str());
      acceptable = false;
    }
  }
  return acceptable;
}

}  // namespace

bool plans_acceptable(SC_HANDLE manager, const std::vector<plan> &plans) {
  bool acceptable = document_names_acceptable(plans);
  for (const plan &planned : plans) {
    if (!planned.wanted->exist) continue;
    acceptable = account_acceptable(planned) && acceptable;
    acceptable = names_acceptable(manager, planned) && acceptable;
    acceptable = dependencies_acceptable(manager, planned, plans) && acceptable;
  }
  return acceptable;
}
