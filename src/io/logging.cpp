// The logging thread: the application writes into a pipe and this thread copies everything into
// the output file, which the service owns and can therefore rotate while the application runs,
// always at a line break.
#include "base.h"
#include "owned.h"
#include "redirection.h"
#include "catalogue.h"

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <utility>

namespace {

constexpr int ATTEMPTS = 5;
constexpr DWORD FIRST_DELAY_MS = 2000;
constexpr DWORD DELAY_STEP_MS = 3000;
constexpr unsigned char BYTE_ORDER_MARK[] = {0xFF, 0xFE};

enum class output_encoding { undecided, eight_bit, utf16 };

// The thread's own state, on its stack.
struct logging_progress {
  uint64_t size;  // of the current file
  output_encoding encoding;
  unsigned reported;
  uint64_t last_rotation;  // the millisecond of the last rotated name
  // The last rename failed: the next is tried once, not for a second at every piece of output.
  bool rename_failing;
  // AppRotateEvery: the period of the schedule in which the current file was started, and whether
  // the output written so far ends with a line break.
  uint64_t period;
  bool line_ended;
};

SYSTEMTIME local_now() {
  SYSTEMTIME now = {};
  GetLocalTime(&now);
  return now;
}

// Whether the clock has moved into another period of AppRotateEvery since the file was started.
// An empty file (a byte-order mark at most) is not rotated: it just starts the new period.
bool rotation_by_clock_due(const logger *log, logging_progress *progress) {
  if (log->options.rotate_every.kind == rotate_every::none) return false;
  uint64_t period = rotate_period(log->options.rotate_every, local_now());
  if (period == progress->period) return false;
  if (progress->size <= (progress->encoding == output_encoding::utf16 ? sizeof BYTE_ORDER_MARK : 0)) {
    progress->period = period;
    return false;
  }
  return true;
}

LONG online_state_now(const logger *log) {
  return log->online_state ? InterlockedCompareExchange(log->online_state, 0, 0) : ROTATE_ONLINE_OFF;
}

// Detection runs once per thread, on the first data that needs it.
void decide_encoding(logging_progress *progress, const void *data, DWORD length) {
  if (progress->encoding != output_encoding::undecided || !length) return;
  progress->encoding =
      IsTextUnicode(data, static_cast<int>(length), nullptr) ? output_encoding::utf16 : output_encoding::eight_bit;
}

bool contains_line_feed(const unsigned char *data, DWORD length) {
  return length && std::memchr(data, '\n', length) != nullptr;
}

// Results: the number of bytes up to and including the first line feed of the data, 0 when it has
// none. In UTF-16 only a whole code unit 000A counts: a byte 0A is also half of characters such
// as U+4E0A or U+0A05, and splitting there would cut a line, or a character, in two. Chunks of
// UTF-16 output start on a code unit: the application writes whole units, so the pipe always
// holds an even number of bytes and every read takes an even number.
DWORD split_point(const unsigned char *data, DWORD length, const logging_progress *progress) {
  if (progress->encoding != output_encoding::utf16) {
    const void *line_feed = std::memchr(data, '\n', length);
    return line_feed ? static_cast<DWORD>(static_cast<const unsigned char *>(line_feed) - data) + 1 : 0;
  }
  for (DWORD i = 0; i + 1 < length; i += 2)
    if (data[i] == '\n' && data[i + 1] == 0) return i + 2;
  return 0;
}

// Results: where the chunk is cut for a rotation (the offset just past a line feed), 0 when no
// rotation is due in it. A request is answered at the chunk's first line break. The size
// threshold is answered at the first line break that brings the file to the threshold or past
// it: the point does not depend on how the application's output happened to be split into reads,
// and a rotated file is never short of AppRotateBytes.
DWORD rotation_split(const logger *log, logging_progress *progress, const unsigned char *data, DWORD length,
                     bool by_clock) {
  if (!length) return 0;
  bool requested = by_clock || online_state_now(log) == ROTATE_ONLINE_REQUESTED;
  bool by_size = log->options.size_threshold && progress->size + length >= log->options.size_threshold;
  if (!requested && !by_size) return 0;
  // The byte at offset threshold - 1 of the file is the one that brings it to the threshold.
  DWORD from = 0;
  if (!requested && progress->size + 1 < log->options.size_threshold)
    from = static_cast<DWORD>(log->options.size_threshold - 1 - progress->size);
  // A UTF-16 line feed ends with its second byte, so the unit that starts just before the point
  // counts too.
  DWORD unit_from = from & ~1u;
  if (!contains_line_feed(data + unit_from, length - unit_from)) return 0;
  decide_encoding(progress, data, length);
  if (progress->encoding == output_encoding::utf16) from = unit_from;
  DWORD split = split_point(data + from, length - from, progress);
  return split ? from + split : 0;
}

// Results: the file, once it can be opened. While the application runs its output must go on
// arriving in the file: when the file can't be opened (a folder deleted, a file held by another
// process, a disposition that finds nothing), the output waits in the pipe, the application blocks
// on a full pipe as it would on a full disk, and the file is tried again every few seconds. One
// event says that it started failing, one that it works again.
HANDLE reopen_output(const logger *log) {
  HANDLE file = open_output_file(log->path, log->share_mode, log->creation_disposition, log->flags_and_attributes);
  if (file) return file;
  number_text seconds(REOPEN_RETRY_MS / 1000);
  event_log_write(EVENTLOG_WARNING_TYPE, EVT_REOPEN_RETRYING, log->service_name, log->path, seconds.text, nullptr);
  for (;;) {
    Sleep(REOPEN_RETRY_MS);
    DWORD error = 0;
    file = open_output_handle(log->path, log->share_mode, log->creation_disposition, log->flags_and_attributes, &error);
    if (file) break;
  }
  event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_LOGGING_RESUMED, log->service_name, log->path, nullptr);
  return file;
}

