// `kovi logs`: the last lines of a service's output, every line of every copy, or the lines since
// a time, and then, with -f, the lines as they come, across the service's rotations.
#include "catalogue.h"
#include "config.h"
#include "logs.h"
#include "owned.h"
#include "scm.h"

#include <cwchar>
#include <deque>

namespace {

constexpr size_t DEFAULT_LINES = 20;
// How long the follow loop waits for more output before it looks again.
constexpr DWORD FOLLOW_POLL_MS = 200;
// The window read from a file's end for its last lines, grown until it holds them.
constexpr size_t TAIL_WINDOW = 65536;

struct logs_request {
  const wchar_t *service = nullptr;
  bool errors = false;
  size_t lines = DEFAULT_LINES;
  bool lines_given = false;
  bool all = false;
  bool since_given = false;
  log_instant since = 0;
  bool follow = false;
  bool until_stop = false;
};

enum class request_parse { parsed, usage, bad_since, bad_count };

request_parse parse_request(int argc, wchar_t **argv, logs_request *request, const wchar_t **bad) {
  if (argc < 1) return request_parse::usage;
  request->service = argv[0];
  for (int i = 1; i < argc; ++i) {
    const wchar_t *word = argv[i];
    bool has_value = i + 1 < argc;
    if (names_equal(word, L"--stderr")) {
      request->errors = true;
    } else if (names_equal(word, L"--all")) {
      request->all = true;
    } else if (names_equal(word, L"-f") || names_equal(word, L"--follow")) {
      request->follow = true;
    } else if (names_equal(word, L"--until-stop")) {
      request->until_stop = request->follow = true;
    } else if (names_equal(word, L"-n") && has_value) {
      *bad = argv[++i];
      unsigned long count = 0;
      if (parse_unsigned(*bad, &count) != number_parse::parsed) return request_parse::bad_count;
      request->lines = count;
      request->lines_given = true;
    } else if (names_equal(word, L"--since") && has_value) {
      *bad = argv[++i];
      if (!parse_since(*bad, log_now(), &request->since)) return request_parse::bad_since;
      request->since_given = true;
    } else {
      return request_parse::usage;
    }
  }
  // Every line and the last few of them ask for two different things.
  if (request->all && request->lines_given) return request_parse::usage;
  return request_parse::parsed;
}

// The stream's file as the service's Parameters name it, and whether its lines carry stamps.
struct stream_file {
  wchar_t path[STREAM_PATH_CAPACITY] = {};
  bool stamps = false;
};

// Results: EXIT_CODE_SUCCESS with the file, else the exit code, reported.
int read_stream_file(const wchar_t *service_name, bool errors, stream_file *file) {
  const wchar_t *value = errors ? VALUE_APP_STDERR : VALUE_APP_STDOUT;
  LONG error = ERROR_SUCCESS;
  owned_key key(open_registry_existing(service_name, nullptr, KEY_QUERY_VALUE, &error));
  if (!key && error != ERROR_FILE_NOT_FOUND) return EXIT_CODE_NOT_READ;
  if (key && get_string(key.get(), value, file->path, std::size(file->path), true, true, false) != string_read::read)
    return EXIT_CODE_NOT_READ;
  if (!file->path[0]) {
    write_message(stderr, MSG_LOGS_NO_FILE, service_name, value);
    return EXIT_CODE_FAILURE;
  }
  DWORD mode = TIMESTAMP_LINES_OFF;
  if (key && get_number(key.get(), VALUE_APP_TIMESTAMP_LINES, &mode, false) == NUMBER_UNREADABLE) mode = 0;
  file->stamps = mode != TIMESTAMP_LINES_OFF;
  return EXIT_CODE_SUCCESS;
}

// What the reading has found so far, and how it ends.
struct logs_run {
  const logs_request *request;
  const stream_file *file;
  // The lines the tail keeps, oldest first, with their encodings, when -n is given with --since.
  std::deque<std::pair<std::string, bool>> kept;
  // The stamp of the last stamped line decides for the lines after it that have none.
  bool keeping = true;
  bool failed = false;
};

void report_unreadable(logs_run *run, const wchar_t *path, DWORD error) {
  write_message(stderr, MSG_LOGS_NOT_READ, path, error_text(error));
  run->failed = true;
}

// Writes the lines of `bytes` from `start` on, leaving out those stamped before --since when the
// lines carry stamps; or, when the run keeps the last lines, keeps them.
void pass_lines(logs_run *run, const std::string &bytes, size_t start, bool utf16) {
  const unsigned char *data = reinterpret_cast<const unsigned char *>(bytes.data());
  size_t length = bytes.size();
  if (utf16) length &= ~static_cast<size_t>(1);
  bool filter = run->request->since_given && run->file->stamps;
  bool keep_tail = run->request->since_given && run->request->lines_given;
  if (!filter && !keep_tail) {
    write_log_bytes(data + start, length - start, utf16);
    return;
  }
  size_t unit = utf16 ? 2 : 1;
  size_t written_from = start;
  for (size_t line = start; line < length;) {
    size_t end = line;
    while (end < length && !(data[end] == '\n' && (!utf16 || data[end + 1] == 0))) end += unit;
    if (end < length) end += unit;
    // A byte-order mark stands before the first line's stamp.
    bool wide = false;
    size_t mark = line == 0 ? byte_order_mark(data, length, &wide) : 0;
    log_instant at = 0;
    if (filter && parse_line_stamp(data + line + mark, end - line - mark, utf16, &at))
      run->keeping = at >= run->request->since;
    if (keep_tail) {
      if (run->keeping) {
        run->kept.emplace_back(bytes.substr(line, end - line), utf16);
        if (run->kept.size() > run->request->lines) run->kept.pop_front();
      }
    } else if (!run->keeping) {
      write_log_bytes(data + written_from, line - written_from, utf16);
      written_from = end;
    }
    line = end;
  }
  if (!keep_tail) write_log_bytes(data + written_from, length - written_from, utf16);
}

bool utf16_file(const std::string &bytes) {
  bool utf16 = false;
  (void)byte_order_mark(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &utf16);
  return utf16;
}

bool read_range(HANDLE file, uint64_t offset, size_t length, std::string *bytes, DWORD *error) {
  bytes->assign(length, '\0');
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
    *error = GetLastError();
    return false;
  }
  size_t done = 0;
  while (done < length) {
    DWORD piece = length - done < (1u << 24) ? static_cast<DWORD>(length - done) : 1u << 24;
    DWORD got = 0;
    if (!ReadFile(file, bytes->data() + done, piece, &got, nullptr)) {
      *error = GetLastError();
      return false;
    }
    if (!got) break;
    done += got;
  }
  bytes->resize(done);
  return true;
}

