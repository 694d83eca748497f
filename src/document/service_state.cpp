#include "document_internal.h"
#include "accounts.h"
#include "catalogue.h"
#include "scm.h"

#include <cwchar>
#include <iterator>
#include <string>

bool is_row(const settings_t *row, setting_handler set_handler) { return row->set == set_handler; }

size_t setting_count() {
  size_t count = 0;
  while (settings[count].name) ++count;
  return count;
}

size_t row_with(setting_handler set_handler) {
  size_t index = 0;
  while (settings[index].name && settings[index].set != set_handler) ++index;
  return index;
}

size_t row_named(const wchar_t *name) { return static_cast<size_t>(find_setting(name) - settings); }

setting_kind kind_of(const settings_t *row) {
  if (is_row(row, native_set_name)) return setting_kind::name;
  if (row->additional & SETTING_SUBPARAM_SET) return setting_kind::exit_actions;
  if (row->type == REG_DWORD) return setting_kind::number;
  if (row->additional & SETTING_MULTILINE) return setting_kind::list;
  return setting_kind::text;
}

namespace {

// The folder an install gives as the startup directory: the application's, without the quotes
// the path may have been stored with.
std::wstring application_folder(const std::wstring &application) {
  std::wstring path = application;
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
  std::vector<wchar_t> buffer(path.begin(), path.end());
  buffer.push_back(L'\0');
  cut_to_directory(buffer.data());
  return buffer.data();
}

// A processor list by the processors it names; All (or nothing) is every processor, 0.
bool affinity_mask(const std::wstring &text, ULONGLONG *mask) {
  *mask = 0;
  if (text.empty() || names_equal(text.c_str(), L"All")) return true;
  return list_to_mask(text.c_str(), mask) == affinity_conversion::converted;
}

bool accounts_match(const std::wstring &actual, const std::wstring &wanted) {
  if (names_equal(actual.c_str(), wanted.c_str())) return true;
  if (is_local_system(actual.c_str()) && is_local_system(wanted.c_str())) return true;
  // The service accounts have several spellings; the stored one is that of the set.
  const wchar_t *actual_known = well_known_username(actual.c_str());
  const wchar_t *wanted_known = actual_known ? well_known_username(wanted.c_str()) : nullptr;
  return actual_known && wanted_known && names_equal(actual_known, wanted_known);
}

// A group is stored and shown with its "+"; a document may leave it out.
std::wstring without_plus(const std::wstring &entry) { return entry.starts_with(L"+") ? entry.substr(1) : entry; }

bool lists_match(const settings_t *row, const std::vector<std::wstring> &actual,
                 const std::vector<std::wstring> &wanted) {
  if (actual.size() != wanted.size()) return false;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (is_row(row, native_set_dependongroup)) {
      if (!names_equal(without_plus(actual[i]).c_str(), without_plus(wanted[i]).c_str())) return false;
    } else if (is_row(row, native_set_dependonservice)) {
      if (!names_equal(actual[i].c_str(), wanted[i].c_str())) return false;
    } else if (actual[i] != wanted[i]) {
      return false;
    }
  }
  return true;
}

std::vector<std::wstring> lines_of(const wchar_t *text) {
  std::vector<std::wstring> lines;
  for (const wchar_t *p = text; p && *p;) {
    size_t length = wcscspn(p, L"\r\n");
    if (length) lines.emplace_back(p, length);
    p += length;
    while (*p == L'\r' || *p == L'\n') ++p;
  }
  return lines;
}

// Whether the row's get handler reads a value stored with this type. The plain handlers of
// numbers, texts and lists read one type each; the others (a priority stored as its class, the
// exit actions' key) are left to tell for themselves.
bool type_readable(const settings_t *row, DWORD type) {
  if (row->get == setting_get_number) return type == REG_DWORD;
  if (row->get == setting_get_string || row->get == setting_get_directory)
    return type == REG_SZ || type == REG_EXPAND_SZ;
  if (row->get == setting_get_environment) return type == REG_MULTI_SZ;
  return true;
}

