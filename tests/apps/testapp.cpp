// kovi_testapp.exe: the application that the system tests let kovi supervise. A service has no
// console the test could read, so this program tells the test what it was given (through files)
// and reacts to kovi's stop methods in ways chosen on its command line. It links no kovi code.
//
// The command line is a list of options, checked as a whole first (any error: a message on
// standard error, exit code 2, nothing done) and then carried out one at a time, left to right.
// When the list is done the program exits with 0. Numbers are decimal or 0x-prefixed hex,
// unsigned, 32 bits (MS 0xFFFFFFFF means forever).
//
// Files
//   --event-file FILE     From here on, append one line per event (below) to FILE, opening and
//                         closing it for each line, so the lines survive TerminateProcess. Give it
//                         first. Writes "start pid=P" at once.
//   --touch FILE          Replace FILE with "started <pid>\n".
//   --report FILE         Replace FILE with a report (below) of the process as it is now: options
//                         before it have happened, so put --spawn before --report to list children.
//   --dump-console FILE   Replace FILE with the top of the console's screen buffer (CONOUT$):
//                         23 lines "row=NN attributes=<80 cells, two hex digits each> blank=1|0"
//                         (blank=1: every one of the 80 cells holds a blank), or the one line
//                         "console=0" when the process has no console.
//   FILE is replaced through FILE.tmp<pid> and MoveFileEx, so a reader polling FILE sees no file, the
//   previous content or the whole new content, never a part.
//
// Printing (to the output stream, standard output unless --output says otherwise; lines as in
// the report)
//   --print-args          cmdline= and every arg[i]= line.
//   --print-cwd           The cwd= line.
//   --print-env           Every env= line.
//   --copy-stdin          Copy standard input to the output stream until the input ends.
//
// Timing and exit
//   --sleep MS            Wait MS milliseconds (handling messages, see --window).
//   --wait                Wait forever: only a signal handled below, --exit-after or a kill ends it.
//   --exit CODE           Exit now with CODE.
//   --exit-if-exists FILE CODE
//                         Exit now with CODE when FILE exists; go on otherwise.
//   --exit-after MS CODE  Start a timer: after MS milliseconds exit with CODE, whatever the main
//                         thread is doing then. Go on at once with the next option.
//   --                    Stop reading options; the remaining arguments are data (they appear in
//                         reports and --print-args).
//
// Stop signals. REACTION is exit:CODE or ignore for --ctrl-c; close:CODE, close:wparam or
// ignore-close for windows; quit:CODE, quit:wparam or ignore-quit for thread queues. "wparam"
// exits with the message's wParam (kovi sends its exit code there).
//   --ctrl-c exit:CODE|ignore
//                         Handle Control-C and Control-Break: exit with CODE, or return TRUE and go
//                         on. Both also clear an inherited "ignore Control-C" flag
//                         (SetConsoleCtrlHandler(NULL, FALSE)) so that the handler decides; Wine 8
//                         keeps an inherited flag in force all the same. Other console events are
//                         logged and left to the default handler. Without --ctrl-c the system's
//                         default applies (Wine 8 then exits with 0, Windows with 0xC000013A).
//   --window REACTION     Create a top-level window (class "kovi_testapp_window", title
//                         "kovi_testapp <pid>", hidden) owned by the main thread; WM_CLOSE does as
//                         REACTION says, WM_ENDSESSION is logged and ignored. Each use adds a window.
//   --window-visible REACTION
//                         The same, shown.
//   --thread-queue REACTION
//                         Give the main thread a message queue; WM_QUIT reaching it does as
//                         REACTION says. Once the main thread has a queue (from --window or
//                         --thread-queue), --sleep and --wait handle its messages; a WM_QUIT is
//                         ignored until --thread-queue has said otherwise.
//   --worker-thread REACTION
//                         Start a thread with a message queue (ready before the next option) whose
//                         WM_QUIT does as REACTION says.
//
// Children
//   --spawn ARGSTRING     Start a copy of this program, not waited for, with the command line
//                         "<quoted path of this exe> ARGSTRING" (ARGSTRING unchanged: it is one
//                         argument here holding the child's whole list), the same directory and
//                         environment, and this process's standard handles (made inheritable).
//   --spawn-detached ARGSTRING
//                         The same with CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS: the child
//                         has no console, so no Control-C reaches it.
//   --spawn-breakaway ARGSTRING
//                         The same as --spawn with CREATE_BREAKAWAY_FROM_JOB. When the system
//                         refuses (the job does not allow it), write "spawn-refused error=E" and
//                         go on instead of failing.
//   --spawn-updater ARGSTRING
//                         The same with CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS, as an updater
//                         that stops the service starts itself: outside the job, and without the
//                         console whose Control-C the stop sends.
//   --run COMMANDLINE     Run the command line as it stands (program and arguments, e.g. a quoted
//                         kovi.exe and a verb) with this process's standard handles, wait for it and
//                         write "ran exit=N".
//   --start COMMANDLINE   The same without waiting: write "started child=C".
//   --skip-if-exists FILE N
//                         When FILE exists, skip the next N options (a relaunch then does less than
//                         the first launch did, after a --touch FILE among them).
//   Quoting follows the usual rules: inside a quoted argument a quote is \" and backslashes are
//   literal unless a quote follows them. A grandchild needs one more level, for example
//     --spawn "--report c:\t\child.txt --spawn \"--report c:\t\grand.txt --wait\" --wait"
//   and one level deeper \" becomes \\\". An error in ARGSTRING is found by the child (exit 2).
//
// Output (WriteFile on the standard handle, nothing buffered, one WriteFile per line)
//   --output stdout|stderr  Stream for the printing and output options after it.
//   --write TEXT          TEXT as UTF-8 bytes, no newline added. Escapes: \n \r \t \\, \xHH (the
//                         byte HH), \uHHHH (UTF-16 code unit, written as UTF-8; a pair of
//                         surrogates makes one character).
//   --write-stderr TEXT   The same to standard error.
//   --write-utf16 TEXT    TEXT as UTF-16LE, no byte-order mark, no newline added. Same escapes;
//                         \xHH is the code unit 00HH and \uHHHH the code unit HHHH.
//   --lines N SIZE        N lines of SIZE bytes (SIZE at least 8): "000000:xxx...\n", numbered
//                         from 0 in at least six digits, padded with x (a number too wide for
//                         SIZE makes its line longer, with no x).
//   --flood MS SIZE       Such lines as fast as possible for MS milliseconds, then "END <count>\n"
//                         with the number of numbered lines written.
//   --utf16-lines N SIZE  Like --lines in UTF-16LE; SIZE counts characters (2 bytes each).
//   --write-every MS      Start a thread that writes "tick N\n" to the output stream every MS
//                         milliseconds (N from 0) until the program ends. Go on at once.
//
// Servers, for health checks: on 127.0.0.1 only, on a thread of their own, started before the next
// option and serving until the program ends (at most an hour). MODEFILE holds what the server does
// now, read again for each connection: "ok" (or no file), "500", "slow MS" (answer after MS
// milliseconds, at most 60000), "silent" (take each connection and never answer: it stays open
// until the program ends, and the next one is taken at once) or "refuse" (no listening socket:
// connections are refused).
//   --serve-http PORT MODEFILE  Answer each request "HTTP/1.0 200 OK" (or 500) with body "ok".
//   --serve-tcp PORT MODEFILE   Accept each connection and close it.
//   Every connection served adds a line "served pid=P mode=M" to the event file.
//
// Report: UTF-8, lines "key=value\n" in this order. Values are written as they are, except that
// control characters other than tab become \xHH (backslashes are not escaped, so paths read
// naturally).
//   pid= parent_pid= main_tid= module= cmdline= argc= arg[0]= arg[1]= ... cwd=
//   priority_class=0x20 (GetPriorityClass, hex)  affinity_process=0x.. affinity_system=0x..
//   stdin= stdout= stderr=   none (no handle), disk, char, pipe, remote or unknown (GetFileType)
//   stdin_console= stdout_console= stderr_console=   1 when GetConsoleMode accepts the handle
//   console=1|0 (GetConsoleWindow is not NULL)  console_title= (empty without a console)
//   window=0x<hwnd>, worker_tid=, child=<pid>: one line per window, worker thread, child so far
//   env=NAME=VALUE        one per entry of the environment block, in its order
//   end=ok                always the last line
//
// Events: one line each, "<name> pid=<pid>" and for some more fields:
//   start | spawn child=C | ctrl-c | ctrl-break | ctrl-close | ctrl-logoff | ctrl-shutdown
//   wm-close wparam=N | wm-endsession wparam=N lparam=0xX | wm-quit tid=T wparam=N
//   exit code=N           written whenever the program ends by itself (not when killed)
//
// Exit codes: 0 the list ended; CODE as asked; 2 bad command line; 3 a write to standard output
// or error failed (also when there is no such handle); 4 another system call failed (a file,
// a window, a thread, a child); the message goes to standard error when there is one. Tests
// that ask for a CODE should pick one other than 2, 3 and 4.

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr DWORD exit_usage = 2;
constexpr DWORD exit_write_failed = 3;
constexpr DWORD exit_system = 4;
constexpr uint64_t max_u32 = 0xFFFFFFFFu;

