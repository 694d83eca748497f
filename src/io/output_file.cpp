#include "catalogue.h"
#include "redirection.h"

// Null on failure (logged). The handle is not inheritable: the standard handles give the
// application its own copy. Whatever the disposition left in the file stays; output goes after it.
HANDLE open_output_file(const wchar_t *path, DWORD share_mode, DWORD creation_disposition, DWORD flags) {
  HANDLE file = CreateFileW(path, FILE_WRITE_DATA, share_mode, nullptr, creation_disposition, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_CREATE_FILE_FAILED, path, error_text(error), nullptr);
    return nullptr;
  }
  SetFilePointer(file, 0, nullptr, FILE_END);
  SetEndOfFile(file);
  return file;
}