// Moves the current file aside under a name with the current UTC time and starts a fresh one.
// Results: 0 moved aside, 1 the rename failed and the same file is open again. Either way a file
// is open when it returns.
int rotate_output(logger *log, logging_progress *progress, wchar_t *name, size_t capacity) {
  // Names have millisecond resolution: a second rotation within the same millisecond (a small
  // threshold, a large read) would find its name taken, so it waits for the next one.
  SYSTEMTIME now = {};
  FILETIME stamp = {};
  uint64_t millisecond = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    GetSystemTime(&now);
    SystemTimeToFileTime(&now, &stamp);
    millisecond = ((static_cast<uint64_t>(stamp.dwHighDateTime) << 32) | stamp.dwLowDateTime) / 10000;
    if (millisecond != progress->last_rotation) break;
    Sleep(1);
  }
  progress->last_rotation = millisecond;
  // The fresh file belongs to the period it is started in.
  if (log->options.rotate_every.kind != rotate_every::none)
    progress->period = rotate_period(log->options.rotate_every, local_now());
  rotated_name(log->path, name, capacity, &now);
  // The rename needs our own handle closed: it was opened without FILE_SHARE_DELETE.
  CloseHandle(log->file);
  log->file = nullptr;
  int result = 0;
  bool handed = false;
  rename_outcome outcome = {};
  {
    // The housekeeper learns of the copy before it can see it on the disk.
    rotation_guard guard(log->options.copies.keeper);
    outcome = rename_retried(log->path, name, progress->rename_failing ? 0 : RENAME_RETRIES);
    if (!outcome.error) handed = hand_rotated_copies(log->options.copies, log->path, name, false);
  }
  progress->rename_failing = outcome.error && outcome.error != ERROR_FILE_NOT_FOUND;
  if (!outcome.error) {
    log_rotation(log->service_name, log->path, name, outcome);
    progress->size = 0;
  } else {
    if (outcome.error != ERROR_FILE_NOT_FOUND) {
      if (!(progress->reported & REPORTED_RENAME_ERROR)) {
        log_rotation(log->service_name, log->path, name, outcome);
        progress->reported |= REPORTED_RENAME_ERROR;
      }
      // The old file is still there: keep its content and go on appending to it.
      log->creation_disposition = OPEN_ALWAYS;
      result = 1;
    } else {
      progress->size = 0;
    }
  }
  log->file = reopen_output(log);
  // The output goes on into the fresh file first; the old copies go afterwards.
  if (result == 0 && !handed) {
    bool reported = progress->reported & REPORTED_DELETE_ERROR;
    prune_rotated_files(log->service_name, log->path, log->options.copies.keep, name, &reported);
    if (reported) progress->reported |= REPORTED_DELETE_ERROR;
  }
  return result;
}

// A fresh file of UTF-16 output starts with the byte-order mark, unless the output starts with
// the application's own.
void start_file(logger *log, logging_progress *progress, const void *data, DWORD length) {
  decide_encoding(progress, data, length);
  if (progress->encoding != output_encoding::utf16) return;
  if (length >= sizeof BYTE_ORDER_MARK && std::memcmp(data, BYTE_ORDER_MARK, sizeof BYTE_ORDER_MARK) == 0) return;
  DWORD written = 0;
  if (!WriteFile(log->file, BYTE_ORDER_MARK, sizeof BYTE_ORDER_MARK, &written, nullptr)) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_WRITE_BOM_FAILED, log->service_name, log->path, error_text(error),
                    nullptr);
  }
  progress->size = written;
}

