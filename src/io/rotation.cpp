#include "config.h"
#include "owned.h"
#include "redirection.h"
#include "catalogue.h"

#include <shlwapi.h>

#include <cwchar>

void rotated_name(const wchar_t *path, wchar_t *name, size_t capacity, const SYSTEMTIME *time) {
  if (!capacity) return;
  SYSTEMTIME now;
  if (!time) {
    GetSystemTime(&now);
    time = &now;
  }
  // The path is split at its extension in place: the part before it is written with a length.
  size_t length = wcsnlen(path, ROTATED_NAME_CAPACITY);
  size_t stem = static_cast<size_t>(file_extension(path) - path);
  if (stem > length) stem = length;
  // _snwprintf gives -1 when the text and its terminator do not fit; the name is then cut.
  int written = _snwprintf(name, capacity - 1, L"%.*s-%04u%02u%02uT%02u%02u%02u.%03u%.*s", static_cast<int>(stem), path,
                           time->wYear, time->wMonth, time->wDay, time->wHour, time->wMinute, time->wSecond,
                           time->wMilliseconds, static_cast<int>(length - stem), path + stem);
  name[written < 0 ? capacity - 1 : static_cast<size_t>(written)] = L'\0';
}

// Results: 0 rotate, 1 the file is too young or too small. The thresholds are ignored when the
// file's information can't be read; `last_write` is then left as it was (now).
static int rotate_file_due(HANDLE file, DWORD seconds, DWORD size_low, DWORD size_high, FILETIME *last_write) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information)) return 0;
  FILETIME now = *last_write;
  *last_write = information.ftLastWriteTime;
  if (seconds) {
    ULARGE_INTEGER newest = {{now.dwLowDateTime, now.dwHighDateTime}};
    ULARGE_INTEGER written = {{information.ftLastWriteTime.dwLowDateTime, information.ftLastWriteTime.dwHighDateTime}};
    unsigned long long age = 10000000ULL * seconds;
    if (newest.QuadPart < age || written.QuadPart > newest.QuadPart - age) return 1;
  }
  if (size_low || size_high) {
    if (information.nFileSizeHigh < size_high) return 1;
    if (information.nFileSizeHigh == size_high && information.nFileSizeLow < size_low) return 1;
  }
  return 0;
}

// The rotated copy is named by the file's last write, not by the time of the rotation, so that
// the name tells when its last line was written. Results: the copy's name (a heap block), null
// when the file was not rotated.
static wchar_t *move_aside(const wchar_t *service_name, const wchar_t *path, DWORD seconds, DWORD size_low,
                           DWORD size_high) {
  FILETIME last_write;
  GetSystemTimeAsFileTime(&last_write);
  {
    // No access at all: only the attributes are read, and the application's own handles on the
    // file are no obstacle.
    owned_file file(CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) {
      if (rotate_file_due(file.get(), seconds, size_low, size_high, &last_write)) return nullptr;
    } else {
      DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND) return nullptr;
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_ROTATE_FAILED, service_name, path, L"CreateFile()", path,
                      error_text(error), nullptr);
    }
  }
  SYSTEMTIME time = {};
  FileTimeToSystemTime(&last_write, &time);
  heap_ptr<wchar_t> new_name(static_cast<wchar_t *>(heap_alloc_zero(ROTATED_NAME_CAPACITY * sizeof(wchar_t))));
  if (!new_name) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"rotated name", L"rotate_file()", nullptr);
    return nullptr;
  }
  rotated_name(path, new_name.get(), ROTATED_NAME_CAPACITY, &time);
  rename_outcome outcome = rename_retried(path, new_name.get(), RENAME_RETRIES);
  log_rotation(service_name, path, new_name.get(), outcome);
  return outcome.error ? nullptr : new_name.release();
}

rename_outcome rename_retried(const wchar_t *from, const wchar_t *to, unsigned most_retries) {
  static constexpr DWORD waits_ms[RENAME_RETRIES] = {10, 20, 40, 80, 160, 250, 250, 250};
  rename_outcome outcome = {};
  for (;;) {
    if (MoveFileW(from, to)) {
      outcome.error = 0;
      return outcome;
    }
    outcome.error = GetLastError();
    bool held = outcome.error == ERROR_SHARING_VIOLATION || outcome.error == ERROR_ACCESS_DENIED;
    if (!held || outcome.retries >= most_retries || outcome.retries >= std::size(waits_ms)) return outcome;
    Sleep(waits_ms[outcome.retries++]);
  }
}

void log_rotation(const wchar_t *service_name, const wchar_t *path, const wchar_t *name,
                  const rename_outcome &outcome) {
  if (outcome.error == ERROR_FILE_NOT_FOUND) return;
  if (!outcome.retries) {
    if (outcome.error)
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_ROTATE_FAILED, service_name, path, L"MoveFile()", name,
                      error_text(outcome.error), nullptr);
    else
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_ROTATED, service_name, path, name, nullptr);
    return;
  }
  number_text retries(outcome.retries);
  if (outcome.error)
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_ROTATE_FAILED_AFTER_RETRIES, service_name, path, name, retries.text,
                    error_text(outcome.error), nullptr);
  else
    event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_ROTATED_AFTER_RETRIES, service_name, path, name, retries.text,
                    nullptr);
}

// The copies are tended at every start, rotated or not: an age limit is reached while nothing
// rotates, and a stop or a crash may have left copies uncompressed.
void rotate_file(const wchar_t *service_name, const wchar_t *path, DWORD seconds, DWORD size_low, DWORD size_high,
                 const copy_rules &copies) {
  heap_ptr<wchar_t> copy;
  bool handed = false;
  {
    rotation_guard guard(copies.keeper);
    copy.reset(move_aside(service_name, path, seconds, size_low, size_high));
    handed = hand_rotated_copies(copies, path, copy.get(), true);
  }
  bool reported = false;
  if (!handed) prune_rotated_files(service_name, path, copies.keep, copy.get(), &reported);
}
