// kovi as a real service, side by side with the floor (a minimal wrapper service, floor_service.cpp)
// and with the application writing its file itself (the limit), in interleaved rounds; medians.
// Not a test: CTest does not run it. See docs/benchmarks.md.
//
//   tests/wine/run.sh <build>/bin/kovi_service_bench.exe [--rounds N] [--chunk-mib N] [--line-mib N]
//                     [--rotate-bytes N] [--cut-slack BYTES]
//
// Every output is checked against the stream the application wrote: the files, in rotation order,
// must hold exactly its bytes (nothing lost, duplicated or reordered), every file but the current
// one must end with a line feed, and with size rotation each file must end at the first line feed
// at or after the byte that brought it to the threshold (--cut-slack accepts a cut up to that many
// bytes earlier, as a wrapper that cuts at the first line feed of its read does). A run that fails
// a check ends the bench with exit code 1: a fast wrong result is no result.
//
// kovi+logs is kovi with AppTimestampLines 2, AppRotateCompress 1 and AppRotateKeepDays 30. Its
// output is checked the same way once the stamps are taken off, and more: every line starts with a
// stamp of UTC time within the run, no stamp is earlier than the one before it, every compressed
// copy decompresses to a whole gzip stream, and the cuts are those of the stamped files.
#include "service_bench.h"

#include <psapi.h>
#include <tlhelp32.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

enum contender { DIRECT, FLOOR, KOVI, KOVI_LOGS };
constexpr int CONTENDERS = 4;
const char *contender_names[] = {"direct", "floor", "kovi", "kovi+logs"};
// "2027-01-03T14:05:09.123Z ": a UTC stamp has a fixed length.
constexpr size_t STAMP_LENGTH = 25;

// The position of an entry in the scenarios table is its slot number, which picks its folder,
// stamp, service and samples.
struct scenario {
  const char *label;
  bool lines;
  bool rotate;
};
const scenario scenarios[] = {
    {"64 KiB writes", false, false},
    {"64 KiB writes, size rotation", false, true},
    {"lines", true, false},
    {"lines, size rotation", true, true},
};
// Must equal the number of rows above; nothing checks it, and the summary at the end of wmain also
// names slots 0 to 3 by position.
constexpr int SCENARIOS = 4;
// The service pair that runs the waiting application, for start, memory and stop.
constexpr int WAIT_SLOT = SCENARIOS;

struct options {
  unsigned rounds = 7;
  uint64_t chunk_bytes = 32ull << 20;
  uint64_t line_bytes = 2ull << 20;
  uint64_t rotate_bytes = 1ull << 20;
  // Applied to kovi's output alone; run_stream checks the floor and the direct run with a slack of
  // 0.
  uint64_t cut_slack = 0;
};

struct paths {
  std::wstring bench, kovi, sc, work;
  std::wstring folder[CONTENDERS][SCENARIOS + 1];
  std::wstring stamp[CONTENDERS][SCENARIOS + 1];
  std::wstring service[CONTENDERS][SCENARIOS + 1];
};

// Lossy, so fit for messages only: each UTF-16 unit outside ASCII becomes one question mark.
std::string narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

// Adds quotes without escaping, so the text must not contain a quote or end in a backslash, which
// would swallow the closing one.
std::wstring quoted(const std::wstring &text) { return L"\"" + text + L"\""; }

// Takes the samples by value, so sorting leaves the caller's in the order they were measured. An
// even count averages the two middle values: 1, 2, 4 and 10 give 3. No samples give 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- the application's command lines

std::wstring application_arguments(const options &o, const paths &p, contender c, int slot) {
  if (slot == WAIT_SLOT) return L"--app wait " + quoted(p.stamp[c][slot]);
  const scenario &s = scenarios[slot];
  std::wstring text = std::wstring(L"--app stream ") + (s.lines ? L"lines " : L"chunks ") +
      std::to_wstring(s.lines ? o.line_bytes : o.chunk_bytes) + L" " + quoted(p.stamp[c][slot]);
  if (c == DIRECT)
    text += L" " + quoted(p.folder[c][slot] + L"\\out.log") + L" " + std::to_wstring(s.rotate ? o.rotate_bytes : 0);
  return text;
}