std::wstring type_name(DWORD type) {
  static const wchar_t *const names[] = {L"REG_NONE",
                                         L"REG_SZ",
                                         L"REG_EXPAND_SZ",
                                         L"REG_BINARY",
                                         L"REG_DWORD",
                                         L"REG_DWORD_BIG_ENDIAN",
                                         L"REG_LINK",
                                         L"REG_MULTI_SZ",
                                         L"REG_RESOURCE_LIST",
                                         L"REG_FULL_RESOURCE_DESCRIPTOR",
                                         L"REG_RESOURCE_REQUIREMENTS_LIST",
                                         L"REG_QWORD"};
  if (type < std::size(names)) return names[type];
  return L"type " + std::to_wstring(type);
}

}  // namespace

setting_value default_value(const settings_t *row, const std::wstring &name, const std::wstring &application) {
  setting_value value;
  switch (kind_of(row)) {
    case setting_kind::number: value.number = row->default_value.number; break;
    case setting_kind::name: value.text = name; break;
    case setting_kind::text:
      if (is_row(row, native_set_displayname))
        value.text = name;
      else if (names_equal(row->name, VALUE_APP_DIRECTORY))
        value.text = application_folder(application);
      else if (is_row(row, native_set_start))
        value.text = startup_names[STARTUP_AUTOMATIC];
      else if (is_row(row, native_set_type))
        value.text = service_type_name(SERVICE_WIN32_OWN_PROCESS);
      else if (is_row(row, setting_set_affinity))
        value.text = L"All";
      else if (row->default_value.text)
        value.text = row->default_value.text;
      break;
    case setting_kind::list:
    case setting_kind::exit_actions: break;
  }
  return value;
}

bool values_match(const settings_t *row, const setting_value &actual, const setting_value &wanted) {
  if (!actual.unreadable.empty() || !wanted.unreadable.empty()) return false;
  switch (kind_of(row)) {
    case setting_kind::number: return actual.number == wanted.number;
    case setting_kind::exit_actions: return actual.actions == wanted.actions;
    case setting_kind::list: return lists_match(row, actual.list, wanted.list);
    case setting_kind::name: return names_equal(actual.text.c_str(), wanted.text.c_str());
    case setting_kind::text: break;
  }
  if (is_row(row, setting_set_affinity)) {
    ULONGLONG actual_mask = 0, wanted_mask = 0;
    if (affinity_mask(actual.text, &actual_mask) && affinity_mask(wanted.text, &wanted_mask))
      return actual_mask == wanted_mask;
    return actual.text == wanted.text;
  }
  if (is_row(row, setting_set_priority) || is_row(row, native_set_start) || is_row(row, native_set_type))
    return names_equal(actual.text.c_str(), wanted.text.c_str());
  if (is_row(row, native_set_objectname)) return accounts_match(actual.text, wanted.text);
  return actual.text == wanted.text;
}

json value_json(const settings_t *row, const setting_value &value) {
  if (!value.unreadable.empty()) return nullptr;
  switch (kind_of(row)) {
    case setting_kind::number: return value.number;
    case setting_kind::name:
    case setting_kind::text: return utf8_of(value.text);
    case setting_kind::list: {
      json list = json::array();
      for (const std::wstring &entry : value.list) list.push_back(utf8_of(entry));
      return list;
    }
    case setting_kind::exit_actions: break;
  }
  json actions = json::object();
  actions["default"] = utf8_of(exit_action_names[value.actions.default_action]);
  for (const auto &[code, action] : value.actions.codes)
    actions[utf8_of(number_text(code).text)] = utf8_of(exit_action_names[action]);
  return actions;
}

json state_document(const service_state &state) {
  json document = json::object();
  document["name"] = utf8_of(state.name);
  const std::wstring &application = state.values[row_named(VALUE_APPLICATION)].text;
  for (size_t i = 0; settings[i].name; ++i) {
    const settings_t *row = &settings[i];
    // The binary is this program itself wherever it was copied to: a document leaves it alone.
    if (kind_of(row) == setting_kind::name || is_row(row, native_set_imagepath)) continue;
    if (!state.values[i].unreadable.empty()) continue;
    if (values_match(row, state.values[i], default_value(row, state.name, application))) continue;
    document[utf8_of(row->name)] = value_json(row, state.values[i]);
  }
  return document;
}

