#include "entry.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>
#include <string>
#include <shellapi.h>

namespace {

// One way of splitting the program name off a command line: where the name ends, and the name
// as the argument vector then holds it.
struct program_token {
  const wchar_t *end;
  std::wstring name;
};

// The rule of CommandLineToArgvW and of the system's C runtime: a name that begins with a quote
// runs to the next quote, which ends it even when no blank follows; any other name runs to the
// first blank or tab, quotes and all.
program_token classic_token(const wchar_t *line) {
  if (line[0] == L'"') {
    const wchar_t *close = wcschr(line + 1, L'"');
    const wchar_t *stop = close ? close : line + wcslen(line);
    return {close ? close + 1 : stop, std::wstring(line + 1, stop)};
  }
  size_t length = wcscspn(line, L" \t");
  return {line + length, std::wstring(line, length)};
}

// The rule of the newer C runtimes: quotes anywhere in the name protect its blanks and are
// dropped; the name runs to the first blank or tab outside quotes.
program_token quoted_parts_token(const wchar_t *line) {
  program_token token = {line, {}};
  bool quoted = false;
  for (; *token.end && (quoted || (*token.end != L' ' && *token.end != L'\t')); ++token.end) {
    if (*token.end == L'"')
      quoted = !quoted;
    else
      token.name += *token.end;
  }
  return token;
}

}  // namespace

// The runtimes differ only for a name with a quote that is not both its first and its last
// character; the name this process was given tells which rule split it, so the elevated copy,
// whose own name comes first and quoted, is given exactly the arguments that followed it here.
const wchar_t *elevated_parameters(const wchar_t *command_line, const wchar_t *program_name) {
  program_token token = classic_token(command_line);
  program_token other = quoted_parts_token(command_line);
  if (other.end != token.end && other.name == program_name) token = other;
  const wchar_t *parameters = token.end;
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
  using execute_fn = BOOL(WINAPI *)(SHELLEXECUTEINFOW *);
  auto shell_execute = system_function_as<execute_fn>(L"shell32.dll", "ShellExecuteExW");
  return shell_execute && shell_execute(&execute) ? EXIT_CODE_SUCCESS : EXIT_CODE_ELEVATION_FAILED;
}