// WAIT_SLOT lies one past the end of the scenarios table, so the range test has to come before the
// lookup.
uint64_t threshold_of(const options &o, int slot) {
  return slot < SCENARIOS && scenarios[slot].rotate ? o.rotate_bytes : 0;
}

bool create_kovi_service(const options &o, const paths &p, contender c, int slot) {
  const std::wstring &k = p.service[c][slot];
  uint64_t threshold = threshold_of(o, slot);
  bool created = create_service(k, quoted(p.kovi)) && set_text(k, L"Application", p.bench) &&
      set_text(k, L"AppParameters", application_arguments(o, p, c, slot)) && set_text(k, L"AppDirectory", p.work) &&
      set_text(k, L"AppStdout", p.folder[c][slot] + L"\\out.log") && set_number(k, L"AppRotateFiles", 1) &&
      set_number(k, L"AppRotateOnline", 1) &&
      (!threshold || set_number(k, L"AppRotateBytes", static_cast<DWORD>(threshold))) &&
      set_text(k, nullptr, L"Exit", L"AppExit");
  if (c != KOVI_LOGS) return created;
  return created && set_number(k, L"AppTimestampLines", 2) && set_number(k, L"AppRotateCompress", 1) &&
      set_number(k, L"AppRotateKeepDays", 30);
}

bool create_services(const options &o, const paths &p) {
  for (int slot = 0; slot <= WAIT_SLOT; ++slot) {
    if (!create_kovi_service(o, p, KOVI, slot)) return false;
    // The logs' settings change what happens to the output, not how a service starts or stops.
    if (slot < WAIT_SLOT && !create_kovi_service(o, p, KOVI_LOGS, slot)) return false;
    std::wstring floor_binary = quoted(p.bench) + L" --floor-service " + quoted(p.folder[FLOOR][slot] + L"\\out.log") +
        L" " + std::to_wstring(threshold_of(o, slot)) + L" " + quoted(p.bench) + L" " +
        application_arguments(o, p, FLOOR, slot);
    if (!create_service(p.service[FLOOR][slot], floor_binary)) return false;
  }
  return true;
}

// --- files

struct folder_file {
  std::wstring name;
  uint64_t size;
};

