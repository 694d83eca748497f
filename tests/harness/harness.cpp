#include "harness/harness.h"

#include "entry.h"
#include "owned.h"

#include <algorithm>
#include <cwchar>
#include <thread>

void harness_start() {
  error_text_slot = TlsAlloc();
  check_administrator();
  // The loading itself is the optional_imports test's to check.
  static_cast<void>(load_optional_imports());
  // Children started by the black-box tests share this console, as programs started from a
  // command prompt do. Redirected standard handles of the test itself are kept.
  if (!GetConsoleWindow()) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE), out = GetStdHandle(STD_OUTPUT_HANDLE),
           err = GetStdHandle(STD_ERROR_HANDLE);
    // Wine refuses AllocConsole (error 6) in a process started from a unix shell until
    // FreeConsole has been called.
    FreeConsole();
    if (AllocConsole()) {
      ShowWindow(GetConsoleWindow(), SW_HIDE);
      if (in) SetStdHandle(STD_INPUT_HANDLE, in);
      if (out) SetStdHandle(STD_OUTPUT_HANDLE, out);
      if (err) SetStdHandle(STD_ERROR_HANDLE, err);
    }
  }
}

std::wstring module_directory() {
  std::vector<wchar_t> path(PATH_CAPACITY);
  DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // When the call fails the length is 0, no slash is found, and the current folder "." is
  // returned.
  std::wstring directory(path.data(), length);
  size_t slash = directory.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : directory.substr(0, slash);
}

std::wstring kovi_exe() { return module_directory() + L"\\kovi.exe"; }
std::wstring testapp_exe() { return module_directory() + L"\\kovi_testapp.exe"; }

std::wstring unique_name(const wchar_t *prefix) {
  static volatile LONG counter = 0;
  wchar_t name[128];
  _snwprintf(name, std::size(name) - 1, L"%s%lu_%ld", prefix, GetCurrentProcessId(), InterlockedIncrement(&counter));
  name[std::size(name) - 1] = L'\0';
  return name;
}

// Always a new, empty folder: Wine hands out process ids again soon, and an earlier test process
// with the same id may have left its folder behind in the prefix's temporary folder.
std::wstring scratch_directory(const wchar_t *prefix) {
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring directory;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    directory = std::wstring(temp) + unique_name(prefix);
    // Only a name already taken is worth another try, and unique_name gives a new one each time.
    // Any other error ends the loop, and the path is returned though the folder wasn't created.
    if (CreateDirectoryW(directory.c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return directory;
}

std::wstring quote_argument(const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      quoted.append(backslashes * 2 + 1, L'\\');
    else
      quoted.append(backslashes, L'\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');
  quoted += L'"';
  return quoted;
}

std::string read_file_bytes(const std::wstring &path) {
  owned_file file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return {};
  std::string bytes;
  char chunk[65536];
  DWORD got = 0;
  while (ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr) && got) bytes.append(chunk, got);
  return bytes;
}

void write_file_bytes(const std::wstring &path, const std::string &bytes) {
  // Replaces any earlier content, so empty bytes leave an empty file.
  owned_file file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!file) return;
  DWORD written = 0;
  if (!bytes.empty()) WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring utf16_from_bytes(const std::string &bytes) {
  // An odd last byte is dropped: five bytes give two characters. A byte order mark, if present,
  // stays in the text.
  std::wstring text(bytes.size() / 2, L'\0');
  if (!text.empty()) memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  return text;
}

std::string utf8(const std::wstring &text) {
  if (text.empty()) return {};
  int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length, nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string &utf8_text) {
  if (utf8_text.empty()) return {};
  int length = MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), static_cast<int>(utf8_text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8_text.data(), static_cast<int>(utf8_text.size()), out.data(), length);
  return out;
}

