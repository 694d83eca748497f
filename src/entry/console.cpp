#include "entry.h"
#include "catalogue.h"

#include <cstdio>
#include <iterator>
#include <fcntl.h>
#include <io.h>

// A console window owned by this very process was made for it alone (started from the desktop)
// and is freed, so that the usage goes to a message box instead of a window that closes at
// once. A console shared with a command prompt, or hosted by a console host, stays attached.
void detach_own_console() {
  HWND window = GetConsoleWindow();
  if (!window) return;
  // A console that other processes are attached to was not made for this one; asking for the
  // window's owner would load user32, which costs a command tens of milliseconds at start.
  DWORD attached[2];
  if (GetConsoleProcessList(attached, 2) > 1) return;
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner == GetCurrentProcessId()) FreeConsole();
}

bool has_console_window() { return GetConsoleWindow() != nullptr; }

// Everything the program prints goes through write_text, straight to the handles: wide to a
// console, UTF-8 to a file or pipe. A console stream is also put in the C runtime's UTF-16 text
// mode; a redirected one is left as it is, so that nothing written through the runtime could
// put UTF-16 into a file or pipe. A service process has no standard handles at all, and the
// runtime must not be asked to change the mode of a stream that has no handle behind it.
static void set_wide_mode(FILE *stream, DWORD std_handle) {
  HANDLE handle = GetStdHandle(std_handle);
  DWORD mode = 0;
  if (!handle || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return;
  int fd = _fileno(stream);
  if (fd < 0) return;
  _setmode(fd, _O_U16TEXT);
}

void set_wide_output() {
  set_wide_mode(stdout, STD_OUTPUT_HANDLE);
  set_wide_mode(stderr, STD_ERROR_HANDLE);
}

// A verb whose output could not be written in full has not done what it was asked, whatever it
// did besides: its exit code says so, and standard error says why when it still can. A failed
// write to standard error alone leaves the code as it is: the result itself went out whole.
int checked_exit_code(int exit_code) {
  DWORD error = stream_write_error(stdout);
  if (!error) return exit_code;
  write_message(stderr, MSG_OUTPUT_WRITE_FAILED, stream_is_console(stdout) ? L"WriteConsole()" : L"WriteFile()",
                error_text(error));
  return exit_code ? exit_code : EXIT_CODE_FAILURE;
}

void report_unexpected_failure(const char *what) {
  wchar_t text[512] = {};
  if (!what || !MultiByteToWideChar(CP_UTF8, 0, what, -1, text, static_cast<int>(std::size(text)))) text[0] = L'\0';
  write_message(stderr, MSG_UNEXPECTED_FAILURE, text);
}