// Lists files without subfolders, in whatever order the file system returns them; verify_output
// sorts them itself. A missing folder gives an empty list.
std::vector<folder_file> list_folder(const std::wstring &folder) {
  std::vector<folder_file> files;
  WIN32_FIND_DATAW found = {};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    files.push_back({found.cFileName, (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow});
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return files;
}

uint64_t folder_bytes(const std::wstring &folder) {
  uint64_t total = 0;
  for (const folder_file &f : list_folder(folder)) total += f.size;
  return total;
}

// Creates the folder if need be; its already being there is the normal case, so that result is
// ignored.
bool clear_folder(const std::wstring &folder) {
  CreateDirectoryW(folder.c_str(), nullptr);
  bool ok = true;
  // The deletion stands before `&& ok`, so the remaining files are still deleted after one has
  // failed.
  for (const folder_file &f : list_folder(folder)) ok = DeleteFileW((folder + L"\\" + f.name).c_str()) && ok;
  return ok;
}

bool read_whole(const std::wstring &path, std::string *bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size = {};
  GetFileSizeEx(file, &size);
  bytes->resize(static_cast<size_t>(size.QuadPart));
  size_t done = 0;
  bool ok = true;
  while (ok && done < bytes->size()) {
    DWORD got = 0;
    ok = ReadFile(file, bytes->data() + done, static_cast<DWORD>(std::min<size_t>(bytes->size() - done, 1 << 20)), &got,
                  nullptr) &&
        got;
    done += got;
  }
  CloseHandle(file);
  return ok;
}

bool ends_with(const std::wstring &text, const wchar_t *suffix) {
  size_t n = wcslen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The bytes a gzip file holds, into *plain. False when they are not one whole gzip stream.
bool gunzip(const std::string &compressed, std::string *plain) {
  plain->clear();
  z_stream stream = {};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::vector<char> out(1 << 20);
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    result = inflate(&stream, Z_NO_FLUSH);
    plain->append(out.data(), out.size() - stream.avail_out);
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole;
}

// The output files in rotation order, the current one last. A compressed copy stands for its
// plain copy; when both are there (a compression that did not end) the plain one counts.
std::vector<folder_file> output_files(const std::wstring &folder) {
  struct named {
    std::wstring plain;
    folder_file file;
  };
  std::vector<named> files;
  for (const folder_file &file : list_folder(folder))
    files.push_back({ends_with(file.name, L".gz") ? file.name.substr(0, file.name.size() - 3) : file.name, file});
  std::sort(files.begin(), files.end(), [](const named &a, const named &b) {
    bool a_current = a.file.name == L"out.log", b_current = b.file.name == L"out.log";
    if (a_current != b_current) return b_current;
    return a.plain != b.plain ? a.plain < b.plain : a.file.name < b.file.name;
  });
  std::vector<folder_file> kept;
  for (size_t i = 0; i < files.size(); ++i)
    if (!i || files[i - 1].plain != files[i].plain) kept.push_back(files[i].file);
  return kept;
}

// What a file of the output holds: a compressed copy is decompressed.
bool read_output_file(const std::wstring &folder, const folder_file &file, std::string *bytes, std::string *why) {
  std::string name = narrow(file.name);
  if (!read_whole(folder + L"\\" + file.name, bytes)) {
    *why = "cannot read " + name;
    return false;
  }
  if (!ends_with(file.name, L".gz")) return true;
  std::string compressed;
  compressed.swap(*bytes);
  if (gunzip(compressed, bytes)) return true;
  *why = name + " is no whole gzip file";
  return false;
}

// A UTC stamp formatted from the clock now, to compare stamps with as text.
std::string utc_stamp_now() {
  SYSTEMTIME now = {};
  GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ ", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond, now.wMilliseconds);
  return text;
}

// The stamped file's lines without their stamps, into *plain; every line must start with a UTC
// stamp within [earliest, latest] and no earlier than *previous (updated). False with *why.
bool take_stamps(const std::string &stamped, const std::string &name, const std::string &earliest,
                 const std::string &latest, std::string *previous, std::string *plain, std::string *why) {
  static const char form[] = "dddd-dd-ddTdd:dd:dd.dddZ ";
  plain->clear();
  plain->reserve(stamped.size());
  for (size_t at = 0; at < stamped.size();) {
    bool formed = stamped.size() - at > STAMP_LENGTH;
    for (size_t i = 0; formed && i < STAMP_LENGTH; ++i) {
      char c = stamped[at + i];
      formed = form[i] == 'd' ? c >= '0' && c <= '9' : c == form[i];
    }
    std::string stamp = formed ? stamped.substr(at, STAMP_LENGTH) : std::string();
    if (!formed || stamp < earliest || stamp > latest || stamp < *previous) {
      char text[200];
      std::snprintf(text, sizeof text, "%s: the line at byte %llu has %s", name.c_str(),
                    static_cast<unsigned long long>(at),
                    !formed                 ? "no stamp"
                        : stamp < *previous ? "a stamp earlier than the line before"
                                            : "a stamp outside the run");
      *why = text;
      return false;
    }
    *previous = stamp;
    at += STAMP_LENGTH;
    size_t end = stamped.find('\n', at);
    end = end == std::string::npos ? stamped.size() : end + 1;
    plain->append(stamped, at, end - at);
    at = end;
  }
  return true;
}

// The checks described at the top. With `stamps` (a window of UTC stamps, kovi+logs) every line
// must carry one, and the cuts are checked on the stamped files. Results: true when the output is
// right; otherwise `why` says what is wrong.
struct stamp_window {
  std::string earliest, latest;
};
bool verify_output(const std::wstring &folder, uint64_t stream_bytes, uint64_t threshold, uint64_t slack,
                   const stamp_window *stamps, std::string *why) {
  std::vector<folder_file> files = output_files(folder);
  if (files.empty() || files.back().name != L"out.log") {
    *why = "no current output file";
    return false;
  }
  if (!threshold && files.size() != 1) {
    *why = "rotated files without size rotation";
    return false;
  }
  line_stream expected(stream_bytes);
  std::string content, plain, wanted, previous;
  uint64_t offset = 0;
  char text[256];
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name = narrow(files[i].name);
    if (!read_output_file(folder, files[i], &content, why)) return false;
    if (stamps && !take_stamps(content, name, stamps->earliest, stamps->latest, &previous, &plain, why)) return false;
    const std::string &written = stamps ? plain : content;
    wanted.resize(written.size());
    size_t got = expected.read(wanted.data(), wanted.size());
    if (got != written.size() || written != wanted) {
      size_t at = 0;
      while (at < got && at < written.size() && written[at] == wanted[at]) ++at;
      std::snprintf(text, sizeof text, "%s differs from the stream at byte %llu of the file (%llu of the stream)",
                    name.c_str(), static_cast<unsigned long long>(at), static_cast<unsigned long long>(offset + at));
      *why = text;
      return false;
    }
    offset += written.size();
    bool last = i + 1 == files.size();
    if (!last && (content.empty() || content.back() != '\n')) {
      *why = name + " ends inside a line";
      return false;
    }
    if (!threshold) continue;
    // The first line feed at or after the byte that brings the file to the threshold.
    size_t due = content.find('\n', static_cast<size_t>(threshold - 1));
    if (last) {
      if (due != std::string::npos) {
        *why = "the current file " + name + " has passed the threshold at a line break without rotating";
        return false;
      }
      continue;
    }
    if (content.size() + slack < threshold || (due != std::string::npos && due + 1 < content.size())) {
      std::snprintf(text, sizeof text, "%s was cut at %llu bytes, not at the first line feed at or after %llu",
                    name.c_str(), static_cast<unsigned long long>(content.size()),
                    static_cast<unsigned long long>(threshold));
      *why = text;
      return false;
    }
  }
  char rest[1];
  if (expected.read(rest, 1)) {
    std::snprintf(text, sizeof text, "%llu of %llu bytes arrived", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(expected.length));
    *why = text;
    return false;
  }
  return true;
}

// How much output the files hold: a compressed copy counts with the size of its plain copy, which
// the gzip trailer gives (its last four bytes), unless the plain copy is still there. A complete
// compressed copy does not change: `known` keeps its size, so that each is opened once and the
// polling costs the service what a folder listing costs it.
uint64_t output_bytes(const std::wstring &folder, std::map<std::wstring, uint64_t> *known) {
  uint64_t total = 0;
  for (const folder_file &file : output_files(folder)) {
    if (!ends_with(file.name, L".gz")) {
      total += file.size;
      continue;
    }
    auto cached = known->find(file.name);
    if (cached != known->end()) {
      total += cached->second;
      continue;
    }
    HANDLE handle =
        CreateFileW((folder + L"\\" + file.name).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) continue;
    unsigned char trailer[4] = {};
    DWORD got = 0;
    LARGE_INTEGER end = {};
    end.QuadPart = -4;
    if (SetFilePointerEx(handle, end, nullptr, FILE_END) && ReadFile(handle, trailer, 4, &got, nullptr) && got == 4) {
      uint64_t size = trailer[0] | trailer[1] << 8 | trailer[2] << 16 | static_cast<uint64_t>(trailer[3]) << 24;
      (*known)[file.name] = size;
      total += size;
    }
    CloseHandle(handle);
  }
  return total;
}

// The application's stamp: its process id and the performance counter when it started.
bool read_stamp(const std::wstring &path, double *started) {
  // Returns false while the stamp is missing, empty or lacks a number, so run_stream can call it
  // until the application has started. The process id is parsed only to get past it.
  std::string text;
  if (!read_whole(path, &text) || text.empty()) return false;
  unsigned long pid = 0;
  return std::sscanf(text.c_str(), "%lu %lf", &pid, started) == 2;
}

// --- runs

struct failure {
  // Thrown by fail, time_command and wmain, and caught in wmain alone, which still removes the
  // services and files before it returns 1.
  std::string text;
};

// Never returns. Callers rely on that and go on without a return of their own, for example with a
// handle they have just tested.
void fail(const char *contender_name, const char *what, const std::string &detail) {
  throw failure{std::string(contender_name) + ", " + what + ": " + detail};
}

// Starts the application without a console and without inherited handles; it opens its output file
// itself. CreateProcessW may write into the command line, hence the copy in a modifiable buffer.
// The caller closes the returned handle.
HANDLE start_direct(const std::wstring &command) {
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                      &process))
    return nullptr;
  CloseHandle(process.hThread);
  return process.hProcess;
}

