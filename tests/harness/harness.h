// Test helpers shared by the unit and system tests. They are Windows programs: the same
// executables run under Wine here and on a real Windows machine.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// Called by the tests' wmain before any test: the start-up that kovi's own entry does for the
// code under test (error text slot, optional imports, administrator flag).
void harness_start();

// Folder of the running test executable; kovi.exe and the test application sit beside it.
std::wstring module_directory();
std::wstring kovi_exe();
std::wstring testapp_exe();

// A name unique to this test process and call, for throwaway services, keys and files.
std::wstring unique_name(const wchar_t *prefix);

// A scratch folder of its own for each call, under the temporary folder.
std::wstring scratch_directory(const wchar_t *prefix);

// Quotes one argument the way CommandLineToArgvW and the CRT read it back.
std::wstring quote_argument(const std::wstring &argument);

std::string read_file_bytes(const std::wstring &path);
void write_file_bytes(const std::wstring &path, const std::string &bytes);
std::wstring utf16_from_bytes(const std::string &bytes);
std::string utf8(const std::wstring &text);
std::wstring widen(const std::string &utf8_text);

struct run_options {
  DWORD timeout_ms = 60000;
  // Extra NAME=VALUE entries added to (or replacing in) the inherited environment.
  std::vector<std::wstring> environment;
  // Give the child a standard input handle (an empty pipe) as when it is started by hand.
  bool with_stdin = true;
  // What the child reads on that pipe before its end.
  std::string input;
  // Share the test's console, as a program started from a command prompt does.
  bool with_console = true;
  // The whole command line as it stands, instead of the quoted program and arguments.
  std::wstring command_line;
  // The child's standard output instead of a pipe, as it stands (it need not be a valid handle);
  // run_result::out is then empty.
  HANDLE stdout_handle = nullptr;
  // The window station and desktop the program starts on ("WinSta0\name"); empty: this one's.
  std::wstring desktop;
  // A job the child runs in from its first instruction.
  HANDLE job = nullptr;
};

struct run_result {
  // (DWORD)-1 when the program could not be started, with the error in start_error.
  DWORD exit_code = 0;
  DWORD start_error = 0;
  bool timed_out = false;
  DWORD pid = 0;
  std::string out_bytes, err_bytes;
  // The streams decoded from UTF-8, which kovi writes to a file or pipe.
  std::wstring out, err;
};

// Starts a program with its standard output and error captured, waits for it (killing it at the
// deadline) and returns what it printed.
run_result run_program(const std::wstring &program, const std::vector<std::wstring> &arguments,
                       const run_options &options = {});
run_result run_kovi(const std::vector<std::wstring> &arguments, const run_options &options = {});

// Polls `condition` every few milliseconds until it holds or the deadline passes.
template <typename F>
bool wait_until(DWORD timeout_ms, F condition) {
  ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(20);
  }
}

// True when running under Wine, for the checks that Wine cannot answer.
bool under_wine();
