// I/O redirection of the application: stream settings and output files, rotation, the logging
// threads and the standard handles.
#pragma once

#include <windows.h>

#include "config.h"
#include "owned.h"

// --- output_file.cpp
// Not inheritable; opened for appending, so every write lands at the file's end whoever else
// writes to it. Null on failure (reported).
HANDLE open_output_file(const wchar_t *path, DWORD share_mode, DWORD creation_disposition, DWORD flags);
// The same without the report: null with the error in *error.
HANDLE open_output_handle(const wchar_t *path, DWORD share_mode, DWORD creation_disposition, DWORD flags, DWORD *error);

// Which rotated copies of a file stay: the newest `count` (0: any number), and those stamped at
// most `days` days ago (0: of any age).
struct keep_rules {
  DWORD count;
  DWORD days;
};
struct housekeeper;
// What becomes of the rotated copies of a file after a rotation.
struct copy_rules {
  keep_rules keep;
  // AppRotateCompress.
  bool compress;
  // The thread that prunes and compresses; null: the pruning is done in place, and nothing is
  // compressed.
  housekeeper *keeper;
};

// --- rotation.cpp
constexpr size_t ROTATED_NAME_CAPACITY = 32767;
// The path with "-YYYYMMDDThhmmss.mmm" (UTC) inserted before its extension; cut at `capacity`.
// A null time means now.
void rotated_name(const wchar_t *path, wchar_t *name, size_t capacity, const SYSTEMTIME *time);
// Anti-virus scanners and log readers open an output file for a moment without FILE_SHARE_DELETE:
// a rename that meets 32 (sharing violation) or 5 (access denied) is tried again, the waits
// between the attempts adding up to about a second.
constexpr unsigned RENAME_RETRIES = 8;
struct rename_outcome {
  // 0 when the file was renamed, else the last attempt's error.
  DWORD error;
  // Attempts after the first.
  unsigned retries;
};
// Renames `from` to `to` with up to `most_retries` further attempts.
[[nodiscard]] rename_outcome rename_retried(const wchar_t *from, const wchar_t *to, unsigned most_retries);
// The event of a rotation that renamed or failed to rename `path` to `name`, with its retries. A
// file that is gone is no failure and logs nothing.
void log_rotation(const wchar_t *service_name, const wchar_t *path, const wchar_t *name, const rename_outcome &outcome);
// Rotates one output file before the application starts, when it is old and big enough; then,
// rotated or not, tends its rotated copies as `copies` say, every plain copy of them included.
void rotate_file(const wchar_t *service_name, const wchar_t *path, DWORD seconds, DWORD size_low, DWORD size_high,
                 const copy_rules &copies = {});

// --- rotate_keep.cpp
// What a name in an output file's folder is to that file: a rotated copy is the stem of its file
// name, "-YYYYMMDDThhmmss.mmm" and its extension, letters without regard to case; compressed, that
// name with ".gz" after it.
enum class rotated_copy { none, plain, compressed };
rotated_copy rotated_copy_kind(const wchar_t *path, const wchar_t *name);
// Whether `name` (a file name, no folder) is a plain rotated copy of the file `path`.
bool is_rotated_file_name(const wchar_t *path, const wchar_t *name);
// The UTC time the stamp of a rotated copy's name ("-YYYYMMDDThhmmss.mmm", digits where the form
// has them, as rotated_copy_kind checks) names, in 100 ns units since 1601; 0 when it is no
// calendar time.
uint64_t rotated_copy_time(const wchar_t *stamp);
// One rotated copy: a plain copy, its compressed form, or both (a compression that did not end).
struct rotated_copy_entry {
  // The plain copy's file name (a heap block), and its stamp inside it.
  wchar_t *name;
  const wchar_t *stamp;
  bool plain, compressed;
  // Set by the pruning for the copies it must not delete.
  bool spared;
};
// The rotated copies of one output file, oldest first.
struct rotated_copies {
  rotated_copy_entry *entries = nullptr;
  size_t count = 0;
  // The folder as the file's path names it, separator included (a heap block).
  wchar_t *folder = nullptr;
  size_t folder_length = 0;