struct reaction {
  bool exits = false;
  bool code_from_wparam = false;
  DWORD code = 0;
};

enum class kind {
  event_file,
  touch,
  report,
  dump_console,
  print_args,
  print_cwd,
  print_env,
  copy_stdin,
  sleep,
  wait,
  exit_now,
  exit_after,
  ctrl_c,
  window,
  window_visible,
  thread_queue,
  worker_thread,
  spawn,
  spawn_detached,
  spawn_breakaway,
  spawn_updater,
  run,
  start,
  skip_if_exists,
  output,
  write,
  write_stderr,
  write_utf16,
  lines,
  flood,
  utf16_lines,
  write_every,
  exit_if_exists,
  serve_http,
  serve_tcp
};

struct option_form {
  const wchar_t *name;
  kind what;
  int values;
};

constexpr option_form option_table[] = {
    {L"--event-file", kind::event_file, 1},
    {L"--touch", kind::touch, 1},
    {L"--report", kind::report, 1},
    {L"--dump-console", kind::dump_console, 1},
    {L"--print-args", kind::print_args, 0},
    {L"--print-cwd", kind::print_cwd, 0},
    {L"--print-env", kind::print_env, 0},
    {L"--copy-stdin", kind::copy_stdin, 0},
    {L"--sleep", kind::sleep, 1},
    {L"--wait", kind::wait, 0},
    {L"--exit", kind::exit_now, 1},
    {L"--exit-after", kind::exit_after, 2},
    {L"--ctrl-c", kind::ctrl_c, 1},
    {L"--window", kind::window, 1},
    {L"--window-visible", kind::window_visible, 1},
    {L"--thread-queue", kind::thread_queue, 1},
    {L"--worker-thread", kind::worker_thread, 1},
    {L"--spawn", kind::spawn, 1},
    {L"--spawn-detached", kind::spawn_detached, 1},
    {L"--spawn-breakaway", kind::spawn_breakaway, 1},
    {L"--spawn-updater", kind::spawn_updater, 1},
    {L"--run", kind::run, 1},
    {L"--start", kind::start, 1},
    {L"--skip-if-exists", kind::skip_if_exists, 2},
    {L"--output", kind::output, 1},
    {L"--write", kind::write, 1},
    {L"--write-stderr", kind::write_stderr, 1},
    {L"--write-utf16", kind::write_utf16, 1},
    {L"--lines", kind::lines, 2},
    {L"--flood", kind::flood, 2},
    {L"--utf16-lines", kind::utf16_lines, 2},
    {L"--write-every", kind::write_every, 1},
    {L"--exit-if-exists", kind::exit_if_exists, 2},
    {L"--serve-http", kind::serve_http, 2},
    {L"--serve-tcp", kind::serve_tcp, 2},
};