// The current file, open for the whole run, so that following it goes on from where the first
// reading ended.
struct current_file {
  owned_file handle;
  uint64_t end = 0;
  bool utf16 = false;
  bool missing = false;
  // When it was opened: a copy stamped before then was made before it.
  log_instant opened = 0;
};

// Opens the current file and reads its size and encoding. A file that is not there is no failure:
// the copies may still be read, and a follow waits for it.
bool open_current(logs_run *run, current_file *current) {
  current->handle.reset(open_log_file(run->file->path));
  current->opened = log_now();
  if (!current->handle) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      current->missing = true;
      return true;
    }
    report_unreadable(run, run->file->path, error);
    return false;
  }
  LARGE_INTEGER size = {};
  std::string head;
  DWORD error = 0;
  if (!GetFileSizeEx(current->handle.get(), &size)) {
    report_unreadable(run, run->file->path, GetLastError());
    return false;
  }
  current->end = static_cast<uint64_t>(size.QuadPart);
  if (!read_range(current->handle.get(), 0, 2, &head, &error)) {
    report_unreadable(run, run->file->path, error);
    return false;
  }
  current->utf16 = utf16_file(head);
  if (current->utf16) current->end &= ~static_cast<uint64_t>(1);
  return true;
}

// The last `wanted` lines of the current file up to its end as opened, read from a window at its
// end that grows until it holds them. *found gets how many it has.
bool tail_of_current(logs_run *run, current_file *current, size_t wanted, std::string *bytes, size_t *start,
                     size_t *found) {
  *found = 0;
  *start = 0;
  bytes->clear();
  if (current->missing || !current->end) return true;
  for (uint64_t window = TAIL_WINDOW;; window *= 4) {
    uint64_t from = window >= current->end ? 0 : current->end - window;
    if (current->utf16) from &= ~static_cast<uint64_t>(1);
    DWORD error = 0;
    if (!read_range(current->handle.get(), from, static_cast<size_t>(current->end - from), bytes, &error)) {
      report_unreadable(run, run->file->path, error);
      return false;
    }
    *start = last_lines_start(reinterpret_cast<const unsigned char *>(bytes->data()), bytes->size(), current->utf16,
                              wanted, found);
    // Lines found in the middle of a window are whole; at its start only if the file starts there.
    if (*found >= wanted && (*start > 0 || !from)) return true;
    if (!from) return true;
  }
}

