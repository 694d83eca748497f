#include "entry.h"
#include "catalogue.h"

static constexpr wchar_t KOVI_VERSION[] = L"0.0";
static constexpr wchar_t KOVI_BUILD[] = L"64-bit";
static constexpr wchar_t KOVI_DATE[] = L"29/09/2015";

// A file or a pipe behind standard error takes the usage even without a console: a script, a
// scheduled task or a service that runs kovi wrongly must get its text and its exit code, not
// wait for ever on a message box that no one sees.
static bool standard_error_is_file_or_pipe() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (!handle || handle == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(handle);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

int show_usage(int code) {
  if (has_console_window() || standard_error_is_file_or_pipe())
    write_message(stderr, MSG_USAGE, KOVI_VERSION, KOVI_BUILD, KOVI_DATE);
  else
    show_message_box(nullptr, 0, MSG_USAGE, KOVI_VERSION, KOVI_BUILD, KOVI_DATE);
  return code;
}