// One checked option, ready to be carried out.
struct action {
  kind what;
  std::wstring text;  // file name, ARGSTRING
  std::string bytes;  // decoded 8-bit text
  std::wstring units;  // decoded UTF-16 text
  uint64_t first = 0, second = 0;
  reaction react;
  DWORD stream = STD_OUTPUT_HANDLE;
};

struct window_entry {
  HWND window;
  reaction react;
};

// What the handlers on other threads (console control, window procedure, worker threads) share
// with the main thread. The main thread writes the lists; other threads only read the reactions.
struct app_state {
  std::wstring event_file;
  DWORD output_stream = STD_OUTPUT_HANDLE;
  reaction ctrl_c;
  bool ctrl_handler_installed = false;
  bool main_queue = false;
  reaction main_quit;
  std::vector<window_entry> windows;
  std::vector<DWORD> worker_tids;
  std::vector<DWORD> children;
  bool window_class_registered = false;
  int argc = 0;
  wchar_t **argv = nullptr;
};

app_state the_app;

std::wstring decimal(uint64_t value) { return std::to_wstring(value); }

std::wstring hexadecimal(uint64_t value) {
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring text;
  do {
    text.insert(text.begin(), digits[value & 15]);
    value >>= 4;
  } while (value);
  return L"0x" + text;
}

std::string to_utf8(const std::wstring &text) {
  if (text.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '\0');
  if (size > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
  return bytes;
}

// Report values keep backslashes as they are (paths, quoting tests); only the characters that
// would break the line format are escaped.
std::wstring report_value(const std::wstring &value) {
  std::wstring out;
  for (wchar_t c : value) {
    if (c < 0x20 && c != L'\t') {
      static const wchar_t digits[] = L"0123456789abcdef";
      out += L"\\x";
      out += digits[(c >> 4) & 15];
      out += digits[c & 15];
    } else {
      out += c;
    }
  }
  return out;
}

bool write_all(HANDLE handle, const void *data, size_t size) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return false;
  const char *next = static_cast<const char *>(data);
  while (size > 0) {
    DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(handle, next, chunk, &written, nullptr) || written == 0) return false;
    next += written;
    size -= written;
  }
  return true;
}

void message(const std::wstring &text) {
  std::string bytes = to_utf8(L"kovi_testapp: " + text + L"\n");
  write_all(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), bytes.size());
}

std::wstring error_suffix(DWORD error) { return L" (error " + decimal(error) + L")"; }

void log_event(const std::wstring &name, const std::wstring &fields) {
  if (the_app.event_file.empty()) return;
  std::wstring line = name + L" pid=" + decimal(GetCurrentProcessId());
  if (!fields.empty()) line += L" " + fields;
  std::string bytes = to_utf8(line + L"\n");
  // Append-only access makes each line one atomic append, also with children writing the same file.
  HANDLE file =
      CreateFileW(the_app.event_file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    message(L"cannot open the event file " + the_app.event_file + error_suffix(error));
    return;
  }
  if (!write_all(file, bytes.data(), bytes.size())) {
    DWORD error = GetLastError();
    message(L"cannot write the event file " + the_app.event_file + error_suffix(error));
  }
  CloseHandle(file);
}

[[noreturn]] void finish(DWORD code) {
  log_event(L"exit", L"code=" + decimal(code));
  ExitProcess(code);
}

[[noreturn]] void fail_system(const std::wstring &what, DWORD error) {
  message(what + error_suffix(error));
  finish(exit_system);
}

// Replaces the file whole, so that a reader polling it never sees half of the new content.
void replace_file(const std::wstring &path, const std::string &bytes) {
  std::wstring temporary = path + L".tmp" + decimal(GetCurrentProcessId());
  HANDLE file =
      CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail_system(L"cannot create " + temporary, GetLastError());
  bool written = write_all(file, bytes.data(), bytes.size()) && FlushFileBuffers(file);
  DWORD error = GetLastError();
  CloseHandle(file);
  if (!written) {
    DeleteFileW(temporary.c_str());
    fail_system(L"cannot write " + temporary, error);
  }
  // A reader that holds the old file open without FILE_SHARE_DELETE blocks the replacement for
  // as long as it reads; give it a moment rather than fail the test.
  ULONGLONG deadline = GetTickCount64() + 5000;
  for (;;) {
    if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return;
    error = GetLastError();
    if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || GetTickCount64() >= deadline) break;
    Sleep(10);
  }
  DeleteFileW(temporary.c_str());
  fail_system(L"cannot replace " + path, error);
}

void write_stream(DWORD stream, const void *data, size_t size) {
  if (!write_all(GetStdHandle(stream), data, size)) {
    DWORD error = GetLastError();
    message(std::wstring(L"cannot write to ") + (stream == STD_ERROR_HANDLE ? L"stderr" : L"stdout") +
            error_suffix(error));
    finish(exit_write_failed);
  }
}

std::wstring module_path() {
  std::vector<wchar_t> buffer(32768);
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::wstring(buffer.data(), length);
}