// Megabytes per second from the application's start until all its output is in the files.
double run_stream(const options &o, const paths &p, contender c, int slot) {
  const scenario &s = scenarios[slot];
  const char *who = contender_names[c];
  uint64_t stream_bytes = s.lines ? o.line_bytes : o.chunk_bytes;
  line_stream stream(stream_bytes);
  uint64_t expected = stream.length;
  // Each line gains a stamp on its way into the files.
  uint64_t arriving = c == KOVI_LOGS ? expected + STAMP_LENGTH * stream.lines : expected;
  stamp_window window = {utc_stamp_now(), {}};
  std::map<std::wstring, uint64_t> known;
  const std::wstring &folder = p.folder[c][slot];
  if (!clear_folder(folder)) fail(who, s.label, "the output folder cannot be emptied");
  DeleteFileW(p.stamp[c][slot].c_str());

  HANDLE direct = nullptr;
  double called = 0;
  if (c == DIRECT) {
    direct = start_direct(quoted(p.bench) + L" " + application_arguments(o, p, c, slot));
    if (!direct) fail(who, s.label, "the application cannot be started");
  } else if (!start_service(p.service[c][slot], &called)) {
    fail(who, s.label, "the service cannot be started");
  }
  double started = 0;
  ULONGLONG deadline = GetTickCount64() + 30000;
  while (!read_stamp(p.stamp[c][slot], &started)) {
    if (GetTickCount64() >= deadline) fail(who, s.label, "the application did not start");
    Sleep(2);
  }
  double finished = 0;
  deadline = GetTickCount64() + 600000;
  for (;;) {
    if ((c == KOVI_LOGS ? output_bytes(folder, &known) : folder_bytes(folder)) >= arriving) {
      finished = seconds_now();
      break;
    }
    if (GetTickCount64() >= deadline) fail(who, s.label, "the output did not arrive");
    Sleep(2);
  }
  if (direct) {
    WaitForSingleObject(direct, 60000);
    CloseHandle(direct);
  } else if (!wait_for_state(p.service[c][slot], SERVICE_STOPPED, 60000)) {
    fail(who, s.label, "the service did not stop after the application's exit");
  }
  window.latest = utc_stamp_now();
  if (c == KOVI_LOGS) {
    bool rotated = false, compressed = false;
    for (const folder_file &file : list_folder(folder)) {
      rotated = rotated || file.name != L"out.log";
      compressed = compressed || ends_with(file.name, L".gz");
    }
    if (rotated && !compressed) fail(who, s.label, "no rotated copy was compressed");
  }
  std::string why;
  if (!verify_output(folder, stream_bytes, threshold_of(o, slot), c >= KOVI ? o.cut_slack : 0,
                     c == KOVI_LOGS ? &window : nullptr, &why))
    fail(who, s.label, why);
  return static_cast<double>(expected) / (finished - started) / 1e6;
}