  rotated_copies() = default;
  rotated_copies(const rotated_copies &) = delete;
  rotated_copies &operator=(const rotated_copies &) = delete;
  ~rotated_copies();
};
enum class list_result { listed, no_folder, no_memory };
[[nodiscard]] list_result list_rotated_copies(const wchar_t *path, rotated_copies *found);
// The full name of a listed copy, plain or compressed. False when it does not fit `capacity`.
bool rotated_copy_path(const rotated_copies *found, size_t index, bool compressed, wchar_t *buffer, size_t capacity);
// Deletes the rotated copies of `path` in its folder that the rules do not keep, a copy and its
// compressed form together; nothing else in the folder is touched. A copy's age is the time in
// its name. `newest` (a path or file name; may be null) is the copy the caller's rotation has just
// made: it is never deleted, and it takes one of the places of the count. The first failure to
// delete is reported when *reported is false, which it then becomes; the other files are deleted
// all the same.
void prune_rotated_files(const wchar_t *service_name, const wchar_t *path, keep_rules rules, const wchar_t *newest,
                         bool *reported);

// --- compress.cpp
enum class compress_result {
  compressed,
  // The plain copy was not there (pruned or taken away meanwhile): nothing to do.
  no_copy,
  // `cancel` was set: the compressed form is removed, the plain copy stays.
  cancelled,
  // The compressed form is removed, the plain copy stays.
  failed,
  // The compressed form is complete, but the plain copy could not be deleted: both stay.
  plain_kept,
};
// The call that failed, its error, and whether it was on the compressed form or the plain copy.
struct compress_failure {
  const wchar_t *step;
  DWORD error;
  bool on_compressed;
};
// Compresses the plain rotated copy `plain` into "<plain>.gz" (its name goes into `compressed`, a
// buffer of PATH_CAPACITY characters) with gzip. The plain copy is deleted only after its
// compressed form is complete and flushed to the disk. `cancel` (may be null) is read between
// blocks. Failures are not reported here: *failure says what failed.
[[nodiscard]] compress_result compress_rotated_copy(const wchar_t *plain, wchar_t *compressed,
                                                    const volatile LONG *cancel, compress_failure *failure);

// --- housekeeper.cpp
// One piece of work on the rotated copies of an output file.
struct housekeeping_job {
  housekeeping_job *next;
  // The output file (a heap block), and the copy its rotation has just made (a heap block, or null).
  wchar_t *path;
  wchar_t *newest;
  keep_rules keep;
  // AppRotateCompress: the new copy is compressed, or with `every_copy` every plain copy of the file.
  bool compress;
  bool every_copy;
};
// The thread that compresses and prunes rotated copies, one per service process: made by the
// first launch that rotates with any of them to do, kept by the record for the life of the process.
struct housekeeper {
  const wchar_t *service_name;
  CRITICAL_SECTION lock;
  // The rotation_guard's.
  CRITICAL_SECTION rotations;
  // The queue, and whether a job taken from it is under way, under the lock.
  housekeeping_job *first, *last;
  bool busy;
  // Auto-reset: a job was queued, or the housekeeper closes.
  HANDLE wake;
  // The service stops: the jobs left are pruned without compressing, and the thread ends; and
  // the compression under way stops at its next block.
  volatile LONG closing, cancel;
  HANDLE thread;
  // The housekeeper's own thread alone reads and writes these.
  bool reported_failure, reported_delete;
};
// Null when it could not be started (reported).
housekeeper *start_housekeeper(const wchar_t *service_name);
// Held around a rotation's rename and the queueing of its copy, and by the housekeeper around each
// pruning: a pruning then sees on the disk only copies whose rotations it knows, and keeps the
// newest rotation's copy. A null housekeeper takes nothing.
struct rotation_guard {
  housekeeper *keeper;
  explicit rotation_guard(housekeeper *held);
  ~rotation_guard();
  rotation_guard(const rotation_guard &) = delete;
  rotation_guard &operator=(const rotation_guard &) = delete;
};
// Prunes the rotated copies of `path` with `keep`, `newest` kept, then compresses `newest` (or
// with `every_copy` every plain copy) when `compress` is set. False when nothing was queued:
// the housekeeper closes, or memory ran out (reported).
bool queue_housekeeping(housekeeper *keeper, const wchar_t *path, const wchar_t *newest, keep_rules keep, bool compress,
                        bool every_copy);
// How long before the end of finish_housekeeping's wait the compression under way is told to stop.
constexpr DWORD HOUSEKEEPING_CANCEL_MS = 500;
// For a stop: the jobs queued are pruned without compressing, and the compression under way has
// at most `timeout_ms` in all to end, the last HOUSEKEEPING_CANCEL_MS of them after it was told to
// stop. The copies left plain are compressed at the next start. The thread then ends, and the
// copies after it are pruned in place.
// False when the thread was still at work when the time ran out (it then ends on its own).
[[nodiscard]] bool finish_housekeeping(housekeeper *keeper, DWORD timeout_ms);
// Finishes and frees it once its thread has ended; false (nothing freed) when it did not end in
// time.
bool end_housekeeper(housekeeper *keeper, DWORD timeout_ms);
// After a rotation (`newest`: its copy, or null) or at a start (`every_copy`): hands the pruning and
// the compression to the housekeeper. False when there is none or it took nothing: the caller then
// prunes in place.
bool hand_rotated_copies(const copy_rules &copies, const wchar_t *path, const wchar_t *newest, bool every_copy);