DWORD parent_pid() {
  DWORD parent = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

std::wstring argument_lines() {
  std::wstring text = L"cmdline=" + report_value(GetCommandLineW()) + L"\n";
  text += L"argc=" + decimal(static_cast<uint64_t>(the_app.argc)) + L"\n";
  for (int i = 0; i < the_app.argc; ++i)
    text += L"arg[" + decimal(static_cast<uint64_t>(i)) + L"]=" + report_value(the_app.argv[i]) + L"\n";
  return text;
}

std::wstring cwd_line() {
  std::vector<wchar_t> buffer(32768);
  DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
  return L"cwd=" + report_value(std::wstring(buffer.data(), length < buffer.size() ? length : 0)) + L"\n";
}

std::wstring environment_lines() {
  std::wstring text;
  wchar_t *block = GetEnvironmentStringsW();
  if (!block) return text;
  for (const wchar_t *entry = block; *entry; entry += wcslen(entry) + 1) text += L"env=" + report_value(entry) + L"\n";
  FreeEnvironmentStringsW(block);
  return text;
}

std::wstring handle_lines(const wchar_t *name, DWORD stream) {
  HANDLE handle = GetStdHandle(stream);
  std::wstring type = L"none";
  DWORD mode = 0;
  bool console = false;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    switch (GetFileType(handle)) {
      case FILE_TYPE_DISK: type = L"disk"; break;
      case FILE_TYPE_CHAR: type = L"char"; break;
      case FILE_TYPE_PIPE: type = L"pipe"; break;
      case FILE_TYPE_REMOTE: type = L"remote"; break;
      default: type = L"unknown"; break;
    }
    console = GetConsoleMode(handle, &mode) != 0;
  }
  return std::wstring(name) + L"=" + type + L"\n" + name + L"_console=" + (console ? L"1" : L"0") + L"\n";
}

std::wstring report_text() {
  std::wstring text;
  text += L"pid=" + decimal(GetCurrentProcessId()) + L"\n";
  text += L"parent_pid=" + decimal(parent_pid()) + L"\n";
  text += L"main_tid=" + decimal(GetCurrentThreadId()) + L"\n";
  text += L"module=" + report_value(module_path()) + L"\n";
  text += argument_lines();
  text += cwd_line();
  text += L"priority_class=" + hexadecimal(GetPriorityClass(GetCurrentProcess())) + L"\n";
  DWORD_PTR process_mask = 0, system_mask = 0;
  GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
  text += L"affinity_process=" + hexadecimal(process_mask) + L"\n";
  text += L"affinity_system=" + hexadecimal(system_mask) + L"\n";
  text += handle_lines(L"stdin", STD_INPUT_HANDLE);
  text += handle_lines(L"stdout", STD_OUTPUT_HANDLE);
  text += handle_lines(L"stderr", STD_ERROR_HANDLE);
  text += std::wstring(L"console=") + (GetConsoleWindow() != nullptr ? L"1" : L"0") + L"\n";
  wchar_t title[1024] = L"";
  DWORD title_length = GetConsoleTitleW(title, static_cast<DWORD>(std::size(title)));
  text +=
      L"console_title=" + report_value(std::wstring(title, title_length < std::size(title) ? title_length : 0)) + L"\n";
  for (const window_entry &entry : the_app.windows)
    text += L"window=" + hexadecimal(reinterpret_cast<uintptr_t>(entry.window)) + L"\n";
  for (DWORD tid : the_app.worker_tids) text += L"worker_tid=" + decimal(tid) + L"\n";
  for (DWORD pid : the_app.children) text += L"child=" + decimal(pid) + L"\n";
  text += environment_lines();
  text += L"end=ok\n";
  return text;
}

// The cells the service painted into the console it handed over, read back through CONOUT$ so
// that redirected standard handles do not matter.
std::wstring console_dump_text() {
  HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  if (screen == INVALID_HANDLE_VALUE) return L"console=0\n";
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring text;
  for (SHORT row = 0; row < 23; ++row) {
    WORD attributes[80] = {};
    wchar_t cells[80] = {};
    DWORD read = 0;
    COORD at = {0, row};
    ReadConsoleOutputAttribute(screen, attributes, 80, at, &read);
    ReadConsoleOutputCharacterW(screen, cells, 80, at, &read);
    std::wstring line =
        L"row=" + std::wstring(row < 10 ? L"0" : L"") + decimal(static_cast<uint64_t>(row)) + L" attributes=";
    bool blank = true;
    for (int i = 0; i < 80; ++i) {
      line += digits[(attributes[i] >> 4) & 15];
      line += digits[attributes[i] & 15];
      if (cells[i] != L' ') blank = false;
    }
    text += line + L" blank=" + (blank ? L"1" : L"0") + L"\n";
  }
  CloseHandle(screen);
  return text;
}

[[noreturn]] void react(const reaction &what, WPARAM wparam) {
  finish(what.code_from_wparam ? static_cast<DWORD>(wparam) : what.code);
}

const wchar_t *console_event_name(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT: return L"ctrl-c";
    case CTRL_BREAK_EVENT: return L"ctrl-break";
    case CTRL_CLOSE_EVENT: return L"ctrl-close";
    case CTRL_LOGOFF_EVENT: return L"ctrl-logoff";
    case CTRL_SHUTDOWN_EVENT: return L"ctrl-shutdown";
    default: return L"ctrl-other";
  }
}

BOOL WINAPI console_handler(DWORD type) {
  log_event(console_event_name(type), L"");
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (the_app.ctrl_c.exits) react(the_app.ctrl_c, 0);
  return TRUE;
}

void handle_quit(const reaction &what, const MSG &msg) {
  log_event(L"wm-quit", L"tid=" + decimal(GetCurrentThreadId()) + L" wparam=" + decimal(msg.wParam));
  if (what.exits) react(what, msg.wParam);
}

LRESULT CALLBACK window_procedure(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_CLOSE:
      log_event(L"wm-close", L"wparam=" + decimal(wparam));
      for (const window_entry &entry : the_app.windows)
        if (entry.window == window && entry.react.exits) react(entry.react, wparam);
      // Not passed on: DefWindowProc would destroy the window, which is not "ignoring" it.
      return 0;
    case WM_QUERYENDSESSION: return TRUE;
    case WM_ENDSESSION:
      log_event(L"wm-endsession",
                L"wparam=" + decimal(wparam) + L" lparam=" + hexadecimal(static_cast<uint32_t>(lparam)));
      return 0;
    default: return DefWindowProcW(window, msg, wparam, lparam);
  }
}

