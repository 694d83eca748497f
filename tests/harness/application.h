// A throwaway service that runs the test application, the files through which the application
// tells what happened, and the processes it leaves.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "harness/events.h"
#include "harness/harness.h"
#include "harness/services.h"

// A service whose Application is the test application, with a scratch folder for its files.
struct app_service {
  test_service service;
  std::wstring directory;
  std::wstring event_file;  // the application's --event-file
  event_mark mark;
  // The service process of the last start, kept open so that its end and exit code stay visible.
  DWORD pid = 0;
  HANDLE process = nullptr;

  app_service();
  ~app_service();
  app_service(const app_service &) = delete;
  app_service &operator=(const app_service &) = delete;
  // Application, AppParameters ("--event-file <events> " + options) and AppDirectory.
  bool configure(const std::wstring &options);
  std::wstring file(const wchar_t *name) const;
  // Starts the service (recording its process) and, for the second form, waits until it runs.
  bool start();
  bool start_and_wait_running(DWORD timeout_ms = 30000);
  // kovi's entries since the mark from this service's process.
  std::vector<logged_event> events(DWORD id) const;
  bool wait_event(DWORD id, logged_event *found, size_t count = 1, DWORD timeout_ms = 30000) const;
  // The service process's exit code once it has ended (false while it runs).
  bool process_ended(DWORD timeout_ms, DWORD *code) const;
  // The application's event lines so far, and a wait for the count-th line starting with prefix.
  std::vector<std::string> event_lines() const;
  bool wait_for_line(const std::string &prefix, size_t count = 1, DWORD timeout_ms = 30000) const;
  size_t count_lines(const std::string &prefix) const;
  // The pid from the count-th line that starts with prefix ("start" lines carry pid=).
  DWORD pid_of_line(const std::string &prefix, size_t count = 1) const;
};

// The test application's report as key=value pairs; keys may repeat (arg[i], env, child).
struct app_report {
  std::vector<std::pair<std::string, std::string>> entries;
  std::string value(const std::string &key) const;
  std::vector<std::string> values(const std::string &key) const;
};
// Waits until the report exists and is complete (ends with end=ok).
bool read_report(const std::wstring &path, app_report *report, DWORD timeout_ms = 30000);

// The first entry with this identifier after the mark, from `pid` unless 0.
bool process_alive(DWORD pid);
// Waits for the process to end; its exit code in *code when given.
bool wait_process_end(DWORD pid, DWORD timeout_ms, DWORD *code = nullptr);
void end_process(DWORD pid);
std::wstring number(DWORD value);
