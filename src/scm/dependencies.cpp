#include "base.h"
#include "owned.h"
#include "catalogue.h"
#include "scm.h"

#include <cwchar>

namespace {

constexpr wchar_t GROUP_ORDER_KEY[] = L"SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder";
constexpr wchar_t GROUP_ORDER_VALUE[] = L"List";
constexpr wchar_t EMPTY_LIST[2] = {L'\0', L'\0'};

}  // namespace

int select_dependencies(const wchar_t *stored, DWORD selector, wchar_t **list, DWORD *length) {
  *list = nullptr;
  *length = 0;
  if (!stored || !*stored) return 0;
  size_t total = list_length(stored);
  // Sized for the whole stored list and zero-filled, so that whatever is kept is a valid list.
  auto *selected = static_cast<wchar_t *>(heap_alloc_zero((total + 1) * sizeof(wchar_t)));
  if (!selected) return 4;
  if (selector == DEPENDENCY_ALL) {
    wmemcpy(selected, stored, total);
    *list = selected;
    *length = static_cast<DWORD>(total);
    return 0;
  }
  wchar_t *out = selected;
  for (const wchar_t *entry = stored; *entry; entry = next_list_entry(entry)) {
    DWORD kind = entry[0] == L'+' ? DEPENDENCY_GROUPS : DEPENDENCY_SERVICES;
    if (!(selector & kind)) continue;
    size_t characters = wcslen(entry) + 1;
    wmemcpy(out, entry, characters);
    out += characters;
  }
  *list = selected;
  *length = static_cast<DWORD>(out - selected) + 1;
  return 0;
}

int get_service_dependencies(const wchar_t *name, SC_HANDLE service, wchar_t **list, DWORD *length, DWORD selector) {
  if (!list) return 1;
  if (!length) return 2;
  *list = nullptr;
  *length = 0;
  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(name, service));
  if (!config) return 3;
  if (select_dependencies(config.get()->lpDependencies, selector, list, length)) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"lpDependencies", L"get_service_dependencies()");
    return 4;
  }
  return 0;
}

namespace {

// The system's group order as a heap list (null when the List value does not exist). Results: 0,
// 2 key not opened, 3 out of memory, 4 List not read.
int read_group_order(heap_ptr<wchar_t> *groups) {
  owned_key key;
  LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, GROUP_ORDER_KEY, 0, KEY_READ, key.put());
  if (error != ERROR_SUCCESS) {
    print_formatted(stderr, L"%s: %s\n", GROUP_ORDER_KEY, error_text(static_cast<DWORD>(error)));
    return 2;
  }
  DWORD bytes = 0;
  error = RegQueryValueExW(key.get(), GROUP_ORDER_VALUE, nullptr, nullptr, nullptr, &bytes);
  if (error == ERROR_FILE_NOT_FOUND) return 0;
  if (error != ERROR_SUCCESS) {
    print_formatted(stderr, L"%s\\%s: %s", GROUP_ORDER_KEY, GROUP_ORDER_VALUE, error_text(static_cast<DWORD>(error)));
    return 4;
  }
  // Two more characters of zeros end the list even when the stored value lacks its terminators
  // or has an odd number of bytes.
  groups->reset(static_cast<wchar_t *>(heap_alloc_zero(((bytes + 1) / sizeof(wchar_t) + 2) * sizeof(wchar_t))));
  if (!*groups) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"groups", L"set_service_dependencies()");
    return 3;
  }
  error =
      RegQueryValueExW(key.get(), GROUP_ORDER_VALUE, nullptr, nullptr, reinterpret_cast<BYTE *>(groups->get()), &bytes);
  if (error != ERROR_SUCCESS) {
    print_formatted(stderr, L"%s\\%s: %s", GROUP_ORDER_KEY, GROUP_ORDER_VALUE, error_text(static_cast<DWORD>(error)));
    return 4;
  }
  return 0;
}

// The group's name as the group order spells it, or null when the order does not know it.
const wchar_t *find_group(const wchar_t *groups, const wchar_t *group) {
  if (!groups || !*group) return nullptr;
  for (const wchar_t *entry = groups; *entry; entry = next_list_entry(entry)) {
    if (names_equal(entry, group)) return entry;
  }
  return nullptr;
}

}  // namespace

int write_dependencies(SC_HANDLE service, const wchar_t *list) {
  if (ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                           list, nullptr, nullptr, nullptr))
    return 0;
  DWORD error = GetLastError();
  write_message(stderr, MSG_CHANGE_CONFIG_FAILED, error_text(error));
  return -1;
}

namespace {

// Turns one entry into the name to store: "+" and the group as the order spells it, or the
// service's key name. Returns false (reported) for an entry that names nothing known.
bool accept_entry(SC_HANDLE manager, const wchar_t *groups, const wchar_t *entry, wchar_t *accepted) {
  bool known = false;
  if (entry[0] == L'+') {
    const wchar_t *group = find_group(groups, entry + 1);
    // A group name that would not fit its slot of the output list is refused like an unknown one.
    known = group && wcslen(group) + 1 < SERVICE_NAME_CAPACITY;
    if (known) {
      accepted[0] = L'+';
      copy_text(accepted + 1, SERVICE_NAME_CAPACITY - 1, group);
    }
  } else {
    owned_service service(open_service(manager, entry, SERVICE_QUERY_STATUS, accepted, SERVICE_NAME_CAPACITY));
    known = static_cast<bool>(service);
  }
  if (!known) print_formatted(stderr, L"%s: %s", entry, error_text(ERROR_SERVICE_DEPENDENCY_DELETED));
  return known;
}

}  // namespace

int set_service_dependencies(const wchar_t *, SC_HANDLE service, const wchar_t *dependencies) {
  if (!dependencies || !*dependencies) return write_dependencies(service, EMPTY_LIST);
  owned_service manager(open_service_manager_reported(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return 1;
  size_t entries = 0;
  bool any_group = false;
  for (const wchar_t *entry = dependencies; *entry; entry = next_list_entry(entry)) {
    ++entries;
    any_group = any_group || entry[0] == L'+';
  }
  // A list of services only never reads the group order.
  heap_ptr<wchar_t> groups;
  if (any_group) {
    int result = read_group_order(&groups);
    if (result) return result;
  }
  // Room for every canonical name (at most 255 characters and a terminator) and the final nulls.
  size_t capacity = entries * SERVICE_NAME_CAPACITY + 2;
  heap_ptr<wchar_t> list(static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t))));
  if (!list) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"dependencies", L"set_service_dependencies()");
    return 3;
  }
  wchar_t *out = list.get();
  for (const wchar_t *entry = dependencies; *entry; entry = next_list_entry(entry)) {
    wchar_t accepted[SERVICE_NAME_CAPACITY] = {};
    // The first entry refused ends the call with nothing written.
    if (!accept_entry(manager.get(), groups.get(), entry, accepted)) return 5;
    size_t characters = wcslen(accepted) + 1;
    wmemcpy(out, accepted, characters);
    out += characters;
  }
  groups.reset();
  manager.reset();
  return write_dependencies(service, list.get());
}
