// Helpers of the service manager, account and control tests: expected console texts, the stored
// configuration of a service, its registry values, services that are deleted at the end of a
// test whatever happens, and the console output of code run inside the test process.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "harness/harness.h"
#include "catalogue.h"

// A text as kovi's console output shows it: every line end, stored CR LF or bare LF, is CR LF.
inline std::wstring console_text(const std::wstring &text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;
    if (text[i] == L'\n') out += L'\r';
    out += text[i];
  }
  return out;
}

// A message of the table formatted with its inserts, as kovi prints it.
inline std::wstring expected_message(DWORD id, ...) {
  message_text text = load_message_text(id);
  if (!text) return L"<no message " + std::to_wstring(id) + L">";
  std::vector<wchar_t> buffer(MESSAGE_BOX_CAPACITY);
  va_list inserts;
  va_start(inserts, id);
  _vsnwprintf(buffer.data(), buffer.size() - 1, text.get(), inserts);
  va_end(inserts);
  return console_text(buffer.data());
}

// The system's text for an error, as kovi prints it.
inline std::wstring system_text(DWORD error) { return console_text(error_text(error)); }

// A line as kovi prints it without the message table ("%s: %s: %s").
inline std::wstring joined(std::initializer_list<std::wstring> parts, const wchar_t *separator = L": ") {
  std::wstring out;
  for (const std::wstring &part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

inline std::wstring service_key_path(const std::wstring &name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + name;
}

// A registry value under HKLM as stored; false when it can't be read.
inline bool read_value(const std::wstring &path, const wchar_t *value, std::vector<BYTE> *data, DWORD *type) {
  data->clear();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD bytes = 0;
  LONG error = RegQueryValueExW(key, value, nullptr, type, nullptr, &bytes);
  if (error == ERROR_SUCCESS) {
    data->resize(bytes);
    error = RegQueryValueExW(key, value, nullptr, type, data->data(), &bytes);
    data->resize(bytes);
  }
  RegCloseKey(key);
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

inline bool key_exists(const std::wstring &path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The service manager's configuration of a service, copied out.
struct stored_config {
  bool found = false;
  DWORD open_error = 0;
  DWORD service_type = 0, start_type = 0;
  std::wstring binary_path, display_name, account;
};

inline stored_config read_config(const std::wstring &name) {
  stored_config config;
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_QUERY_CONFIG) : nullptr;
  if (!service) config.open_error = GetLastError();
  if (service) {
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed + sizeof(QUERY_SERVICE_CONFIGW));
    auto *q = reinterpret_cast<QUERY_SERVICE_CONFIGW *>(buffer.data());
    if (QueryServiceConfigW(service, q, static_cast<DWORD>(buffer.size()), &needed)) {
      config.found = true;
      config.service_type = q->dwServiceType;
      config.start_type = q->dwStartType;
      config.binary_path = q->lpBinaryPathName ? q->lpBinaryPathName : L"";
      config.display_name = q->lpDisplayName ? q->lpDisplayName : L"";
      config.account = q->lpServiceStartName ? q->lpServiceStartName : L"";
    }
    CloseServiceHandle(service);
  }
  if (manager) CloseServiceHandle(manager);
  return config;
}

// The service's current state, 0 when it can't be queried.
inline DWORD current_state(const std::wstring &name) {
  SERVICE_STATUS status = {};
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS) : nullptr;
  if (service) QueryServiceStatus(service, &status);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return status.dwCurrentState;
}

// True when the service manager no longer knows the name (a service marked for deletion whose
// last handle is still open counts as still there).
inline bool service_gone(const std::wstring &name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  DWORD error = service ? 0 : GetLastError();
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return error == ERROR_SERVICE_DOES_NOT_EXIST;
}

// Deletes the service of this name (if there is one) and its registry key when the test ends,
// also when it fails half-way: for services that the code under test creates.
struct removed_at_end {
  std::wstring name;
  explicit removed_at_end(std::wstring service_name) : name(std::move(service_name)) {}
  removed_at_end(const removed_at_end &) = delete;
  removed_at_end &operator=(const removed_at_end &) = delete;
  ~removed_at_end() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager) {
      SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS);
      if (service) {
        SERVICE_STATUS status = {};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        DeleteService(service);
        CloseServiceHandle(service);
      }
      CloseServiceHandle(manager);
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str());
  }
};

// Creates an own-process, demand-start service directly through the service manager (binary:
// kovi.exe unless given), deleted at the end of the test.
struct plain_service : removed_at_end {
  bool created = false;
  DWORD type;
  plain_service(const std::wstring &service_name, const std::wstring &display_name,
                DWORD service_type = SERVICE_WIN32_OWN_PROCESS, DWORD start_type = SERVICE_DEMAND_START,
                const std::wstring &binary = L"\"" + kovi_exe() + L"\"")
      : removed_at_end(service_name), type(service_type) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return;
    SC_HANDLE service = CreateServiceW(manager, name.c_str(), display_name.c_str(), SERVICE_ALL_ACCESS, service_type,
                                       start_type, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    created = service != nullptr;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
  }
};

// Collects what code inside the test process writes to standard output and standard error, in
// the wide text mode kovi.exe gives its streams, from construction until text() is called.
class captured_output {
public:
  captured_output() : directory_(scratch_directory(L"kovicap")) {
    for (int i = 0; i < 2; ++i) {
      streams_[i].fd = i + 1;
      streams_[i].path = directory_ + (i ? L"\\err.txt" : L"\\out.txt");
      fflush(i ? stderr : stdout);
      streams_[i].saved = _dup(streams_[i].fd);
      int file = _wopen(streams_[i].path.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, 0600);
      _dup2(file, streams_[i].fd);
      _close(file);
      streams_[i].mode = _setmode(streams_[i].fd, _O_U16TEXT);
    }
  }
  ~captured_output() { finish(); }
  captured_output(const captured_output &) = delete;
  captured_output &operator=(const captured_output &) = delete;

  // Ends the capture; the texts stay available.
  void finish() {
    if (done_) return;
    done_ = true;
    for (int i = 0; i < 2; ++i) {
      fflush(i ? stderr : stdout);
      _setmode(streams_[i].fd, streams_[i].mode);
      _dup2(streams_[i].saved, streams_[i].fd);
      _close(streams_[i].saved);
      texts_[i] = utf16_from_bytes(read_file_bytes(streams_[i].path));
      DeleteFileW(streams_[i].path.c_str());
    }
    RemoveDirectoryW(directory_.c_str());
  }
  const std::wstring &out() {
    finish();
    return texts_[0];
  }
  const std::wstring &err() {
    finish();
    return texts_[1];
  }

private:
  struct stream {
    int fd = 0, saved = -1, mode = 0;
    std::wstring path;
  };
  std::wstring directory_;
  stream streams_[2];
  std::wstring texts_[2];
  bool done_ = false;
};
