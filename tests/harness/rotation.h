// Helpers for tests of output-file rotation.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct output_file {
  std::wstring name;
  std::string bytes;
};

// The folder's files whose names begin with `prefix`, sorted by name: rotated copies
// ("out-<UTC time>.log") sort before the current "out.log" and among themselves in the order of
// their rotation, so their concatenation in this order is the output in the order it was written.
std::vector<output_file> files_in(const std::wstring &directory, const std::wstring &prefix = L"");

// Sets the file's last-write time (UTC). False when it could not be set.
bool set_last_write_time(const std::wstring &path, const SYSTEMTIME &utc);

// One line of output with a time stamp in front: "2027-01-03T14:05:09.123+01:00 " or
// "2027-01-03T14:05:09.123Z ".
struct stamped_line {
  // The instant the stamp names, in milliseconds since 1601 UTC, and its offset from UTC.
  uint64_t utc_ms = 0;
  int offset_minutes = 0;
  bool utc = false;
  // The line after its stamp, line feed included, as bytes of the output.
  std::string text;
};
// Splits output into lines (each ends with its line feed; the last may have none) and reads the
// stamp at the start of each. In UTF-16 output only a whole code unit 000A ends a line and the
// stamps are UTF-16 too. False, with *why, when a line does not begin with a stamp.
bool parse_stamped_lines(const std::string &bytes, bool utf16, std::vector<stamped_line> *lines, std::string *why);
// Every file read as stamped lines, in the order given (oldest first): each file but the last
// ends with a line feed and every file starts with a stamp, after a UTF-16 file's byte-order
// mark. Each fault found is added to *why.
std::vector<stamped_line> stamped_files(const std::vector<output_file> &files, bool utf16, std::string *why);
// The local zone's offset from UTC now, in minutes, as the stamps give it.
int local_offset_minutes();
// The lines' texts joined: the output as the application wrote it.
std::string unstamped(const std::vector<stamped_line> &lines);

// `size` bytes that hardly compress at all (compressing them takes longest), the same for the same
// seed.
std::string noise(size_t size, uint32_t seed);

// The bytes a gzip file holds, into *plain. False when they are not one whole gzip stream.
bool gunzip(const std::string &compressed, std::string *plain);

// Milliseconds since 1601, UTC: the clock of the rotated names.
uint64_t milliseconds_now();

// Creates the rotated names of `path` for a window of the coming `window_ms` milliseconds and
// waits for the window to open, so that any rotation in it finds its name taken. The head start
// doubles from `head_start_ms` up to `max_head_start_ms` when creating the names takes longer;
// false when even the longest was not enough.
bool take_rotated_names(const std::wstring &path, uint64_t window_ms, uint64_t head_start_ms,
                        uint64_t max_head_start_ms, std::vector<std::wstring> *taken);

// A file opened as an anti-virus scanner or a log reader opens it, without FILE_SHARE_DELETE, so
// that renaming it fails with 32 while the handle is open. Let go after `hold_ms`, or at the end
// of the object's life when `hold_ms` is INFINITE.
struct held_file {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE timer = nullptr;

  held_file(const std::wstring &path, DWORD hold_ms) {
    file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE && hold_ms != INFINITE &&
        !CreateTimerQueueTimer(&timer, nullptr, let_go, this, hold_ms, 0, WT_EXECUTEONLYONCE))
      timer = nullptr;
  }
  ~held_file() {
    // Waits for the callback, should it be running.
    if (timer) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
    let_go(this, FALSE);
  }
  held_file(const held_file &) = delete;
  held_file &operator=(const held_file &) = delete;
  bool held() const { return file != INVALID_HANDLE_VALUE; }

private:
  static void CALLBACK let_go(void *self, BOOLEAN) {
    HANDLE handle = InterlockedExchangePointer(&static_cast<held_file *>(self)->file, INVALID_HANDLE_VALUE);
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