// How far apart the stamp of a copy and the clock read after opening a file may be when the copy
// was made before the file was opened: the stamp is taken before the rename, the clock after the
// open, so only copies stamped within this margin need a closer look.
constexpr log_instant STAMP_MARGIN_MS = 1000;

bool is_held(const log_source &copy, HANDLE held) {
  if (copy.compressed) return false;
  owned_file file(open_log_file(copy.path.c_str()));
  return file && same_file(identity_of(file.get()), identity_of(held));
}

// Splits the copies around the file held since `opened`: those made before it was opened (*before),
// and those that rotations made after the held file itself became a copy (*after). The held file,
// when a rotation has made it a copy, is in neither: it is read through its handle.
void split_copies(const std::vector<log_source> &copies, HANDLE held, log_instant opened,
                  std::vector<log_source> *before, std::vector<log_source> *after) {
  before->clear();
  after->clear();
  std::vector<const log_source *> recent;
  for (const log_source &copy : copies) {
    if (copy.current) continue;
    if (copy.ended + STAMP_MARGIN_MS < opened)
      before->push_back(copy);
    else
      recent.push_back(&copy);
  }
  if (recent.empty()) return;
  size_t boundary = recent.size();
  for (size_t i = 0; i < recent.size() && held; ++i)
    if (is_held(*recent[i], held)) boundary = i;
  if (boundary == recent.size()) {
    // Not among the plain copies: still the current file, or already compressed. In the second
    // case it is the first copy stamped after it was opened.
    boundary = recent.size();
    for (size_t i = 0; i < recent.size(); ++i)
      if (recent[i]->ended >= opened) {
        boundary = i;
        break;
      }
    if (boundary < recent.size() && !recent[boundary]->compressed) boundary = recent.size();
  }
  for (size_t i = 0; i < recent.size(); ++i) {
    if (i < boundary) before->push_back(*recent[i]);
    if (i > boundary) after->push_back(*recent[i]);
  }
}

void read_copy(logs_run *run, const log_source &source) {
  std::string bytes;
  DWORD error = 0;
  const wchar_t *step = nullptr;
  if (read_log_source(source, &bytes, &error, &step) != source_read::read) {
    report_unreadable(run, source.path.c_str(), error);
    return;
  }
  pass_lines(run, bytes, 0, utf16_file(bytes));
}

// Every line of every source, oldest first, copies ended before --since left out.
void read_every_source(logs_run *run, const std::vector<log_source> &sources, current_file *current) {
  for (const log_source &source : sources) {
    if (source.current) {
      if (current->missing || !current->end) continue;
      std::string bytes;
      DWORD error = 0;
      if (!read_range(current->handle.get(), 0, static_cast<size_t>(current->end), &bytes, &error)) {
        report_unreadable(run, source.path.c_str(), error);
        continue;
      }
      pass_lines(run, bytes, 0, current->utf16);
      continue;
    }
    if (run->request->since_given && source.ended < run->request->since) continue;
    read_copy(run, source);
  }
}