// The size the thread starts counting from. open_output_file left the file pointer at the end, so
// that is the fallback when the file's information can't be read (rotation by size is off then).
uint64_t starting_size(logger *log) {
  BY_HANDLE_FILE_INFORMATION information = {};
  if (GetFileInformationByHandle(log->file, &information))
    return (static_cast<uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  log->options.size_threshold = 0;
  LARGE_INTEGER position = {};
  if (!SetFilePointerEx(log->file, LARGE_INTEGER{}, &position, FILE_CURRENT)) return 0;
  return static_cast<uint64_t>(position.QuadPart);
}

// The period a file that is there at the launch belongs to: that of its last write, so that a
// daily file written before midnight is rotated at the first line break of the new day.
uint64_t starting_period(const logger *log, uint64_t size) {
  FILETIME written = {}, local = {};
  SYSTEMTIME fields = {};
  if (!size || !GetFileTime(log->file, nullptr, nullptr, &written) || !FileTimeToLocalFileTime(&written, &local) ||
      !FileTimeToSystemTime(&local, &fields))
    return rotate_period(log->options.rotate_every, local_now());
  return rotate_period(log->options.rotate_every, fields);
}

// Whether a file that is there at the launch ends with a line feed (of 8-bit or UTF-16 text): the
// output handle only appends, so the file is read through a handle of its own. False when it can't
// be read; a rotation by the clock then waits for the next line break.
bool ends_at_line_break(const wchar_t *path, uint64_t size) {
  if (!size) return false;
  owned_file file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  LARGE_INTEGER at = {};
  at.QuadPart = static_cast<LONGLONG>(size >= 2 ? size - 2 : 0);
  unsigned char last[2] = {};
  DWORD read = 0;
  if (!file || !SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) || !ReadFile(file.get(), last, 2, &read, nullptr))
    return false;
  if (read == 1) return last[0] == '\n';
  return read == 2 && (last[1] == '\n' || (last[0] == '\n' && last[1] == 0));
}

DWORD end_logging(logger *log, DWORD code) {
  if (log->pipe) CloseHandle(log->pipe);
  if (log->file) CloseHandle(log->file);
  heap_free(log);
  return code;
}

}  // namespace

HANDLE create_logging_thread(const wchar_t *service_name, const wchar_t *path, DWORD share_mode,
                             DWORD creation_disposition, DWORD flags, HANDLE *read_pipe, HANDLE *write_pipe,
                             HANDLE file, DWORD *thread_id, volatile LONG *online_state,
                             const logging_options *options) {
  if (thread_id) *thread_id = 0;
  if (read_pipe && write_pipe && !*read_pipe && !*write_pipe) {
    if (!CreatePipe(read_pipe, write_pipe, nullptr, 0)) {
      DWORD error = GetLastError();
      *read_pipe = *write_pipe = nullptr;
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_CREATE_PIPE_FAILED, service_name, path, error_text(error), nullptr);
      return nullptr;
    }
    // Only the application's end is inherited; a child holding the read end too would keep the
    // pipe from ever breaking.
    if (!SetHandleInformation(*write_pipe, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      DWORD error = GetLastError();
      owned_handle read_end(std::exchange(*read_pipe, nullptr)), write_end(std::exchange(*write_pipe, nullptr));
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_CREATE_PIPE_FAILED, service_name, path, error_text(error), nullptr);
      return nullptr;
    }
  }

  size_t path_length = wcslen(path) + 1;
  auto *log = static_cast<logger *>(heap_alloc_zero(sizeof(logger) + path_length * sizeof(wchar_t)));
  if (!log) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"logger", L"create_logging_thread()", nullptr);
    return nullptr;
  }
  auto *path_copy = reinterpret_cast<wchar_t *>(log + 1);
  wmemcpy(path_copy, path, path_length);
  log->service_name = service_name;
  log->path = path_copy;
  log->share_mode = share_mode;
  log->creation_disposition = creation_disposition;
  log->flags_and_attributes = flags;
  log->pipe = read_pipe ? *read_pipe : nullptr;
  log->file = file;
  log->thread_id = thread_id;
  log->online_state = online_state;
  if (options) log->options = *options;

  HANDLE thread = CreateThread(nullptr, 0, logging_thread, log, 0, thread_id);
  if (!thread) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_CREATE_THREAD_FAILED, error_text(error), nullptr);
    heap_free(log);
    return nullptr;
  }
  return thread;
}