void drain_main_queue() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      handle_quit(the_app.main_quit, msg);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// The main thread's only waiting place: a thread with windows must keep handling messages or
// kovi's WM_CLOSE and WM_QUIT would never be seen.
void main_wait(DWORD milliseconds) {
  ULONGLONG deadline = GetTickCount64() + milliseconds;
  for (;;) {
    DWORD left = INFINITE;
    if (milliseconds != INFINITE) {
      ULONGLONG now = GetTickCount64();
      if (now >= deadline) return;
      left = static_cast<DWORD>(deadline - now);
    }
    if (!the_app.main_queue) {
      Sleep(left);
      continue;
    }
    MsgWaitForMultipleObjectsEx(0, nullptr, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    drain_main_queue();
  }
}

void ensure_main_queue() {
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  the_app.main_queue = true;
}

void create_window(const reaction &what, bool visible) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  const wchar_t *class_name = L"kovi_testapp_window";
  if (!the_app.window_class_registered) {
    WNDCLASSEXW window_class = {};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = window_procedure;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.lpszClassName = class_name;
    if (!RegisterClassExW(&window_class)) fail_system(L"cannot register the window class", GetLastError());
    the_app.window_class_registered = true;
  }
  std::wstring title = L"kovi_testapp " + decimal(GetCurrentProcessId());
  HWND window = CreateWindowExW(0, class_name, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 320,
                                200, nullptr, nullptr, instance, nullptr);
  if (!window) fail_system(L"cannot create a window", GetLastError());
  the_app.windows.push_back({window, what});
  ensure_main_queue();
  if (visible) {
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
  }
}

struct worker_start {
  reaction react;
  HANDLE ready;
};

