// kovi logs: a service's output read back across its rotated and compressed copies, and followed
// while the service writes it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// --- log_time.cpp
// Milliseconds since 1601-01-01 UTC, the clock of the rotated names and of the line stamps.
using log_instant = uint64_t;
// Reads a --since time: "-30s", "-15m", "-2h", "-7d" (that long before `now`), or an ISO 8601 date
// and time, "2027-01-05", "2027-01-05T14:30", "2027-01-05 14:30:15.250", with "Z" or an offset
// ("+01:00", "+0100") or, without either, in the local time zone. False for anything else.
[[nodiscard]] bool parse_since(const wchar_t *text, log_instant now, log_instant *since);
// The instant a line stamp at the start of `bytes` names ("2027-01-05T14:30:15.250+01:00 " or
// "...Z "), 8-bit or UTF-16LE. False when the line does not start with one.
[[nodiscard]] bool parse_line_stamp(const unsigned char *bytes, size_t length, bool utf16, log_instant *at);
log_instant log_now();

// --- log_lines.cpp
// Where the last `wanted` lines of `data` begin: a line ends with its line feed, and a last line
// without one counts too. In UTF-16 only a whole code unit 000A at an even offset ends a line.
// *found gets how many lines there are from that offset on (fewer than `wanted` when the data
// begins first).
size_t last_lines_start(const unsigned char *data, size_t length, bool utf16, size_t wanted, size_t *found);
// The byte-order mark at the start of a file's bytes: its length, and whether it marks UTF-16LE.
size_t byte_order_mark(const unsigned char *data, size_t length, bool *utf16);

// --- log_sources.cpp
// One file of a stream's output: a rotated copy (plain or compressed) or the current file.
struct log_source {
  std::wstring path;
  bool compressed = false;
  bool current = false;
  // A copy's stamp: the time its rotation ended it. 0 for the current file.
  log_instant ended = 0;
};
enum class sources_result { listed, no_folder, no_memory };
// The copies of the output file `path`, oldest first, then the file itself. A copy whose
// compression is under way is read in its plain form.
[[nodiscard]] sources_result list_log_sources(const wchar_t *path, std::vector<log_source> *sources);
// Reads a whole source into *bytes, decompressed. On failure *error and *step (the call that
// failed) say why.
enum class source_read { read, failed };
[[nodiscard]] source_read read_log_source(const log_source &source, std::string *bytes, DWORD *error,
                                          const wchar_t **step);
// Opens a file of output for reading beside the service that writes, renames and deletes it.
HANDLE open_log_file(const wchar_t *path);
// What the follow loop compares to tell that the path names another file after a rotation.
struct file_identity {
  DWORD volume = 0;
  DWORD index_high = 0, index_low = 0;
  bool known = false;
};
file_identity identity_of(HANDLE file);
bool same_file(const file_identity &a, const file_identity &b);

// --- log_output.cpp
// Passes bytes of a source to standard output: to a console as wide text (8-bit text as UTF-8 when
// it is valid UTF-8, else in the ANSI code page), otherwise 8-bit text as it is and UTF-16 text
// converted the way the other verbs write text. A UTF-16 byte-order mark is not passed on. The
// caller hands whole lines, or whatever a source ends with.
void write_log_bytes(const unsigned char *data, size_t length, bool utf16);

// --- logs_command.cpp
// `kovi logs <servicename> [--stderr] [-n <lines> | --all] [--since <time>] [-f [--until-stop]]`
int logs_command(int argc, wchar_t **argv, int (*show_usage)(int code));
