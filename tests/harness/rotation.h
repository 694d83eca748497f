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

// Milliseconds since 1601, UTC: the clock of the rotated names.
uint64_t milliseconds_now();

// Creates the rotated names of `path` for a window of the coming `window_ms` milliseconds and
// waits for the window to open, so that any rotation in it finds its name taken. The head start
// doubles from `head_start_ms` up to `max_head_start_ms` when creating the names takes longer;
// false when even the longest was not enough.
bool take_rotated_names(const std::wstring &path, uint64_t window_ms, uint64_t head_start_ms,
                        uint64_t max_head_start_ms, std::vector<std::wstring> *taken);