DWORD WINAPI worker_main(void *parameter) {
  worker_start *start = static_cast<worker_start *>(parameter);
  reaction what = start->react;
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  SetEvent(start->ready);
  for (;;) {
    BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) {
      Sleep(INFINITE);
    } else if (got == 0) {
      handle_quit(what, msg);
    } else {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

void start_worker(const reaction &what) {
  worker_start start = {what, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  if (!start.ready) fail_system(L"cannot create an event", GetLastError());
  DWORD tid = 0;
  HANDLE thread = CreateThread(nullptr, 0, worker_main, &start, 0, &tid);
  if (!thread) fail_system(L"cannot start a worker thread", GetLastError());
  WaitForSingleObject(start.ready, INFINITE);
  CloseHandle(start.ready);
  CloseHandle(thread);
  the_app.worker_tids.push_back(tid);
}

struct exit_timer {
  DWORD milliseconds;
  DWORD code;
};

DWORD WINAPI exit_timer_main(void *parameter) {
  exit_timer timer = *static_cast<exit_timer *>(parameter);
  HeapFree(GetProcessHeap(), 0, parameter);
  Sleep(timer.milliseconds);
  finish(timer.code);
}

void start_exit_timer(DWORD milliseconds, DWORD code) {
  void *block = HeapAlloc(GetProcessHeap(), 0, sizeof(exit_timer));
  if (!block) fail_system(L"out of memory for the exit timer", ERROR_NOT_ENOUGH_MEMORY);
  *static_cast<exit_timer *>(block) = {milliseconds, code};
  HANDLE thread = CreateThread(nullptr, 0, exit_timer_main, block, 0, nullptr);
  if (!thread) fail_system(L"cannot start the exit timer", GetLastError());
  CloseHandle(thread);
}

struct ticker {
  DWORD interval;
  DWORD stream;
};

DWORD WINAPI ticker_main(void *parameter) {
  ticker t = *static_cast<ticker *>(parameter);
  HeapFree(GetProcessHeap(), 0, parameter);
  for (uint64_t n = 0;; ++n) {
    std::string line = "tick " + std::to_string(n) + "\n";
    if (!write_all(GetStdHandle(t.stream), line.data(), line.size())) return 1;
    Sleep(t.interval ? t.interval : 1);
  }
}

void start_ticker(DWORD interval, DWORD stream) {
  void *block = HeapAlloc(GetProcessHeap(), 0, sizeof(ticker));
  if (!block) fail_system(L"out of memory for the ticker", ERROR_NOT_ENOUGH_MEMORY);
  *static_cast<ticker *>(block) = {interval, stream};
  HANDLE thread = CreateThread(nullptr, 0, ticker_main, block, 0, nullptr);
  if (!thread) fail_system(L"cannot start the ticker", GetLastError());
  CloseHandle(thread);
}

struct server {
  bool http;
  unsigned short port;
  std::wstring mode_file;
  SOCKET listening = INVALID_SOCKET;
  std::vector<SOCKET> held;  // the connections of "silent", never answered
};

// "ok", "500", "slow", "silent" or "refuse", and the delay of "slow".
std::string server_mode(const server &s, DWORD *delay) {
  *delay = 0;
  HANDLE file = CreateFileW(s.mode_file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "ok";
  char text[64] = {};
  DWORD read = 0;
  ReadFile(file, text, sizeof text - 1, &read, nullptr);
  CloseHandle(file);
  std::string mode(text, read);
  while (!mode.empty() && (mode.back() == '\n' || mode.back() == '\r' || mode.back() == ' ')) mode.pop_back();
  if (mode.rfind("slow ", 0) == 0) {
    unsigned long ms = std::strtoul(mode.c_str() + 5, nullptr, 10);
    *delay = static_cast<DWORD>(ms > 60000 ? 60000 : ms);
    return "slow";
  }
  return mode.empty() ? "ok" : mode;
}

bool server_listen(server &s) {
  s.listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s.listening == INVALID_SOCKET) return false;
  BOOL reuse = TRUE;
  setsockopt(s.listening, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&reuse), sizeof reuse);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(s.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.listening, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(s.listening, 8) != 0) {
    closesocket(s.listening);
    s.listening = INVALID_SOCKET;
    return false;
  }
  return true;
}

// Reads the request up to its blank line (at most 8 KiB, 5 s), so that the answer follows it.
void read_request(SOCKET client) {
  DWORD timeout = 5000;
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
  std::string request;
  char buffer[1024];
  while (request.size() < 8192 && request.find("\r\n\r\n") == std::string::npos) {
    int got = recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    request.append(buffer, static_cast<size_t>(got));
  }
}

void serve_one(server &s, SOCKET client, const std::string &mode, DWORD delay) {
  if (mode == "silent") {
    s.held.push_back(client);
    return;
  }
  if (s.http) {
    read_request(client);
    if (mode == "slow") Sleep(delay);
    const char *answer = mode == "500" ? "HTTP/1.0 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nno"
                                       : "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    send(client, answer, static_cast<int>(strlen(answer)), 0);
  } else if (mode == "slow") {
    Sleep(delay);
  }
  shutdown(client, SD_BOTH);
  closesocket(client);
}

DWORD WINAPI server_main(void *parameter) {
  server *s = static_cast<server *>(parameter);
  ULONGLONG deadline = GetTickCount64() + 3600 * 1000ull;
  while (GetTickCount64() < deadline) {
    DWORD delay = 0;
    std::string mode = server_mode(*s, &delay);
    if (mode == "refuse") {
      if (s->listening != INVALID_SOCKET) closesocket(s->listening);
      s->listening = INVALID_SOCKET;
      Sleep(50);
      continue;
    }
    if (s->listening == INVALID_SOCKET && !server_listen(*s)) {
      Sleep(50);
      continue;
    }
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(s->listening, &ready);
    timeval wait = {0, 100000};
    if (select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
    SOCKET client = accept(s->listening, nullptr, nullptr);
    if (client == INVALID_SOCKET) continue;
    mode = server_mode(*s, &delay);
    log_event(L"served", L"mode=" + std::wstring(mode.begin(), mode.end()));
    serve_one(*s, client, mode, delay);
  }
  return 0;
}

// The server is listening (unless its mode is "refuse") when this returns.
void start_server(bool http, unsigned short port, const std::wstring &mode_file) {
  static bool started = false;
  if (!started) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) fail_system(L"cannot start Winsock", ERROR_NOT_READY);
    started = true;
  }
  server *s = new server{http, port, mode_file};
  DWORD delay = 0;
  if (server_mode(*s, &delay) != "refuse" && !server_listen(*s))
    fail_system(L"cannot listen on the port", static_cast<DWORD>(WSAGetLastError()));
  HANDLE thread = CreateThread(nullptr, 0, server_main, s, 0, nullptr);
  if (!thread) fail_system(L"cannot start the server", GetLastError());
  CloseHandle(thread);
}

HANDLE inheritable_std_handle(DWORD stream) {
  HANDLE handle = GetStdHandle(stream);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  if (handle) SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

// Starts a command line with this process's standard handles. Handed over explicitly: a detached
// child gets no standard handles otherwise, and a child that keeps the output open is what a tree
// of processes sharing one log pipe looks like. False with the error when it could not start.
bool start_child(const std::wstring &line, DWORD flags, PROCESS_INFORMATION *process, DWORD *error) {
  std::vector<wchar_t> writable(line.begin(), line.end());
  writable.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable_std_handle(STD_INPUT_HANDLE);
  startup.hStdOutput = inheritable_std_handle(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable_std_handle(STD_ERROR_HANDLE);
  *process = {};
  if (CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &startup, process)) {
    CloseHandle(process->hThread);
    the_app.children.push_back(process->dwProcessId);
    return true;
  }
  *error = GetLastError();
  return false;
}

void spawn(const std::wstring &arguments, DWORD flags) {
  std::wstring line = L"\"" + module_path() + L"\" " + arguments;
  PROCESS_INFORMATION process;
  DWORD error = 0;
  if (!start_child(line, flags, &process, &error)) {
    if (flags & CREATE_BREAKAWAY_FROM_JOB) {
      log_event(L"spawn-refused", L"error=" + decimal(error));
      return;
    }
    fail_system(L"cannot start " + line, error);
  }
  CloseHandle(process.hProcess);
  log_event(L"spawn", L"child=" + decimal(process.dwProcessId));
}

// Runs a command line as it stands; waits for it when asked.
void start_command(const std::wstring &line, bool wait) {
  PROCESS_INFORMATION process;
  DWORD error = 0;
  if (!start_child(line, 0, &process, &error)) fail_system(L"cannot start " + line, error);
  if (!wait) {
    log_event(L"started", L"child=" + decimal(process.dwProcessId));
  } else {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    log_event(L"ran", L"exit=" + decimal(code));
  }
  CloseHandle(process.hProcess);
}

std::string numbered_line(uint64_t number, uint64_t size) {
  std::string digits = std::to_string(number);
  if (digits.size() < 6) digits.insert(0, 6 - digits.size(), '0');
  std::string line = digits + ":";
  if (size > line.size() + 1) line.append(size - line.size() - 1, 'x');
  line += '\n';
  return line;
}

void copy_stdin(DWORD stream) {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE)
    fail_system(L"there is no standard input", ERROR_INVALID_HANDLE);
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(input, buffer, sizeof buffer, &got, nullptr)) {
      DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return;
      fail_system(L"cannot read standard input", error);
    }
    if (got == 0) return;
    write_stream(stream, buffer, got);
  }
}