static std::wstring variable_name(const std::wstring &entry) {
  // The search starts at 1 because Windows keeps hidden entries such as "=C:=C:\dir", whose name
  // "=C:" itself begins with an equals sign.
  size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

// The inherited environment with the overrides applied, as a double-null block. Wine's trace
// is switched off in the child unless asked for: it would land in the captured error stream.
static std::vector<wchar_t> child_environment(const std::vector<std::wstring> &overrides) {
  std::vector<std::wstring> entries;
  wchar_t *block = GetEnvironmentStringsW();
  for (const wchar_t *p = block; *p; p += wcslen(p) + 1) entries.emplace_back(p);
  FreeEnvironmentStringsW(block);
  std::vector<std::wstring> all = {L"WINEDEBUG=-all"};
  all.insert(all.end(), overrides.begin(), overrides.end());
  for (const std::wstring &entry : all) {
    std::wstring name = variable_name(entry);
    std::erase_if(entries,
                  [&](const std::wstring &e) { return _wcsicmp(variable_name(e).c_str(), name.c_str()) == 0; });
    entries.push_back(entry);
  }
  std::vector<wchar_t> result;
  for (const std::wstring &entry : entries) {
    result.insert(result.end(), entry.begin(), entry.end());
    result.push_back(L'\0');
  }
  result.push_back(L'\0');
  return result;
}

// Reads until the pipe's last write end is closed, which makes ReadFile fail. It blocks until
// then, so each stream needs its own thread.
static void drain(HANDLE pipe, std::string *bytes) {
  char chunk[4096];
  DWORD got = 0;
  while (ReadFile(pipe, chunk, sizeof chunk, &got, nullptr) && got) bytes->append(chunk, got);
}

run_result run_program(const std::wstring &program, const std::vector<std::wstring> &arguments,
                       const run_options &options) {
  run_result result;
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
  HANDLE in_read = nullptr, in_write = nullptr;
  CreatePipe(&out_read, &out_write, &inherit, 0);
  CreatePipe(&err_read, &err_write, &inherit, 0);
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  if (options.with_stdin) {
    CreatePipe(&in_read, &in_write, &inherit, 0);
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
  }

  std::wstring command_line = options.command_line;
  if (command_line.empty()) {
    command_line = quote_argument(program);
    for (const std::wstring &argument : arguments) command_line += L" " + quote_argument(argument);
  }
  std::vector<wchar_t> line(command_line.begin(), command_line.end());
  line.push_back(L'\0');
  std::vector<wchar_t> environment = child_environment(options.environment);

  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = options.stdout_handle ? options.stdout_handle : out_write;
  startup.hStdError = err_write;
  std::wstring desktop = options.desktop;
  if (!desktop.empty()) startup.lpDesktop = desktop.data();
  PROCESS_INFORMATION process = {};
  DWORD flags =
      CREATE_UNICODE_ENVIRONMENT | (options.with_console ? 0 : DETACHED_PROCESS) | (options.job ? CREATE_SUSPENDED : 0);
  // Under a heavily loaded Wine server a process creation now and then fails for a moment; the
  // error is kept for the test's message if it keeps failing.
  BOOL started = FALSE;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt) Sleep(200);
    started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags, environment.data(), nullptr,
                             &startup, &process);
    result.start_error = started ? 0 : GetLastError();
  }
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (in_read) CloseHandle(in_read);
  // The input is written while the child runs: a pipe holds only so much before its reader reads.
  std::thread in_writer([&options, in_write, started] {
    for (size_t done = 0; started && done < options.input.size();) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(options.input.size() - done < 65536 ? options.input.size() - done : 65536);
      if (!WriteFile(in_write, options.input.data() + done, chunk, &written, nullptr) || !written) break;
      done += written;
    }
    if (in_write) CloseHandle(in_write);
  });
  if (!started) {
    in_writer.join();
    CloseHandle(out_read);
    CloseHandle(err_read);
    result.exit_code = static_cast<DWORD>(-1);
    return result;
  }
  result.pid = process.dwProcessId;
  if (options.job) {
    if (!AssignProcessToJobObject(options.job, process.hProcess)) result.start_error = GetLastError();
    ResumeThread(process.hThread);
  }
  std::thread out_reader(drain, out_read, &result.out_bytes);
  std::thread err_reader(drain, err_read, &result.err_bytes);
  if (WaitForSingleObject(process.hProcess, options.timeout_ms) != WAIT_OBJECT_0) {
    result.timed_out = true;
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, 5000);
  }
  GetExitCodeProcess(process.hProcess, &result.exit_code);
  in_writer.join();
  out_reader.join();
  err_reader.join();
  CloseHandle(out_read);
  CloseHandle(err_read);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.out = widen(result.out_bytes);
  result.err = widen(result.err_bytes);
  return result;
}

run_result run_kovi(const std::vector<std::wstring> &arguments, const run_options &options) {
  return run_program(kovi_exe(), arguments, options);
}

bool under_wine() {
  // Wine's ntdll exports wine_get_version and the Windows one doesn't, so the export's presence is
  // enough and it is never called.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
