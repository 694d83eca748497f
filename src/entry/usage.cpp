#include "entry.h"
#include "build_info.h"
#include "catalogue.h"
#include "version.h"

static constexpr wchar_t KOVI_BUILD[] = L"64-bit";

// A file or a pipe behind standard error takes the usage even without a console: a script, a
// scheduled task or a service that runs kovi wrongly must get its text and its exit code, not
// wait for ever on a message box that no one sees.
static bool standard_error_is_file_or_pipe() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (!handle || handle == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(handle);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE;
}

// The banner names the version built and the date of its commit (not of the build, so that two
// builds of one commit are the same bytes).
int show_usage(int code) {
  if (has_console_window() || standard_error_is_file_or_pipe())
    write_message(stderr, MSG_USAGE, KOVI_VERSION_TEXT, KOVI_BUILD, KOVI_BUILD_DATE_TEXT);
  else
    show_message_box(nullptr, 0, MSG_USAGE, KOVI_VERSION_TEXT, KOVI_BUILD, KOVI_BUILD_DATE_TEXT);
  return code;
}

int version_command() {
  write_message(stdout, MSG_VERSION, KOVI_VERSION_TEXT, KOVI_COMMIT_TEXT, KOVI_BUILD_DATE_TEXT);
  return EXIT_CODE_SUCCESS;
}