struct wait_figures {
  // The thread count is a double so that it goes through median like the other figures.
  double first_line_ms, stop_ms, private_mib, working_set_mib, threads;
};

// A thread snapshot covers the whole system whatever process id is passed, so the threads are
// filtered by owner. Returns 0 when no snapshot can be taken.
double thread_count(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  double count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == pid) ++count;
  CloseHandle(snapshot);
  return count;
}

wait_figures run_wait(const paths &p, contender c) {
  const char *who = contender_names[c];
  const std::wstring &name = p.service[c][WAIT_SLOT];
  const std::wstring &folder = p.folder[c][WAIT_SLOT];
  if (!clear_folder(folder)) fail(who, "start", "the output folder cannot be emptied");
  DeleteFileW(p.stamp[c][WAIT_SLOT].c_str());
  wait_figures figures = {};
  double called = 0;
  if (!start_service(name, &called)) fail(who, "start", "the service cannot be started");
  std::wstring output = folder + L"\\out.log";
  ULONGLONG deadline = GetTickCount64() + 30000;
  for (;;) {
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (GetFileAttributesExW(output.c_str(), GetFileExInfoStandard, &data) &&
        data.nFileSizeLow >= first_line_length()) {
      figures.first_line_ms = (seconds_now() - called) * 1000;
      break;
    }
    if (GetTickCount64() >= deadline) fail(who, "start", "the first line did not arrive");
    Sleep(1);
  }
  if (!wait_for_state(name, SERVICE_RUNNING, 30000)) fail(who, "start", "the service did not report running");
  // Whatever the wrapper starts after its running report (an exit wait) is part of supervising.
  Sleep(300);
  DWORD pid = query(name).dwProcessId;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  PROCESS_MEMORY_COUNTERS_EX memory = {};
  memory.cb = sizeof memory;
  // PrivateUsage of another process is 0 under Wine; PagefileUsage holds its private bytes.
  if (!process || !GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&memory), sizeof memory))
    fail(who, "memory", "the service process cannot be queried");
  CloseHandle(process);
  SIZE_T private_bytes = memory.PrivateUsage > memory.PagefileUsage ? memory.PrivateUsage : memory.PagefileUsage;
  figures.private_mib = static_cast<double>(private_bytes) / 1048576.0;
  figures.working_set_mib = static_cast<double>(memory.WorkingSetSize) / 1048576.0;
  figures.threads = thread_count(pid);

  double stopped = 0;
  service_handle h(name, SERVICE_STOP);
  SERVICE_STATUS status = {};
  double stop_sent = seconds_now();
  if (!h.service || !ControlService(h.service, SERVICE_CONTROL_STOP, &status)) fail(who, "stop", "STOP was refused");
  if (!wait_for_state(name, SERVICE_STOPPED, 30000, &stopped)) fail(who, "stop", "the service did not stop");
  figures.stop_ms = (stopped - stop_sent) * 1000;
  std::string why;
  if (!verify_output(folder, 1, 0, 0, nullptr, &why)) fail(who, "start", why);
  return figures;
}

