// Registry helpers of the tests: values under HKLM read back as stored, and a scratch service key
// (no service behind it) that is deleted when the test begins and when it ends.
#pragma once

#include <windows.h>

#include <algorithm>
#include <map>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "harness/harness.h"
#include "owned.h"

inline std::wstring service_key_path(const std::wstring &name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + name;
}

// A registry value under HKLM as stored; false when it can't be read.
inline bool read_value(const std::wstring &path, const wchar_t *value, std::vector<BYTE> *data, DWORD *type) {
  data->clear();
  owned_key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
  DWORD bytes = 0;
  LONG error = RegQueryValueExW(key.get(), value, nullptr, type, nullptr, &bytes);
  if (error == ERROR_SUCCESS) {
    data->resize(bytes);
    error = RegQueryValueExW(key.get(), value, nullptr, type, data->data(), &bytes);
    data->resize(bytes);
  }
  return error == ERROR_SUCCESS;
}

// A string value without its terminator, "<absent>" when it can't be read.
inline std::wstring read_text(const std::wstring &path, const wchar_t *value) {
  std::vector<BYTE> data;
  DWORD type = 0;
  if (!read_value(path, value, &data, &type)) return L"<absent>";
  std::wstring text(reinterpret_cast<const wchar_t *>(data.data()), data.size() / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// A REG_MULTI_SZ value as its strings; empty when absent.
inline std::vector<std::wstring> read_list(const std::wstring &path, const wchar_t *value) {
  std::vector<BYTE> data;
  DWORD type = 0;
  std::vector<std::wstring> strings;
  if (!read_value(path, value, &data, &type)) return strings;
  const wchar_t *p = reinterpret_cast<const wchar_t *>(data.data());
  const wchar_t *end = p + data.size() / sizeof(wchar_t);
  while (p < end && *p) {
    std::wstring s(p, wcsnlen(p, static_cast<size_t>(end - p)));
    p += s.size() + 1;
    strings.push_back(s);
  }
  return strings;
}

// Writes a value under HKLM, creating the key when it is missing.
inline bool write_value(const std::wstring &path, const wchar_t *value, DWORD type, const void *data, DWORD bytes) {
  owned_key key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) !=
      ERROR_SUCCESS)
    return false;
  return RegSetValueExW(key.get(), value, 0, type, static_cast<const BYTE *>(data), bytes) == ERROR_SUCCESS;
}

// The strings each with its null and the final extra null, as REG_MULTI_SZ stores them.
inline std::wstring multi_string(const std::vector<std::wstring> &strings) {
  std::wstring block;
  for (const std::wstring &s : strings) block += s + L'\0';
  block += L'\0';
  return block;
}

inline bool remove_value(const std::wstring &path, const wchar_t *value) {
  owned_key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return false;
  return RegDeleteValueW(key.get(), value) == ERROR_SUCCESS;
}