// The last lines of the stream: from the current file and, while it holds fewer, the copies
// before it, newest first.
void read_last_lines(logs_run *run, const std::vector<log_source> &sources, current_file *current) {
  size_t wanted = run->request->lines;
  struct piece {
    std::string bytes;
    size_t start;
    bool utf16;
  };
  std::vector<piece> pieces;
  size_t found = 0;
  for (size_t i = sources.size(); i-- > 0 && found < wanted;) {
    const log_source &source = sources[i];
    piece taken;
    size_t lines = 0;
    if (source.current) {
      if (!tail_of_current(run, current, wanted - found, &taken.bytes, &taken.start, &lines)) continue;
      taken.utf16 = current->utf16;
    } else {
      DWORD error = 0;
      const wchar_t *step = nullptr;
      if (read_log_source(source, &taken.bytes, &error, &step) != source_read::read) {
        report_unreadable(run, source.path.c_str(), error);
        continue;
      }
      taken.utf16 = utf16_file(taken.bytes);
      taken.start = last_lines_start(reinterpret_cast<const unsigned char *>(taken.bytes.data()), taken.bytes.size(),
                                     taken.utf16, wanted - found, &lines);
    }
    found += lines;
    pieces.push_back(std::move(taken));
  }
  for (size_t i = pieces.size(); i-- > 0;) pass_lines(run, pieces[i].bytes, pieces[i].start, pieces[i].utf16);
}

// Whether the service has stopped, for --until-stop; a service that can't be asked counts as
// stopped, so that the follow ends rather than waiting for ever.
bool service_stopped(SC_HANDLE service) {
  SERVICE_STATUS status = {};
  return !QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED;
}

// Ctrl-C and Ctrl-Break end a follow: set by the console's handler thread.
HANDLE follow_interrupted;

BOOL WINAPI follow_control(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(follow_interrupted);
  return TRUE;
}

// Writes what the current file holds past `current->end`, whole lines only unless `everything`.
void read_new_output(logs_run *run, current_file *current, bool everything, std::string *pending) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(current->handle.get(), &size)) return;
  uint64_t now = static_cast<uint64_t>(size.QuadPart);
  // A file made empty again (created anew over itself) is read from its start.
  if (now < current->end) {
    current->end = 0;
    pending->clear();
  }
  std::string bytes;
  DWORD error = 0;
  if (now > current->end) {
    if (!read_range(current->handle.get(), current->end, static_cast<size_t>(now - current->end), &bytes, &error)) {
      report_unreadable(run, run->file->path, error);
      return;
    }
    if (current->end == 0 && !bytes.empty()) current->utf16 = utf16_file(bytes);
    current->end += bytes.size();
    pending->append(bytes);
  }
  size_t unit = current->utf16 ? 2 : 1;
  size_t cut = everything ? pending->size() & ~(unit - 1) : 0;
  if (!everything) {
    for (size_t i = pending->size() & ~(unit - 1); i >= unit; i -= unit)
      if ((*pending)[i - unit] == '\n' && (unit == 1 || (*pending)[i - 1] == 0)) {
        cut = i;
        break;
      }
  }
  if (!cut) return;
  std::string lines = pending->substr(0, cut);
  pending->erase(0, cut);
  pass_lines(run, lines, 0, current->utf16);
}

// Follows the current file: what comes is written as it comes; when a rotation moves the file
// aside, the rest of it is read and the new file is followed from its start.
void follow(logs_run *run, current_file *current, SC_HANDLE status_handle) {
  owned_handle interrupted(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  follow_interrupted = interrupted.get();
  if (interrupted) SetConsoleCtrlHandler(follow_control, TRUE);
  std::string pending;
  bool last_look = false;
  for (;;) {
    if (!current->missing) read_new_output(run, current, last_look, &pending);
    if (last_look) break;
    // The path names a new file after a rotation: the old one, renamed, takes no more output.
    owned_file named(open_log_file(run->file->path));
    file_identity now_named = named ? identity_of(named.get()) : file_identity{};
    file_identity followed = current->missing ? file_identity{} : identity_of(current->handle.get());
    // Without identities (a file system that has none) only a file made empty again is noticed.
    bool moved_aside =
        named && (current->missing || (now_named.known && followed.known && !same_file(now_named, followed)));
    if (moved_aside) {
      if (!current->missing) {
        read_new_output(run, current, true, &pending);
        // Rotations that came one after the other between two looks made copies of files this
        // loop never held: they are read, in order, before the file the path names now.
        std::vector<log_source> copies, before, after;
        if (list_log_sources(run->file->path, &copies) == sources_result::listed) {
          split_copies(copies, current->handle.get(), current->opened, &before, &after);
          for (const log_source &copy : after)
            if (!is_held(copy, named.get())) read_copy(run, copy);
        }
      }
      current->handle = std::move(named);
      current->opened = log_now();
      current->missing = false;
      current->end = 0;
      current->utf16 = false;
      pending.clear();
      continue;
    }
    if (stream_write_error(stdout)) break;
    if (run->request->until_stop && status_handle && service_stopped(status_handle)) {
      // The logging threads have written everything by the time the service reports stopped.
      last_look = true;
      continue;
    }
    if (!interrupted) {
      Sleep(FOLLOW_POLL_MS);
    } else if (WaitForSingleObject(interrupted.get(), FOLLOW_POLL_MS) == WAIT_OBJECT_0) {
      last_look = true;
    }
  }
  if (interrupted) SetConsoleCtrlHandler(follow_control, FALSE);
  follow_interrupted = nullptr;
}

}  // namespace