// A console of the bench's own, ready before the first command runs: the commands share it as they
// share a command prompt's, rather than each waiting for a console host of its own to start.
void share_a_console() {
  // Allocating a console can replace the standard handles with the new console's. They are saved
  // here and put back below, so that the bench's report still goes where its caller sent it.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE), err = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  FreeConsole();
  AllocConsole();
  GetConsoleWindow();
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, err);
  SetStdHandle(STD_INPUT_HANDLE, in);
}

// Milliseconds from the creation of the process until it has exited, its output discarded.
double time_command(const std::wstring &command) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE null =
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = startup.hStdError = null;
  PROCESS_INFORMATION process = {};
  double begun = seconds_now();
  BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  if (created) {
    WaitForSingleObject(process.hProcess, 60000);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  double elapsed = (seconds_now() - begun) * 1000;
  if (null != INVALID_HANDLE_VALUE) CloseHandle(null);
  if (!created) throw failure{"cannot run " + narrow(command)};
  return elapsed;
}

bool parse_options(int argc, wchar_t **argv, options *o) {
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) return false;
    uint64_t value = _wcstoui64(argv[i + 1], nullptr, 10);
    std::wstring name = argv[i++];
    if (name == L"--rounds" && value)
      o->rounds = static_cast<unsigned>(value);
    else if (name == L"--chunk-mib" && value)
      o->chunk_bytes = value << 20;
    else if (name == L"--line-mib" && value)
      o->line_bytes = value << 20;
    else if (name == L"--rotate-bytes" && value && value < 0xFFFFFFFFull)
      o->rotate_bytes = value;
    else if (name == L"--cut-slack")
      o->cut_slack = value;
    else
      return false;
  }
  return true;
}

