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

launch_elevated_fn elevated_launcher = shell_execute;

BOOL WINAPI shell_execute(SHELLEXECUTEINFOW *execute) {
  // shell32 costs every other verb its start-up time: it is loaded only here.
  auto function = system_function_as<launch_elevated_fn>(L"shell32.dll", "ShellExecuteExW");
  if (function) return function(execute);
  SetLastError(ERROR_PROC_NOT_FOUND);
  return FALSE;
}

namespace {

// Set once, before any thread starts, when this process is the elevated copy of another.
bool elevated_copy = false;

// The copy's output, in two files of the caller's temporary folder named on the copy's command
// line: an elevated process can't inherit the caller's handles, and its own console (made for it
// by the elevation) is gone at once.
struct relay_files {
  wchar_t out[MAX_PATH + 1] = {};
  wchar_t err[MAX_PATH + 1] = {};
  bool made = false;
  relay_files() {
    wchar_t folder[MAX_PATH + 1] = {};
    DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    made = length && length <= MAX_PATH && GetTempFileNameW(folder, L"kvo", 0, out) &&
        GetTempFileNameW(folder, L"kve", 0, err);
  }
  ~relay_files() {
    if (out[0]) DeleteFileW(out);
    if (err[0]) DeleteFileW(err);
  }
  relay_files(const relay_files &) = delete;
  relay_files &operator=(const relay_files &) = delete;
};

// What the copy wrote to one file, passed on to this process's stream.
void pass_on(const wchar_t *path, FILE *stream) {
  owned_file file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) relay_utf8(file.get(), stream);
}

// Opens a file that the caller made for one of the copy's streams and makes it that stream.
void take_relay_file(const wchar_t *path, DWORD std_handle) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A copy that can't write there still does its work; only its messages are lost.
  if (file != INVALID_HANDLE_VALUE) SetStdHandle(std_handle, file);
}

}  // namespace

void take_elevated_copy_option(int *argc, wchar_t ***argv) {
  if (*argc < 4 || !names_equal((*argv)[1], ELEVATED_COPY_OPTION)) return;
  elevated_copy = true;
  take_relay_file((*argv)[2], STD_OUTPUT_HANDLE);
  take_relay_file((*argv)[3], STD_ERROR_HANDLE);
  (*argv)[3] = (*argv)[0];
  *argv += 3;
  *argc -= 3;
}

int elevate(int argc, wchar_t **argv, DWORD message_id) {
  if (argc < 1) {
    write_message(stderr, message_id);
    return EXIT_CODE_ELEVATION_FAILED;
  }
  return elevate_with(elevated_parameters(GetCommandLineW(), argv[0]), message_id);
}

int elevate_with(const wchar_t *typed, DWORD message_id) {
  write_message(stderr, message_id);
  // Elevated already and still no administrator (User Account Control is off, or the account is
  // none): another elevation would only repeat itself.
  if (elevated_copy) {
    write_message(stderr, MSG_ELEVATED_COPY_NOT_ADMIN);
    return EXIT_CODE_ELEVATION_FAILED;
  }

  heap_ptr<wchar_t> path(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  heap_ptr<wchar_t> parameters(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  if (!path || !parameters) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"GetModuleFileName()", L"elevate()");
    return EXIT_CODE_IMPORTS_FAILED;
  }
  GetModuleFileNameW(nullptr, path.get(), PATH_CAPACITY);
  relay_files relay;
  // Without the files the copy still runs and is waited for; only its messages stay unseen.
  if (!relay.made ||
      format_text(parameters.get(), PATH_CAPACITY, L"%s \"%s\" \"%s\" %s", ELEVATED_COPY_OPTION, relay.out, relay.err,
                  typed) != format_result::formatted)
    copy_text(parameters.get(), PATH_CAPACITY, typed);

  SHELLEXECUTEINFOW execute = {};
  execute.cbSize = sizeof execute;
  execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  execute.lpVerb = L"runas";
  execute.lpFile = path.get();
  execute.lpParameters = parameters.get();
  execute.nShow = SW_SHOW;
  if (!elevated_launcher(&execute)) {
    // A declined prompt is ERROR_CANCELLED.
    DWORD error = GetLastError();
    write_message(stderr, MSG_ELEVATION_FAILED, error_text(error));
    return EXIT_CODE_ELEVATION_FAILED;
  }
  owned_handle copy(execute.hProcess);
  DWORD code = EXIT_CODE_FAILURE;
  bool ended =
      copy && WaitForSingleObject(copy.get(), INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(copy.get(), &code);
  if (relay.made) {
    pass_on(relay.out, stdout);
    pass_on(relay.err, stderr);
  }
  if (!ended) {
    write_message(stderr, MSG_ELEVATED_COPY_NOT_FOLLOWED);
    return EXIT_CODE_FAILURE;
  }
  return static_cast<int>(code);
}
