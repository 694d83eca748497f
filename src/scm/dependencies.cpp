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

config_read select_dependencies(const wchar_t *stored, DWORD selector, wchar_t **list, DWORD *length) {
  *list = nullptr;
  *length = 0;
  if (!stored || !*stored) return config_read::read;
  size_t total = list_length(stored);
  // Sized for the whole stored list and zero-filled, so that whatever is kept is a valid list.
  auto *selected = static_cast<wchar_t *>(heap_alloc_zero((total + 1) * sizeof(wchar_t)));
  if (!selected) return config_read::out_of_memory;
  if (selector == DEPENDENCY_ALL) {
    wmemcpy(selected, stored, total);
    *list = selected;
    *length = static_cast<DWORD>(total);
    return config_read::read;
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
  return config_read::read;
}

config_read get_service_dependencies(const wchar_t *name, SC_HANDLE service, wchar_t **list, DWORD *length,
                                     DWORD selector) {
  if (!list) return config_read::missing_argument;
  if (!length) return config_read::missing_argument;
  *list = nullptr;
  *length = 0;
  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(name, service));
  if (!config) return config_read::configuration_not_read;
  if (select_dependencies(config.get()->lpDependencies, selector, list, length) != config_read::read) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"lpDependencies", L"get_service_dependencies()");
    return config_read::out_of_memory;
  }
  return config_read::read;
}

namespace {

// The system's group order as a heap list (null when the List value does not exist): written
// (nothing yet, but nothing failed), or the step that failed.
dependencies_write read_group_order(heap_ptr<wchar_t> *groups) {
  owned_key key;
  LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, GROUP_ORDER_KEY, 0, KEY_READ, key.put());
  if (error != ERROR_SUCCESS) {
    print_formatted(stderr, L"%s: %s\n", GROUP_ORDER_KEY, error_text(static_cast<DWORD>(error)));
    return dependencies_write::group_order_not_opened;
  }
  DWORD bytes = 0;
  error = RegQueryValueExW(key.get(), GROUP_ORDER_VALUE, nullptr, nullptr, nullptr, &bytes);
  if (error == ERROR_FILE_NOT_FOUND) return dependencies_write::written;
  if (error != ERROR_SUCCESS) {
    print_formatted(stderr, L"%s\\%s: %s", GROUP_ORDER_KEY, GROUP_ORDER_VALUE, error_text(static_cast<DWORD>(error)));
    return dependencies_write::groups_not_read;
  }
  // Two more characters of zeros end the list even when the stored value lacks its terminators
  // or has an odd number of bytes.
  groups->reset(static_cast<wchar_t *>(heap_alloc_zero(((bytes + 1) / sizeof(wchar_t) + 2) * sizeof(wchar_t))));
  if (!*groups) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"groups", L"set_service_dependencies()");
    return dependencies_write::out_of_memory;
  }
  error =
      RegQueryValueExW(key.get(), GROUP_ORDER_VALUE, nullptr, nullptr, reinterpret_cast<BYTE *>(groups->get()), &bytes);
  if (error != ERROR_SUCCESS) {
    print_formatted(stderr, L"%s\\%s: %s", GROUP_ORDER_KEY, GROUP_ORDER_VALUE, error_text(static_cast<DWORD>(error)));
    return dependencies_write::groups_not_read;
  }
  return dependencies_write::written;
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

dependencies_write write_dependencies(SC_HANDLE service, const wchar_t *list) {
  if (ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                           list, nullptr, nullptr, nullptr))
    return dependencies_write::written;
  DWORD error = GetLastError();
  write_message(stderr, MSG_CHANGE_CONFIG_FAILED, error_text(error));
  return dependencies_write::change_failed;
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

dependencies_write set_service_dependencies(const wchar_t *, SC_HANDLE service, const wchar_t *dependencies) {
  if (!dependencies || !*dependencies) return write_dependencies(service, EMPTY_LIST);
  owned_service manager(open_service_manager_reported(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return dependencies_write::no_manager;
  size_t entries = 0;
  bool any_group = false;
  for (const wchar_t *entry = dependencies; *entry; entry = next_list_entry(entry)) {
    ++entries;
    any_group = any_group || entry[0] == L'+';
  }
  // A list of services only never reads the group order.
  heap_ptr<wchar_t> groups;
  if (any_group) {
    dependencies_write result = read_group_order(&groups);
    if (result != dependencies_write::written) return result;
  }
  // Room for every canonical name (at most 255 characters and a terminator) and the final nulls.
  size_t capacity = entries * SERVICE_NAME_CAPACITY + 2;
  heap_ptr<wchar_t> list(static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t))));
  if (!list) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"dependencies", L"set_service_dependencies()");
    return dependencies_write::out_of_memory;
  }
  wchar_t *out = list.get();
  for (const wchar_t *entry = dependencies; *entry; entry = next_list_entry(entry)) {
    wchar_t accepted[SERVICE_NAME_CAPACITY] = {};
    // The first entry refused ends the call with nothing written.
    if (!accept_entry(manager.get(), groups.get(), entry, accepted)) return dependencies_write::unknown_entry;
    size_t characters = wcslen(accepted) + 1;
    wmemcpy(out, accepted, characters);
    out += characters;
  }
  groups.reset();
  manager.reset();
  return write_dependencies(service, list.get());
}
