// Helpers of the configuration store's tests: a throwaway service key in the real registry (no
// service behind it), records that clean themselves up, and this process's event-log entries.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "harness/events.h"
#include "harness/harness.h"

// HKLM\SYSTEM\CurrentControlSet\Services\<unique name> with its Parameters key, deleted when the
// test begins and when it ends.
struct scratch_key {
  std::wstring name;

  explicit scratch_key(const wchar_t *prefix = L"kovicfg") : name(unique_name(prefix)) { remove(); }
  ~scratch_key() { remove(); }
  scratch_key(const scratch_key &) = delete;
  scratch_key &operator=(const scratch_key &) = delete;

  std::wstring service_path() const { return L"SYSTEM\\CurrentControlSet\\Services\\" + name; }
  std::wstring path(const wchar_t *subkey = nullptr) const {
    std::wstring p = service_path() + L"\\Parameters";
    if (subkey) p += std::wstring(L"\\") + subkey;
    return p;
  }
  void remove() const { RegDeleteTreeW(HKEY_LOCAL_MACHINE, service_path().c_str()); }

  bool has_key(const wchar_t *subkey = nullptr) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }

  bool set(const wchar_t *value, DWORD type, const void *data, DWORD bytes, const wchar_t *subkey = nullptr) const {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path(subkey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
      return false;
    LONG error = RegSetValueExW(key, value, 0, type, static_cast<const BYTE *>(data), bytes);
    RegCloseKey(key);
    return error == ERROR_SUCCESS;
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
    std::wstring block;
    for (const std::wstring &s : strings) block += s + L'\0';
    block += L'\0';
    return set(value, REG_MULTI_SZ, block.data(), static_cast<DWORD>(block.size() * sizeof(wchar_t)));
  }

  // The names of the values under Parameters (or a subkey), sorted; the default value is "".
  std::vector<std::wstring> value_names(const wchar_t *subkey = nullptr) const {
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    for (DWORD i = 0;; ++i) {
      wchar_t value[256] = {};
      DWORD length = 256;
      if (RegEnumValueW(key, i, value, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.emplace_back(value);
    }
    RegCloseKey(key);
    std::sort(names.begin(), names.end());
    return names;
  }
  bool has_value(const wchar_t *value, const wchar_t *subkey = nullptr) const {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    LONG error = RegQueryValueExW(key, value, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return error == ERROR_SUCCESS;
  }
  // The stored bytes and type; type 0 and no bytes when the value can't be read.
  std::vector<BYTE> read(const wchar_t *value, DWORD *type, const wchar_t *subkey = nullptr) const {
    std::vector<BYTE> data;
    *type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path(subkey).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return data;
    DWORD bytes = 0, stored = 0;
    if (RegQueryValueExW(key, value, nullptr, &stored, nullptr, &bytes) == ERROR_SUCCESS) {
      data.resize(bytes);
      if (RegQueryValueExW(key, value, nullptr, &stored, data.data(), &bytes) == ERROR_SUCCESS) {
        data.resize(bytes);
        *type = stored;
      } else {
        data.clear();
      }
    }
    RegCloseKey(key);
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

  // The Parameters key opened for reading and writing; closed by the caller.
  HKEY open(const wchar_t *subkey = nullptr) const {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path(subkey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    return key;
  }
};

struct key_closer {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using test_key = std::unique_ptr<std::remove_pointer_t<HKEY>, key_closer>;

struct record_deleter {
  void operator()(kovi_service_t *service) const { cleanup_kovi_service(service); }
};
using test_record = std::unique_ptr<kovi_service_t, record_deleter>;

// A fresh record named after the scratch key; with defaults as the installer and the editor set them.
inline test_record make_record(const scratch_key &key, bool defaults = true) {
  test_record record(alloc_kovi_service());
  if (record) {
    if (defaults) set_service_defaults(record.get());
    wcsncpy(record->name, key.name.c_str(), SERVICE_NAME_CAPACITY - 1);
  }
  return record;
}

// This process's entries after the mark.
inline std::vector<logged_event> my_events(const event_mark &mark) {
  return events_since(mark, GetCurrentProcessId());
}
inline std::vector<DWORD> event_ids(const std::vector<logged_event> &events) {
  std::vector<DWORD> ids;
  for (const logged_event &e : events) ids.push_back(e.id);
  return ids;
}
// The first entry with this identifier, or null.
inline const logged_event *find_event(const std::vector<logged_event> &events, DWORD id) {
  for (const logged_event &e : events)
    if (e.id == id) return &e;
  return nullptr;
}
inline std::wstring expanded(const wchar_t *text) {
  wchar_t buffer[32767] = {};
  ExpandEnvironmentStringsW(text, buffer, 32767);
  return buffer;
}