namespace {

// Writes a piece of output into the file, rotating it at a line break when a rotation is due.
// Results: false when a write failed for good.
bool deliver(logger *log, logging_progress *progress, const unsigned char *data, DWORD left, wchar_t *name,
             size_t capacity) {
  // A piece may hold several line breaks at which the size threshold is reached (a small
  // threshold, a large read): each starts a file of its own. After a failed rename the rest of
  // the piece stays in the same file; the next one tries again.
  bool may_rotate = true;
  for (;;) {
    bool by_clock = may_rotate && rotation_by_clock_due(log, progress);
    // The file already ends at a line break: the new period's output starts the new file.
    if (by_clock && progress->line_ended) {
      if (rotate_output(log, progress, name, capacity)) may_rotate = false;
      continue;
    }
    if (progress->size == 0) start_file(log, progress, data, left);
    DWORD split = may_rotate ? rotation_split(log, progress, data, left, by_clock) : 0;
    DWORD part = split ? split : left;
    if (part) {
      DWORD written = 0;
      if (write_output(log, data, part, &written, &progress->reported) < 0) return false;
      progress->size += written;
      bool utf16 = progress->encoding == output_encoding::utf16;
      DWORD unit = utf16 ? 2 : 1;
      if (part >= unit) progress->line_ended = data[part - unit] == '\n' && (!utf16 || data[part - 1] == 0);
    }
    if (!split) return true;
    // Only a request is answered here; a stopped application's 0 stays 0. A rotation by the clock
    // answers a request that came meanwhile too.
    if (log->online_state) InterlockedCompareExchange(log->online_state, ROTATE_ONLINE_IDLE, ROTATE_ONLINE_REQUESTED);
    if (rotate_output(log, progress, name, capacity)) may_rotate = false;
    data += split;
    left -= split;
  }
}

// Room for a whole read with a stamp in front of every few of its bytes; longer output goes on in
// further pieces.
constexpr DWORD STAMPED_PIECE_SIZE = 2 * LOGGING_CHUNK_SIZE;

}  // namespace

DWORD WINAPI logging_thread(void *parameter) {
  auto *log = static_cast<logger *>(parameter);
  if (!log) return 1;
  logging_progress progress = {};
  progress.size = starting_size(log);
  if (log->options.rotate_every.kind != rotate_every::none) {
    progress.period = starting_period(log, progress.size);
    progress.line_ended = ends_at_line_break(log->path, progress.size);
  }
  unsigned char buffer[LOGGING_CHUNK_SIZE];
  wchar_t name[ROTATED_NAME_CAPACITY];
  heap_ptr<unsigned char> stamped;
  if (log->options.timestamp_lines) {
    stamped.reset(static_cast<unsigned char *>(heap_alloc_zero(STAMPED_PIECE_SIZE)));
    // Unstamped output is better than none.
    if (!stamped)
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"stamped output", L"logging_thread()", nullptr);
  }
  line_stamper stamper = {};
  bool stamping = false;
  // The first byte of a UTF-16 code unit whose second byte has not arrived: it stays at the
  // buffer's start, and the next read goes after it.
  DWORD carried = 0;

  for (;;) {
    DWORD length = 0;
    int read = read_output(log, buffer + carried, sizeof buffer - carried, &length, &progress.reported);
    if (read < 0) break;
    if (read > 0 || length == 0) continue;
    if (log->options.last_output)
      InterlockedExchange64(log->options.last_output, static_cast<LONG64>(GetTickCount64()));
    if (!stamped) {
      if (!deliver(log, &progress, buffer, length, name, std::size(name))) return end_logging(log, 3);
      continue;
    }
    if (!stamping) {
      // The stamps take the output's encoding, which its first read decides.
      decide_encoding(&progress, buffer, length);
      line_stamper_start(&stamper, log->options.timestamp_lines, progress.encoding == output_encoding::utf16);
      stamping = true;
    }
    // Every line that begins in this read was seen first now.
    line_stamper_clock(&stamper, nullptr);
    const unsigned char *data = buffer;
    size_t left = carried + length;
    while (left) {
      size_t consumed = 0;
      size_t produced = stamp_lines(&stamper, data, left, stamped.get(), STAMPED_PIECE_SIZE, &consumed);
      if (!consumed) break;
      if (!deliver(log, &progress, stamped.get(), static_cast<DWORD>(produced), name, std::size(name)))
        return end_logging(log, 3);
      data += consumed;
      left -= consumed;
    }
    // stamp_lines takes everything but an odd last byte of UTF-16.
    carried = left ? 1 : 0;
    if (carried) buffer[0] = *data;
  }
  // A last odd byte of UTF-16 output is still output.
  if (carried) deliver(log, &progress, buffer, carried, name, std::size(name));
  // The next launch's first stamp begins a line of its own.
  unsigned char line_end[4];
  if (size_t end = stamping ? line_stamper_finish(&stamper, line_end) : 0)
    deliver(log, &progress, line_end, static_cast<DWORD>(end), name, std::size(name));
  return end_logging(log, 2);
}