// --- line_stamps.cpp
// "2027-01-03T14:05:09.123+01:00 " has 30 characters.
constexpr size_t LINE_STAMP_CAPACITY = 32;
// Writes the stamp of a calendar time: local time with its offset from UTC in minutes, or UTC
// with "Z"; a blank ends it. No terminator. Results: its length.
size_t format_line_stamp(const SYSTEMTIME &time, int offset_minutes, bool utc, char *text);
// The stamping state of one logging thread.
struct line_stamper {
  bool utc;
  // The output is UTF-16: stamps go in as UTF-16, and only whole code units end lines.
  bool utf16;
  // The next byte begins a line.
  bool at_line_start;
  // Some output has been seen.
  bool started;
  // The last line ended with a bare line feed, and the last unit seen was a carriage return.
  bool bare_line_feed;
  bool after_carriage_return;
  // The stamp of the output that has just arrived, in 8-bit characters.
  char text[LINE_STAMP_CAPACITY];
  size_t text_length;
  uint64_t second, millisecond;
};
// `mode` is AppTimestampLines (local or UTC).
void line_stamper_start(line_stamper *stamper, DWORD mode, bool utf16);
// Sets the stamp of output that arrives now (null: the clock's time, else the UTC time given).
void line_stamper_clock(line_stamper *stamper, const FILETIME *now);
// The least output capacity stamp_lines works with: a stamp in UTF-16 and a code unit.
constexpr size_t STAMPED_OUTPUT_MINIMUM = 2 * LINE_STAMP_CAPACITY + 2;
// Copies output into `out` (at least STAMPED_OUTPUT_MINIMUM bytes) with the current stamp in front
// of every line that begins in it, until the data is used up or `out` is full. *consumed tells how
// much of the data it took; in UTF-16 a last odd byte is not taken: it waits for the rest of its
// code unit. A byte-order mark at the very start of the output passes before the first stamp.
// Results: the bytes written to `out`.
size_t stamp_lines(line_stamper *stamper, const unsigned char *data, size_t length, unsigned char *out, size_t capacity,
                   size_t *consumed);
// When the output ends (its launch is over) in the middle of a line: the line break that ends that
// line in the output's encoding, as the application's last line ended (CR LF unless that was a bare
// LF), so that the next launch's output begins a line with its own stamp. Results: its length in
// `out` (at least 4 bytes), 0 when the output ends at a line's start.
size_t line_stamper_finish(line_stamper *stamper, unsigned char *out);

// --- logging.cpp
// What a logging thread does with the output besides copying it.
struct logging_options {
  // Rotation when the file reaches this size; 0: none. Unsigned: AppRotateBytesHigh may use all
  // 32 bits.
  uint64_t size_threshold;
  // What becomes of the copies a rotation makes.
  copy_rules copies;
  // AppTimestampLines.
  DWORD timestamp_lines;
  // Where the thread notes the tick of the last output it copied (AppOutputTimeout), or null.
  volatile LONG64 *last_output;
  // AppRotateEvery: rotation at the first line break after each moment of the schedule.
  rotate_schedule rotate_every;
};
// Starts the thread that copies the application's output from a pipe into `file`, stamps its
// lines and rotates it while the application runs, as `options` say (null: none of that). The
// thread owns `file` from then on. Null on failure (reported); the caller then closes both pipe
// ends and keeps using the file handle itself.
HANDLE create_logging_thread(const wchar_t *service_name, const wchar_t *path, DWORD share_mode,
                             DWORD creation_disposition, DWORD flags, HANDLE *read_pipe, HANDLE *write_pipe,
                             HANDLE file, DWORD *thread_id, volatile LONG *online_state,
                             const logging_options *options);
// Values of rotate_stdout_online and rotate_stderr_online.
enum : LONG { ROTATE_ONLINE_OFF = 0, ROTATE_ONLINE_IDLE = 1, ROTATE_ONLINE_REQUESTED = 2 };