void carry_out(const action &step) {
  switch (step.what) {
    case kind::event_file: {
      the_app.event_file = step.text;
      HANDLE file =
          CreateFileW(step.text.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        the_app.event_file.clear();
        fail_system(L"cannot open the event file " + step.text, error);
      }
      CloseHandle(file);
      log_event(L"start", L"");
      break;
    }
    case kind::touch: replace_file(step.text, "started " + std::to_string(GetCurrentProcessId()) + "\n"); break;
    case kind::report: replace_file(step.text, to_utf8(report_text())); break;
    case kind::dump_console: replace_file(step.text, to_utf8(console_dump_text())); break;
    case kind::print_args: {
      std::string bytes = to_utf8(argument_lines());
      write_stream(the_app.output_stream, bytes.data(), bytes.size());
      break;
    }
    case kind::print_cwd: {
      std::string bytes = to_utf8(cwd_line());
      write_stream(the_app.output_stream, bytes.data(), bytes.size());
      break;
    }
    case kind::print_env: {
      std::string bytes = to_utf8(environment_lines());
      write_stream(the_app.output_stream, bytes.data(), bytes.size());
      break;
    }
    case kind::copy_stdin: copy_stdin(the_app.output_stream); break;
    case kind::sleep: main_wait(static_cast<DWORD>(step.first)); break;
    case kind::wait: main_wait(INFINITE); break;
    case kind::exit_now: finish(static_cast<DWORD>(step.first));
    case kind::exit_after: start_exit_timer(static_cast<DWORD>(step.first), static_cast<DWORD>(step.second)); break;
    case kind::exit_if_exists:
      if (GetFileAttributesW(step.text.c_str()) != INVALID_FILE_ATTRIBUTES) finish(static_cast<DWORD>(step.first));
      break;
    case kind::write_every: start_ticker(static_cast<DWORD>(step.first), the_app.output_stream); break;
    case kind::serve_http: start_server(true, static_cast<unsigned short>(step.first), step.text); break;
    case kind::serve_tcp: start_server(false, static_cast<unsigned short>(step.first), step.text); break;
    case kind::ctrl_c:
      the_app.ctrl_c = step.react;
      // A process created in a new group, or by a parent that ignores Control-C, inherits a flag
      // that keeps Control-C from every handler; clearing it lets the handler decide.
      SetConsoleCtrlHandler(nullptr, FALSE);
      if (!the_app.ctrl_handler_installed) {
        if (!SetConsoleCtrlHandler(console_handler, TRUE))
          fail_system(L"cannot install the console control handler", GetLastError());
        the_app.ctrl_handler_installed = true;
      }
      break;
    case kind::window: create_window(step.react, false); break;
    case kind::window_visible: create_window(step.react, true); break;
    case kind::thread_queue:
      the_app.main_quit = step.react;
      ensure_main_queue();
      break;
    case kind::worker_thread: start_worker(step.react); break;
    case kind::spawn: spawn(step.text, 0); break;
    case kind::spawn_detached: spawn(step.text, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS); break;
    case kind::spawn_breakaway: spawn(step.text, CREATE_BREAKAWAY_FROM_JOB); break;
    case kind::spawn_updater: spawn(step.text, CREATE_BREAKAWAY_FROM_JOB | DETACHED_PROCESS); break;
    case kind::run: start_command(step.text, true); break;
    case kind::start: start_command(step.text, false); break;
    // Carried out by the loop in wmain, which skips the options after it.
    case kind::skip_if_exists: break;
    case kind::output: the_app.output_stream = step.stream; break;
    case kind::write: write_stream(the_app.output_stream, step.bytes.data(), step.bytes.size()); break;
    case kind::write_stderr: write_stream(STD_ERROR_HANDLE, step.bytes.data(), step.bytes.size()); break;
    case kind::write_utf16:
      write_stream(the_app.output_stream, step.units.data(), step.units.size() * sizeof(wchar_t));
      break;
    case kind::lines:
      for (uint64_t i = 0; i < step.first; ++i) {
        std::string line = numbered_line(i, step.second);
        write_stream(the_app.output_stream, line.data(), line.size());
      }
      break;
    case kind::utf16_lines:
      for (uint64_t i = 0; i < step.first; ++i) {
        std::string line = numbered_line(i, step.second);
        std::wstring units(line.begin(), line.end());
        write_stream(the_app.output_stream, units.data(), units.size() * sizeof(wchar_t));
      }
      break;
    case kind::flood: {
      ULONGLONG deadline = GetTickCount64() + step.first;
      uint64_t count = 0;
      while (GetTickCount64() < deadline) {
        std::string line = numbered_line(count, step.second);
        write_stream(the_app.output_stream, line.data(), line.size());
        ++count;
      }
      std::string end = "END " + std::to_string(count) + "\n";
      write_stream(the_app.output_stream, end.data(), end.size());
      break;
    }
  }
}

// ---- Checking the command line ----

bool parse_number(const std::wstring &text, uint64_t &value) {
  size_t start = 0;
  unsigned base = 10;
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    start = 2;
    base = 16;
  }
  if (start >= text.size()) return false;
  uint64_t result = 0;
  for (size_t i = start; i < text.size(); ++i) {
    wchar_t c = text[i];
    unsigned digit;
    if (c >= L'0' && c <= L'9')
      digit = c - L'0';
    else if (base == 16 && c >= L'a' && c <= L'f')
      digit = c - L'a' + 10;
    else if (base == 16 && c >= L'A' && c <= L'F')
      digit = c - L'A' + 10;
    else
      return false;
    result = result * base + digit;
    if (result > max_u32) return false;
  }
  value = result;
  return true;
}

bool hex_digits(const std::wstring &text, size_t at, size_t count, unsigned &value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    wchar_t c = text[i];
    unsigned digit;
    if (c >= L'0' && c <= L'9')
      digit = c - L'0';
    else if (c >= L'a' && c <= L'f')
      digit = c - L'a' + 10;
    else if (c >= L'A' && c <= L'F')
      digit = c - L'A' + 10;
    else
      return false;
    value = value * 16 + digit;
  }
  return true;
}

// Decodes the escapes of --write (into bytes) and --write-utf16 (into code units) in one pass.
// Plain text and \u units collect in `pending` so that surrogate pairs become one UTF-8 character.
bool decode_text(const std::wstring &text, std::string &bytes, std::wstring &units) {
  std::wstring pending;
  for (size_t i = 0; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c != L'\\') {
      pending += c;
      units += c;
      continue;
    }
    if (++i >= text.size()) return false;
    unsigned value = 0;
    switch (text[i]) {
      case L'n':
        pending += L'\n';
        units += L'\n';
        break;
      case L'r':
        pending += L'\r';
        units += L'\r';
        break;
      case L't':
        pending += L'\t';
        units += L'\t';
        break;
      case L'\\':
        pending += L'\\';
        units += L'\\';
        break;
      case L'x':
        if (!hex_digits(text, i + 1, 2, value)) return false;
        i += 2;
        bytes += to_utf8(pending);
        pending.clear();
        bytes += static_cast<char>(value);
        units += static_cast<wchar_t>(value);
        break;
      case L'u':
        if (!hex_digits(text, i + 1, 4, value)) return false;
        i += 4;
        pending += static_cast<wchar_t>(value);
        units += static_cast<wchar_t>(value);
        break;
      default: return false;
    }
  }
  bytes += to_utf8(pending);
  return true;
}