int read_output(logger *log, void *buffer, DWORD capacity, DWORD *bytes_read, unsigned *reported) {
  *bytes_read = 0;
  DWORD delay = FIRST_DELAY_MS;
  DWORD error = 0;
  int result = -1;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    if (ReadFile(log->pipe, buffer, capacity, bytes_read, nullptr)) return 0;
    error = GetLastError();
    // All write ends are closed and everything written has been read: the normal end of the
    // output, whether the exit path has cleared the online state yet or not.
    if (error == ERROR_BROKEN_PIPE) return -1;
    if (error == ERROR_OPERATION_ABORTED) {
      result = 1;
      break;
    }
    if (error == ERROR_NOT_ENOUGH_QUOTA) {
      Sleep(delay);
      result = 1;
    } else {
      result = -1;
    }
    delay += DELAY_STEP_MS;
  }
  if (online_state_now(log) == ROTATE_ONLINE_IDLE && !(*reported & REPORTED_READ_ERROR)) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_READ_OUTPUT_FAILED, log->service_name, log->path, error_text(error),
                    nullptr);
    *reported |= REPORTED_READ_ERROR;
  }
  return result;
}

int write_output(logger *log, const void *data, DWORD length, DWORD *bytes_written, unsigned *reported) {
  *bytes_written = 0;
  const auto *bytes = static_cast<const unsigned char *>(data);
  DWORD delay = FIRST_DELAY_MS;
  DWORD error = 0;
  int result = 1;
  for (int attempt = 0; attempt < ATTEMPTS;) {
    DWORD written = 0;
    if (WriteFile(log->file, bytes + *bytes_written, length - *bytes_written, &written, nullptr)) {
      *bytes_written += written;
      // A short write is progress, not a failed attempt.
      if (*bytes_written == length || written == 0) return 0;
      continue;
    }
    error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      *bytes_written = length;
      return 0;
    }
    if (error == ERROR_BROKEN_PIPE) {
      result = -1;
      break;
    }
    if (error == ERROR_DISK_FULL || error == ERROR_NOT_ENOUGH_QUOTA) Sleep(delay);
    delay += DELAY_STEP_MS;
    ++attempt;
  }
  if (!(*reported & REPORTED_WRITE_ERROR)) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_WRITE_OUTPUT_FAILED, log->service_name, log->path, error_text(error),
                    nullptr);
    *reported |= REPORTED_WRITE_ERROR;
  }
  return result;
}

// Takes both logging threads out of `streams` for the caller alone; the second owner is empty
// when both streams share one thread.
static void take_logging_threads(output_streams *streams, owned_handle *out, owned_handle *err) {
  // A relaunch and a stop may both get here: each caller takes the handles out first, so only
  // one of them waits on and closes a given thread.
  HANDLE out_thread = InterlockedExchangePointer(&streams->stdout_thread, nullptr);
  HANDLE err_thread = InterlockedExchangePointer(&streams->stderr_thread, nullptr);
  out->reset(out_thread);
  err->reset(err_thread != out_thread ? err_thread : nullptr);
}

logging_drain wait_for_logging_threads(output_streams *streams, DWORD timeout_ms) {
  if (!streams) return logging_drain::ended;
  owned_handle out_thread, err_thread;
  take_logging_threads(streams, &out_thread, &err_thread);
  HANDLE threads[2] = {};
  DWORD count = 0;
  if (out_thread) threads[count++] = out_thread.get();
  if (err_thread) threads[count++] = err_thread.get();
  // A thread ends when its pipe breaks, that is once the application and every process that
  // inherited its output are gone and what they wrote is in the file.
  if (count && WaitForMultipleObjects(count, threads, TRUE, timeout_ms) == WAIT_TIMEOUT)
    return logging_drain::timed_out;
  return logging_drain::ended;
}