open_outcome open_described_service(SC_HANDLE manager, const std::wstring &name, DWORD access, bool writable,
                                    opened_service *service) {
  service->handle.reset(OpenServiceW(manager, name.c_str(), access));
  if (!service->handle) {
    DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return open_outcome::missing;
    write_message(stderr, MSG_DOCUMENT_SERVICE_UNREADABLE, name.c_str(), error_text(error));
    return open_outcome::failed;
  }
  wchar_t key_name[SERVICE_NAME_CAPACITY] = {};
  copy_text(key_name, std::size(key_name), name.c_str());
  wchar_t display[SERVICE_NAME_CAPACITY] = {};
  DWORD display_length = static_cast<DWORD>(std::size(display));
  if (GetServiceDisplayNameW(manager, name.c_str(), display, &display_length))
    stored_case_key_name(manager, name.c_str(), display, key_name, std::size(key_name));
  service->name = key_name;

  // A service without an Application is not kovi's, whatever its binary: nothing of it is read
  // or changed, and its Parameters key is not created.
  wchar_t path[REGISTRY_PATH_CAPACITY] = {};
  if (registry_key_path(key_name, nullptr, path, std::size(path)) != format_result::formatted)
    return open_outcome::not_managed;
  owned_key probe;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, probe.put()) != ERROR_SUCCESS)
    return open_outcome::not_managed;
  DWORD bytes = 0;
  LONG error = RegGetValueW(probe.get(), nullptr, VALUE_APPLICATION,
                            RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &bytes);
  if (error != ERROR_SUCCESS || bytes <= sizeof(wchar_t)) return open_outcome::not_managed;
  probe.reset();
  service->parameters.reset(open_registry(key_name, nullptr, writable ? KEY_READ | KEY_WRITE : KEY_READ));
  if (!service->parameters) {
    write_message(stderr, MSG_DOCUMENT_SERVICE_UNREADABLE, key_name, error_text(ERROR_FILE_NOT_FOUND));
    return open_outcome::failed;
  }
  return open_outcome::opened;
}

bool read_service_state(const opened_service &service, service_state *state) {
  state->name = service.name;
  state->exists = true;
  SERVICE_STATUS status = {};
  state->current_state = QueryServiceStatus(service.handle.get(), &status) ? status.dwCurrentState : SERVICE_STOPPED;
  state->values.assign(setting_count(), setting_value{});
  const wchar_t *name = service.name.c_str();
  for (size_t i = 0; settings[i].name; ++i) {
    const settings_t *row = &settings[i];
    setting_value &value = state->values[i];
    setting_kind kind = kind_of(row);
    if (kind == setting_kind::name) {
      value.text = service.name;
      continue;
    }
    if (kind == setting_kind::exit_actions) {
      stored_exit_actions stored;
      if (read_exit_actions(name, &stored) != EXIT_CODE_SUCCESS) return false;
      value.actions.default_action = stored.default_action;
      for (size_t code = 0; code < stored.count; ++code)
        value.actions.codes[stored.codes[code].code] = stored.codes[code].action;
      continue;
    }
    DWORD stored_type = REG_NONE;
    if (!row->native &&
        RegQueryValueExW(service.parameters.get(), row->name, nullptr, &stored_type, nullptr, nullptr) ==
            ERROR_SUCCESS &&
        !type_readable(row, stored_type)) {
      value.unreadable = type_name(stored_type);
      continue;
    }
    value_t fetched = {};
    setting_result result = row->native ? get_native_setting(name, service.handle.get(), row, &fetched, nullptr)
                                        : get_setting(name, service.parameters.get(), row, &fetched, nullptr);
    if (result == SETTING_FAILED) return false;
    if (kind == setting_kind::number) {
      value.number = fetched.numeric;
      continue;
    }
    heap_ptr<wchar_t> text(fetched.string);
    if (kind == setting_kind::list)
      value.list = lines_of(text.get());
    else if (text)
      value.text = text.get();
  }
  return true;
}
