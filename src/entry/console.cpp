#include "entry.h"

#include <cstdio>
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

// A service process has no standard handles at all; the CRT must not be asked to change the
// mode of a stream that has no handle behind it.
static void set_wide_mode(FILE *stream, DWORD std_handle) {
  HANDLE handle = GetStdHandle(std_handle);
  if (!handle || handle == INVALID_HANDLE_VALUE) return;
  int fd = _fileno(stream);
  if (fd < 0) return;
  _setmode(fd, _O_U16TEXT);
}

void set_wide_output() {
  set_wide_mode(stdout, STD_OUTPUT_HANDLE);
  set_wide_mode(stderr, STD_ERROR_HANDLE);
}