// The run-time state of the application's output: what the launch, the logging threads, the
// rotate control, the health checks and the stop hand each other. Part of the runtime's state;
// none of it is stored.
struct output_streams {
  // The read ends of the output pipes: made by create_logging_thread and owned by the logging
  // thread, which closes its end when it ends; only their values are kept here.
  HANDLE stdout_pipe;
  HANDLE stderr_pipe;
  // The logging threads, handed from the launch to whoever waits for them: taken out with
  // take_logging_threads (an interlocked exchange, since a relaunch and a stop may both get
  // there), which gives them to owners. Both are the same thread when both streams share a file.
  HANDLE stdout_thread;
  HANDLE stderr_thread;
  DWORD stdout_thread_id;
  DWORD stderr_thread_id;
  // Online rotation states (ROTATE_ONLINE_...): aligned 32-bit values changed without a lock:
  // OFF/IDLE by the launch, IDLE -> REQUESTED by the control handler, REQUESTED -> IDLE by the
  // logging thread, OFF by the exit and stop paths.
  alignas(4) volatile LONG rotate_stdout_online;
  alignas(4) volatile LONG rotate_stderr_online;
  // GetTickCount64 of the launch or of the last byte a logging thread copied, whichever is later:
  // written by the launch and the logging threads, read by the health checks.
  alignas(8) volatile LONG64 last_output_tick;
  // The thread that compresses and prunes rotated copies: started by the first launch that
  // compresses, kept for the life of the service process (it is never released), published with
  // InterlockedExchangePointer. The stop lets it finish (finish_housekeeping).
  housekeeper *copy_keeper;
};
// Waits at most `timeout_ms` in all for the service's logging threads to copy what is left in
// their pipes and end; closes the thread handles. Output written before the application exited
// is then in the files before the service reports stopped or its process ends. timed_out: a
// thread was still copying at the bound and goes on alone (a process that inherited the output
// still holds the pipe).
enum class logging_drain { ended, timed_out };
[[nodiscard]] logging_drain wait_for_logging_threads(output_streams *streams, DWORD timeout_ms);

// What one logging thread works with: allocated by create_logging_thread, freed by the thread.
struct logger {
  const wchar_t *service_name;
  // The thread's own copy of the path: a relaunch reloads the record's paths while a thread of the
  // previous launch may still be copying what is left in its pipe.
  const wchar_t *path;
  DWORD share_mode;
  // Becomes OPEN_ALWAYS after a failed rename, so that reopening keeps the file's content.
  DWORD creation_disposition;
  DWORD flags_and_attributes;
  HANDLE pipe;
  HANDLE file;
  DWORD *thread_id;
  volatile LONG *online_state;
  logging_options options;
};

// The most a logging thread copies at a time, in bytes: as much as an application writes at once
// into a pipe, so that a large write costs one read and one file write, not dozens.
constexpr DWORD LOGGING_CHUNK_SIZE = 65536;
// How long a logging thread waits between two attempts to open its file again after a rotation.
constexpr DWORD REOPEN_RETRY_MS = 3000;
// Which failures a logging thread has reported; each is reported at most once per thread.
enum : unsigned {
  REPORTED_READ_ERROR = 1,
  REPORTED_WRITE_ERROR = 2,
  REPORTED_RENAME_ERROR = 4,
  REPORTED_DELETE_ERROR = 8,
};

// The thread's exit codes: 1 no logger, 2 the pipe broke (the application and everything that
// inherited its output have ended) or reading failed for good, 3 a write failed for good. A file
// that can't be opened again after a rotation never ends the thread: it waits for the file.
DWORD WINAPI logging_thread(void *parameter);
// Results: 0 data read (possibly none), 1 try again, -1 stop.
int read_output(logger *log, void *buffer, DWORD capacity, DWORD *bytes_read, unsigned *reported);
// Results: 0 written, 1 gave up (the data is lost), -1 stop.
int write_output(logger *log, const void *data, DWORD length, DWORD *bytes_written, unsigned *reported);

// --- standard_handles.cpp
// The steps of setting up the standard handles, each failure logged where it happens.
enum class handles_result {
  set_up,
  no_startup_information,
  stdin_failed,
  stdout_failed,
  // stderr could not share stdout's handle.
  stderr_not_shared,
  stderr_failed,
  // The service's own stdin, stdout or stderr could not be duplicated for the application.
  own_stdin_failed,
  own_stdout_failed,
  own_stderr_failed,
};
// The online rotation states start from AppRotateOnline.
[[nodiscard]] handles_result setup_standard_handles(kovi_service_t *service, output_streams *streams,
                                                    STARTUPINFOW *startup);