int logs_command(int argc, wchar_t **argv, int (*show_usage)(int code)) {
  logs_request request;
  const wchar_t *bad = nullptr;
  switch (parse_request(argc, argv, &request, &bad)) {
    case request_parse::parsed: break;
    case request_parse::usage: return show_usage(EXIT_CODE_FAILURE);
    case request_parse::bad_since: write_message(stderr, MSG_LOGS_BAD_SINCE, bad); return EXIT_CODE_FAILURE;
    case request_parse::bad_count: write_message(stderr, MSG_LOGS_BAD_COUNT, bad); return EXIT_CODE_FAILURE;
  }
  setting_service_t service;
  service_load_result opened = open_setting_service(request.service, false, &service);
  if (opened != service_load_result::loaded) return load_exit_code(opened);
  if (!service.managed) {
    write_message(stderr, MSG_NOT_MANAGED_SERVICE, service.name, L"KOVI", service.image_path.get());
    return EXIT_CODE_FAILURE;
  }
  stream_file file;
  int read = read_stream_file(service.name, request.errors, &file);
  if (read != EXIT_CODE_SUCCESS) return read;

  logs_run run;
  run.request = &request;
  run.file = &file;
  // The current file is opened before the copies are listed: a rotation in between then shows as
  // the file held being one of the copies, never as output in neither.
  current_file current;
  if (!open_current(&run, &current)) return EXIT_CODE_FAILURE;
  std::vector<log_source> sources;
  switch (list_log_sources(file.path, &sources)) {
    case sources_result::listed: break;
    case sources_result::no_folder:
      write_message(stderr, MSG_LOGS_NOT_READ, file.path, error_text(ERROR_PATH_NOT_FOUND));
      return EXIT_CODE_FAILURE;
    case sources_result::no_memory:
      write_message(stderr, MSG_OUT_OF_MEMORY, L"sources", L"logs_command()");
      return EXIT_CODE_NO_MEMORY;
  }
  // A rotation between the opening of the current file and the listing of the copies made the file
  // held one of the copies: it is read once, as the current file, and what came after it is left
  // to the follow.
  if (!current.missing) {
    std::vector<log_source> before, after;
    split_copies(sources, current.handle.get(), current.opened, &before, &after);
    before.push_back(sources.back());
    sources = std::move(before);
  }
  // Nothing at all to read, and nothing to wait for.
  if (current.missing && sources.size() == 1 && !request.follow) {
    write_message(stderr, MSG_LOGS_NOT_READ, file.path, error_text(ERROR_FILE_NOT_FOUND));
    return EXIT_CODE_FAILURE;
  }
  // With --since and -n the lines since the time are read, and the last of them kept.
  if (request.all || request.since_given)
    read_every_source(&run, sources, &current);
  else
    read_last_lines(&run, sources, &current);
  for (const auto &[line, utf16] : run.kept)
    write_log_bytes(reinterpret_cast<const unsigned char *>(line.data()), line.size(), utf16);
  run.kept.clear();
  if (request.follow) {
    owned_service manager(open_service_manager(SC_MANAGER_CONNECT));
    owned_service status(manager ? OpenServiceW(manager.get(), service.name, SERVICE_QUERY_STATUS) : nullptr);
    follow(&run, &current, status.get());
  }
  if (DWORD error = stream_write_error(stdout)) return error == ERROR_NO_DATA ? EXIT_CODE_SUCCESS : EXIT_CODE_FAILURE;
  return run.failed ? EXIT_CODE_FAILURE : EXIT_CODE_SUCCESS;
}