paths make_paths() {
  paths p;
  wchar_t module[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  p.bench = module;
  p.kovi = p.bench.substr(0, p.bench.find_last_of(L'\\') + 1) + L"kovi.exe";
  wchar_t system[MAX_PATH + 1] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  p.sc = std::wstring(system) + L"\\sc.exe";
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring id = std::to_wstring(GetCurrentProcessId());
  p.work = std::wstring(temp) + L"kovi_service_bench" + id;
  const wchar_t *tags[CONTENDERS] = {L"direct", L"floor", L"kovi", L"kovilogs"};
  for (int c = 0; c < CONTENDERS; ++c)
    for (int slot = 0; slot <= WAIT_SLOT; ++slot) {
      std::wstring tag = tags[c] + std::to_wstring(slot);
      p.folder[c][slot] = p.work + L"\\" + tag;
      p.stamp[c][slot] = p.work + L"\\" + tag + L".stamp";
      p.service[c][slot] = L"kovibench_" + tag + L"_" + id;
    }
  return p;
}

void remove_work(const paths &p) {
  for (int c = FLOOR; c < CONTENDERS; ++c)
    for (int slot = 0; slot <= WAIT_SLOT; ++slot) stop_and_delete(p.service[c][slot]);
  for (int c = 0; c < CONTENDERS; ++c)
    for (int slot = 0; slot <= WAIT_SLOT; ++slot) {
      clear_folder(p.folder[c][slot]);
      RemoveDirectoryW(p.folder[c][slot].c_str());
      DeleteFileW(p.stamp[c][slot].c_str());
    }
  RemoveDirectoryW(p.work.c_str());
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc >= 2 && wcscmp(argv[1], L"--app") == 0) return run_application(argc, argv);
  if (argc >= 2 && wcscmp(argv[1], L"--floor-service") == 0) return run_floor_service(argc, argv);
  options o;
  if (!parse_options(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: kovi_service_bench [--rounds N] [--chunk-mib N] [--line-mib N] [--rotate-bytes N] "
                 "[--cut-slack BYTES]\n");
    return 2;
  }
  paths p = make_paths();
  if (GetFileAttributesW(p.kovi.c_str()) == INVALID_FILE_ATTRIBUTES) {
    std::fprintf(stderr, "kovi.exe is not beside the bench\n");
    return 2;
  }
  CreateDirectoryW(p.work.c_str(), nullptr);
  share_a_console();
  std::vector<double> rate[CONTENDERS][SCENARIOS], first_line[2], stop[2], private_mib[2], working_set[2], threads[2],
      status_ms, sc_ms;
  int result = 0;
  try {
    if (!create_services(o, p)) throw failure{"the services cannot be created"};
    for (unsigned round = 0; round < o.rounds; ++round) {
      std::printf("round %u of %u\n", round + 1, o.rounds);
      std::fflush(stdout);
      for (int slot = 0; slot < SCENARIOS; ++slot)
        for (int k = 0; k < CONTENDERS; ++k) {
          contender c = static_cast<contender>((static_cast<unsigned>(k) + round) % CONTENDERS);
          rate[c][slot].push_back(run_stream(o, p, c, slot));
        }
      for (int k = 0; k < 2; ++k) {
        contender c = (static_cast<unsigned>(k) + round) % 2 ? KOVI : FLOOR;
        wait_figures f = run_wait(p, c);
        first_line[c - FLOOR].push_back(f.first_line_ms);
        stop[c - FLOOR].push_back(f.stop_ms);
        private_mib[c - FLOOR].push_back(f.private_mib);
        working_set[c - FLOOR].push_back(f.working_set_mib);
        threads[c - FLOOR].push_back(f.threads);
      }
      const std::wstring &name = p.service[KOVI][WAIT_SLOT];
      // A command takes tens of milliseconds, and the machine's load moves that by as much.
      for (int k = 0; k < 9; ++k) {
        status_ms.push_back(time_command(quoted(p.kovi) + L" status " + name));
        sc_ms.push_back(time_command(quoted(p.sc) + L" query " + name));
      }
    }
  } catch (const failure &f) {
    std::printf("kovi_service_bench: FAILED: %s\n", f.text.c_str());
    result = 1;
  }
  remove_work(p);
  if (result) return result;

  std::printf(
      "%u rounds, medians; %.0f MiB in 64 KiB writes, %.0f MiB in lines of 40-160 bytes, size rotation "
      "every %llu bytes\n",
      o.rounds, static_cast<double>(o.chunk_bytes) / 1048576.0, static_cast<double>(o.line_bytes) / 1048576.0,
      static_cast<unsigned long long>(o.rotate_bytes));
  std::printf("  %-30s %9s %9s %9s %9s\n", "MB/s", "direct", "floor", "kovi", "kovi+logs");
  for (int slot = 0; slot < SCENARIOS; ++slot)
    std::printf("  %-30s %9.1f %9.1f %9.1f %9.1f\n", scenarios[slot].label, median(rate[DIRECT][slot]),
                median(rate[FLOOR][slot]), median(rate[KOVI][slot]), median(rate[KOVI_LOGS][slot]));
  std::printf("  %-30s %9s %9.1f %9.1f\n", "start -> first line (ms)", "", median(first_line[0]),
              median(first_line[1]));
  std::printf("  %-30s %9s %9.2f %9.2f\n", "private bytes (MiB)", "", median(private_mib[0]), median(private_mib[1]));
  std::printf("  %-30s %9s %9.2f %9.2f\n", "working set (MiB)", "", median(working_set[0]), median(working_set[1]));
  std::printf("  %-30s %9s %9.0f %9.0f\n", "threads while supervising", "", median(threads[0]), median(threads[1]));
  std::printf("  %-30s %9s %9.1f %9.1f\n", "STOP -> STOPPED (ms)", "", median(stop[0]), median(stop[1]));
  std::printf("  %-30s %9s %9.1f %9.1f\n", "sc query / kovi status (ms)", "", median(sc_ms), median(status_ms));
  auto ratio = [&](int slot) { return median(rate[KOVI][slot]) / median(rate[FLOOR][slot]); };
  std::printf(
      "kovi/floor: 64K %.2fx, 64K+rot %.2fx, lines %.2fx, lines+rot %.2fx, start %.2fx, private %+.2f MiB "
      "(ws %+.2f), stop %+.1f ms, status/sc %.2fx\n",
      ratio(0), ratio(1), ratio(2), ratio(3), median(first_line[1]) / median(first_line[0]),
      median(private_mib[1]) - median(private_mib[0]), median(working_set[1]) - median(working_set[0]),
      median(stop[1]) - median(stop[0]), median(status_ms) / median(sc_ms));
  // Time stamps, compression and retention against kovi without them, the same output checked.
  auto logs_ratio = [&](int slot) { return median(rate[KOVI_LOGS][slot]) / median(rate[KOVI][slot]); };
  std::printf("kovi+logs/kovi: 64K %.2fx, 64K+rot %.2fx, lines %.2fx, lines+rot %.2fx\n", logs_ratio(0), logs_ratio(1),
              logs_ratio(2), logs_ratio(3));
  return 0;
}
