#include "catalogue.h"
#include "redirection.h"

// Output always lands at the end of the file, whoever else writes to it: a handle with append
// access and no access to write anywhere else has every write placed at the file's current end, as
// a shell's >> does. Two services logging into one file, a logging thread of an earlier launch
// beside the new launch's, or an application writing its file next to kovi then never overwrite
// each other. Truncating dispositions need write access, so the truncation is an open of its own
// just before.
HANDLE open_output_handle(const wchar_t *path, DWORD share_mode, DWORD creation_disposition, DWORD flags,
                          DWORD *error) {
  *error = 0;
  DWORD disposition = creation_disposition;
  if (creation_disposition == CREATE_ALWAYS || creation_disposition == TRUNCATE_EXISTING) {
    HANDLE truncated = CreateFileW(path, GENERIC_WRITE, share_mode, nullptr, creation_disposition, flags, nullptr);
    if (truncated == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      return nullptr;
    }
    CloseHandle(truncated);
    disposition = OPEN_EXISTING;
  }
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, share_mode, nullptr, disposition, flags, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return nullptr;
  }
  return file;
}

// Null on failure (logged). The handle is not inheritable: the standard handles give the
// application its own copy. Whatever the disposition left in the file stays; output goes after it.
HANDLE open_output_file(const wchar_t *path, DWORD share_mode, DWORD creation_disposition, DWORD flags) {
  DWORD error = 0;
  HANDLE file = open_output_handle(path, share_mode, creation_disposition, flags, &error);
  if (!file) event_log_write(EVENTLOG_ERROR_TYPE, EVT_CREATE_FILE_FAILED, path, error_text(error), nullptr);
  return file;
}
