// Throwaway services for system tests: created with the service manager's own API to run
// kovi.exe, configured by writing their Parameters key directly, and deleted when the test ends.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct test_service {
  std::wstring name;
  bool created = false;
  DWORD create_error = 0;

  // Creates an own-process, demand-start service named prefix + pid + counter whose binary is
  // the quoted path of kovi.exe beside the test executable.
  explicit test_service(const wchar_t *prefix = L"kovitest");
  // Stops the service (ending its process if it will not stop) and deletes it with its key.
  ~test_service();
  test_service(const test_service &) = delete;
  test_service &operator=(const test_service &) = delete;

  // Values under HKLM\SYSTEM\CurrentControlSet\Services\<name>\Parameters (or a subkey of it).
  bool set_string(const wchar_t *value, const std::wstring &text, DWORD type = REG_SZ,
                  const wchar_t *subkey = nullptr);
  bool set_number(const wchar_t *value, DWORD number, const wchar_t *subkey = nullptr);
  bool set_multi_string(const wchar_t *value, const std::vector<std::wstring> &strings);
  bool set_binary(const wchar_t *value, DWORD type, const void *data, DWORD bytes, const wchar_t *subkey = nullptr);
  bool delete_value(const wchar_t *value, const wchar_t *subkey = nullptr);
  // The exit action for one code ("3") or, with an empty code, the default action.
  bool set_exit_action(const std::wstring &code, const wchar_t *action);
  // Application, AppParameters and AppDirectory in one go, as an install would write them.
  bool set_application(const std::wstring &application, const std::wstring &parameters,
                       const std::wstring &directory);

  // Starts the service with optional start arguments, trying again while Wine's service manager
  // is busy starting another service (1055); false with the error on failure.
  bool start(const std::vector<std::wstring> &arguments = {}, DWORD *error = nullptr);
  bool control(DWORD code, SERVICE_STATUS *status = nullptr, DWORD *error = nullptr);
  SERVICE_STATUS_PROCESS status() const;
  // Polls the state every few milliseconds until it is `state` or the deadline passes.
  bool wait_for_state(DWORD state, DWORD timeout_ms) const;
  DWORD process_id() const;
  // Stops the service, waiting for STOPPED; ends its process if the stop does not complete.
  void stop_or_kill(DWORD timeout_ms = 20000);

  std::wstring parameters_key() const;
};