inline bool key_exists(const std::wstring &path) {
  owned_key key;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// The names of the values of a key below HKLM, sorted; the unnamed value is "".
inline std::vector<std::wstring> value_names(const std::wstring &path) {
  std::vector<std::wstring> names;
  owned_key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    wchar_t value[256] = {};
    DWORD length = 256;
    if (RegEnumValueW(key.get(), i, value, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(value);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// HKLM\SYSTEM\CurrentControlSet\Services\<unique name> with its Parameters key, deleted when the
// test begins and when it ends.
struct scratch_key {
  std::wstring name;

  explicit scratch_key(const wchar_t *prefix = L"kovicfg") : name(unique_name(prefix)) { remove(); }
  ~scratch_key() { remove(); }
  scratch_key(const scratch_key &) = delete;
  scratch_key &operator=(const scratch_key &) = delete;

  std::wstring service_path() const { return service_key_path(name); }
  std::wstring path(const wchar_t *subkey = nullptr) const {
    std::wstring p = service_path() + L"\\Parameters";
    if (subkey) p += std::wstring(L"\\") + subkey;
    return p;
  }
  void remove() const { RegDeleteTreeW(HKEY_LOCAL_MACHINE, service_path().c_str()); }

  bool has_key(const wchar_t *subkey = nullptr) const {
    owned_key key;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path(subkey).c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
  }

  bool set(const wchar_t *value, DWORD type, const void *data, DWORD bytes, const wchar_t *subkey = nullptr) const {
    return write_value(path(subkey), value, type, data, bytes);
  }
  bool set_text(const wchar_t *value, const std::wstring &text, DWORD type = REG_SZ,
                const wchar_t *subkey = nullptr) const {
    return set(value, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)), subkey);
  }
  bool set_number(const wchar_t *value, DWORD number, const wchar_t *subkey = nullptr) const {
    return set(value, REG_DWORD, &number, sizeof number, subkey);
  }
  // The strings each with its null and the final extra null, as REG_MULTI_SZ.
  bool set_list(const wchar_t *value, const std::vector<std::wstring> &strings) const {
    std::wstring block = multi_string(strings);
    return set(value, REG_MULTI_SZ, block.data(), static_cast<DWORD>(block.size() * sizeof(wchar_t)));
  }

  // The names of the values under Parameters (or a subkey), sorted; the default value is "".
  std::vector<std::wstring> value_names(const wchar_t *subkey = nullptr) const { return ::value_names(path(subkey)); }
  bool has_value(const wchar_t *value, const wchar_t *subkey = nullptr) const {
    owned_key key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path(subkey).c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
    return RegQueryValueExW(key.get(), value, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  }
  // The stored bytes and type; type 0 and no bytes when the value can't be read.
  std::vector<BYTE> read(const wchar_t *value, DWORD *type, const wchar_t *subkey = nullptr) const {
    std::vector<BYTE> data;
    *type = 0;
    if (!read_value(path(subkey), value, &data, type)) {
      data.clear();
      *type = 0;
    }
    return data;
  }
  // A string value as stored, without its terminator.
  std::wstring text(const wchar_t *value, DWORD *type = nullptr, const wchar_t *subkey = nullptr) const {
    DWORD stored = 0;
    std::vector<BYTE> data = read(value, &stored, subkey);
    if (type) *type = stored;
    std::wstring s(reinterpret_cast<const wchar_t *>(data.data()), data.size() / sizeof(wchar_t));
    while (!s.empty() && s.back() == L'\0') s.pop_back();
    return s;
  }
  DWORD number(const wchar_t *value, DWORD *type = nullptr) const {
    DWORD stored = 0, n = 0;
    std::vector<BYTE> data = read(value, &stored);
    if (type) *type = stored;
    memcpy(&n, data.data(), std::min<size_t>(data.size(), sizeof n));
    return n;
  }

  // Creates the service's own key, or its Parameters key, as a volatile key. Below a volatile key
  // the registry refuses the non-volatile keys that kovi creates (ERROR_CHILD_MUST_BE_VOLATILE):
  // a Parameters key that cannot be opened, or an AppExit key that cannot be created.
  bool make_service_key_volatile() const { return create_volatile(service_path()); }
  bool make_parameters_volatile() const { return create_volatile(path()); }
  static bool create_volatile(const std::wstring &key_path) {
    owned_key key;
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, key.put(), nullptr) == ERROR_SUCCESS;
  }

  // The Parameters key opened for reading and writing.
  owned_key open(const wchar_t *subkey = nullptr) const {
    owned_key key;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path(subkey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                    nullptr);
    return key;
  }
};

// Every value of a key and its subkeys: "subkey\name" → type and data.
using registry_values = std::map<std::wstring, std::pair<DWORD, std::vector<BYTE>>>;

inline void read_tree(HKEY key, const std::wstring &prefix, registry_values *values) {
  for (DWORD i = 0;; ++i) {
    wchar_t name[16384];
    DWORD length = static_cast<DWORD>(std::size(name)), type = 0, bytes = 0;
    if (RegEnumValueW(key, i, name, &length, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) break;
    std::vector<BYTE> data(bytes);
    length = static_cast<DWORD>(std::size(name));
    RegEnumValueW(key, i, name, &length, nullptr, &type, data.data(), &bytes);
    data.resize(bytes);
    (*values)[prefix + name] = {type, data};
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD length = static_cast<DWORD>(std::size(name));
    if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    owned_key subkey;
    if (RegOpenKeyExW(key, name, 0, KEY_READ, subkey.put()) == ERROR_SUCCESS)
      read_tree(subkey.get(), prefix + name + L"\\", values);
  }
}

inline registry_values service_values(const std::wstring &name) {
  registry_values values;
  owned_key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS)
    read_tree(key.get(), L"", &values);
  return values;
}

inline std::string describe_values(const registry_values &values) {
  std::string text;
  for (const auto &[name, value] : values) {
    text += utf8(name) + " type " + std::to_string(value.first);
    if (value.first == REG_SZ || value.first == REG_EXPAND_SZ || value.first == REG_MULTI_SZ) {
      std::wstring data(reinterpret_cast<const wchar_t *>(value.second.data()), value.second.size() / sizeof(wchar_t));
      for (wchar_t &c : data)
        if (!c) c = L'|';
      text += " \"" + utf8(data) + "\"";
    } else {
      text += " bytes";
      for (BYTE byte : value.second) {
        text += ' ';
        text += std::to_string(byte);
      }
    }
    text += "\n";
  }
  return text;
}
