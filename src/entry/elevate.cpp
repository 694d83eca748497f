#include "entry.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>
#include <shellapi.h>

const wchar_t *elevated_parameters(const wchar_t *command_line, const wchar_t *program_name) {
  size_t length = wcslen(command_line);
  size_t n = wcslen(program_name) + 1;
  if (command_line[0] == L'"') n += 2;
  if (n > length) n = length;
  const wchar_t *parameters = command_line + n;
  while (*parameters == L' ' || *parameters == L'\t') ++parameters;
  return parameters;
}

int elevate(int argc, wchar_t **argv, DWORD message_id) {
  write_message(stderr, message_id);
  if (argc < 1) return EXIT_CODE_ELEVATION_FAILED;

  heap_ptr<wchar_t> path(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  if (!path) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"GetModuleFileName()", L"elevate()");
    return EXIT_CODE_IMPORTS_FAILED;
  }
  GetModuleFileNameW(nullptr, path.get(), PATH_CAPACITY);

  heap_ptr<wchar_t> command_line(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  if (!command_line) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"GetCommandLine()", L"elevate()");
    return EXIT_CODE_IMPORTS_FAILED;
  }
  wcsncpy(command_line.get(), GetCommandLineW(), PATH_CAPACITY - 1);

  SHELLEXECUTEINFOW execute = {};
  execute.cbSize = sizeof execute;
  execute.lpVerb = L"runas";
  execute.lpFile = path.get();
  execute.lpParameters = elevated_parameters(command_line.get(), argv[0]);
  execute.nShow = SW_SHOW;
  return ShellExecuteExW(&execute) ? EXIT_CODE_SUCCESS : EXIT_CODE_ELEVATION_FAILED;
}