bool parse_reaction(const std::wstring &text, const wchar_t *verb, const wchar_t *ignore, bool wparam_allowed,
                    reaction &result) {
  result = {};
  if (text == ignore) return true;
  std::wstring prefix = std::wstring(verb) + L":";
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  std::wstring code = text.substr(prefix.size());
  result.exits = true;
  if (wparam_allowed && code == L"wparam") {
    result.code_from_wparam = true;
    return true;
  }
  uint64_t value = 0;
  if (!parse_number(code, value)) return false;
  result.code = static_cast<DWORD>(value);
  return true;
}

// Returns an empty text when the values fit the option, else what is wrong with them.
std::wstring check_values(action &step, const std::vector<std::wstring> &values) {
  switch (step.what) {
    case kind::event_file:
    case kind::touch:
    case kind::report:
    case kind::dump_console:
    case kind::spawn:
    case kind::spawn_detached:
    case kind::spawn_breakaway:
    case kind::spawn_updater:
    case kind::run:
    case kind::start:
      if (values[0].empty()) return L"needs a non-empty value";
      step.text = values[0];
      return {};
    case kind::exit_if_exists:
      if (values[0].empty()) return L"needs a file";
      step.text = values[0];
      if (!parse_number(values[1], step.first)) return L"bad number \"" + values[1] + L"\"";
      return {};
    case kind::serve_http:
    case kind::serve_tcp:
      if (!parse_number(values[0], step.first) || step.first == 0 || step.first > 65535)
        return L"bad port \"" + values[0] + L"\"";
      if (values[1].empty()) return L"needs a mode file";
      step.text = values[1];
      return {};
    case kind::write_every:
    case kind::sleep:
    case kind::exit_now:
      if (!parse_number(values[0], step.first)) return L"bad number \"" + values[0] + L"\"";
      return {};
    case kind::skip_if_exists:
      if (values[0].empty()) return L"needs a non-empty FILE";
      step.text = values[0];
      if (!parse_number(values[1], step.first)) return L"bad number \"" + values[1] + L"\"";
      return {};
    case kind::exit_after:
    case kind::lines:
    case kind::flood:
    case kind::utf16_lines:
      if (!parse_number(values[0], step.first)) return L"bad number \"" + values[0] + L"\"";
      if (!parse_number(values[1], step.second)) return L"bad number \"" + values[1] + L"\"";
      if (step.what != kind::exit_after && step.second < 8) return L"SIZE must be at least 8";
      return {};
    case kind::ctrl_c:
      if (!parse_reaction(values[0], L"exit", L"ignore", false, step.react))
        return L"expects exit:CODE or ignore, not \"" + values[0] + L"\"";
      return {};
    case kind::window:
    case kind::window_visible:
      if (!parse_reaction(values[0], L"close", L"ignore-close", true, step.react))
        return L"expects close:CODE, close:wparam or ignore-close, not \"" + values[0] + L"\"";
      return {};
    case kind::thread_queue:
    case kind::worker_thread:
      if (!parse_reaction(values[0], L"quit", L"ignore-quit", true, step.react))
        return L"expects quit:CODE, quit:wparam or ignore-quit, not \"" + values[0] + L"\"";
      return {};
    case kind::output:
      if (values[0] == L"stdout")
        step.stream = STD_OUTPUT_HANDLE;
      else if (values[0] == L"stderr")
        step.stream = STD_ERROR_HANDLE;
      else
        return L"expects stdout or stderr, not \"" + values[0] + L"\"";
      return {};
    case kind::write:
    case kind::write_stderr:
    case kind::write_utf16:
      if (!decode_text(values[0], step.bytes, step.units)) return L"bad escape in \"" + values[0] + L"\"";
      return {};
    default: return {};
  }
}

// Checks the whole list before anything runs, so that a mistake late in the list does not leave
// children, windows or files behind.
bool parse_command_line(int argc, wchar_t **argv, std::vector<action> &steps) {
  for (int i = 1; i < argc; ++i) {
    std::wstring name = argv[i];
    if (name == L"--") break;
    const option_form *form = nullptr;
    for (const option_form &candidate : option_table)
      if (name == candidate.name) form = &candidate;
    if (!form) {
      message(L"unknown option \"" + name + L"\" (the options are listed at the top of tests/apps/testapp.cpp)");
      return false;
    }
    if (argc - 1 - i < form->values) {
      message(name + L" needs " + decimal(static_cast<uint64_t>(form->values)) +
              (form->values == 1 ? L" value" : L" values"));
      return false;
    }
    std::vector<std::wstring> values(argv + i + 1, argv + i + 1 + form->values);
    i += form->values;
    action step{form->what, {}, {}, {}, 0, 0, {}, STD_OUTPUT_HANDLE};
    std::wstring problem = check_values(step, values);
    if (!problem.empty()) {
      message(name + L": " + problem);
      return false;
    }
    steps.push_back(std::move(step));
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  the_app.argc = argc;
  the_app.argv = argv;
  std::vector<action> steps;
  if (!parse_command_line(argc, argv, steps)) ExitProcess(exit_usage);
  for (size_t i = 0; i < steps.size(); ++i) {
    const action &step = steps[i];
    if (step.what != kind::skip_if_exists) {
      carry_out(step);
    } else if (GetFileAttributesW(step.text.c_str()) != INVALID_FILE_ATTRIBUTES) {
      i += step.first < steps.size() - i ? static_cast<size_t>(step.first) : steps.size() - i;
    }
  }
  finish(0);
}
