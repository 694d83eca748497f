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
#include "service_bench.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

enum contender { DIRECT, FLOOR, KOVI };
const char *contender_names[] = {"direct", "floor", "kovi"};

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
constexpr int SCENARIOS = 4;
// The service pair that runs the waiting application, for start, memory and stop.
constexpr int WAIT_SLOT = SCENARIOS;

struct options {
  unsigned rounds = 7;
  uint64_t chunk_bytes = 32ull << 20;
  uint64_t line_bytes = 2ull << 20;
  uint64_t rotate_bytes = 1ull << 20;
  uint64_t cut_slack = 0;
};

struct paths {
  std::wstring bench, kovi, sc, work;
  std::wstring folder[3][SCENARIOS + 1];
  std::wstring stamp[3][SCENARIOS + 1];
  std::wstring service[3][SCENARIOS + 1];
};

std::string narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t c : text) out += c < 128 ? static_cast<char>(c) : '?';
  return out;
}

std::wstring quoted(const std::wstring &text) { return L"\"" + text + L"\""; }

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

uint64_t threshold_of(const options &o, int slot) {
  return slot < SCENARIOS && scenarios[slot].rotate ? o.rotate_bytes : 0;
}

bool create_services(const options &o, const paths &p) {
  for (int slot = 0; slot <= WAIT_SLOT; ++slot) {
    const std::wstring &k = p.service[KOVI][slot];
    uint64_t threshold = threshold_of(o, slot);
    if (!create_service(k, quoted(p.kovi)) || !set_text(k, L"Application", p.bench) ||
        !set_text(k, L"AppParameters", application_arguments(o, p, KOVI, slot)) ||
        !set_text(k, L"AppDirectory", p.work) || !set_text(k, L"AppStdout", p.folder[KOVI][slot] + L"\\out.log") ||
        !set_number(k, L"AppRotateFiles", 1) || !set_number(k, L"AppRotateOnline", 1) ||
        (threshold && !set_number(k, L"AppRotateBytes", static_cast<DWORD>(threshold))) ||
        !set_text(k, nullptr, L"Exit", L"AppExit"))
      return false;
    std::wstring floor_binary = quoted(p.bench) + L" --floor-service " + quoted(p.folder[FLOOR][slot] + L"\\out.log") +
        L" " + std::to_wstring(threshold) + L" " + quoted(p.bench) + L" " + application_arguments(o, p, FLOOR, slot);
    if (!create_service(p.service[FLOOR][slot], floor_binary)) return false;
  }
  return true;
}

// --- files

struct folder_file {
  std::wstring name;
  uint64_t size;
};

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

bool clear_folder(const std::wstring &folder) {
  CreateDirectoryW(folder.c_str(), nullptr);
  bool ok = true;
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

// The checks described at the top. Results: true when the output is right; otherwise `why` says
// what is wrong.
bool verify_output(const std::wstring &folder, uint64_t stream_bytes, uint64_t threshold, uint64_t slack,
                   std::string *why) {
  std::vector<folder_file> files = list_folder(folder);
  std::sort(files.begin(), files.end(), [](const folder_file &a, const folder_file &b) {
    bool a_current = a.name == L"out.log", b_current = b.name == L"out.log";
    return a_current != b_current ? b_current : a.name < b.name;
  });
  if (files.empty() || files.back().name != L"out.log") {
    *why = "no current output file";
    return false;
  }
  if (!threshold && files.size() != 1) {
    *why = "rotated files without size rotation";
    return false;
  }
  line_stream expected(stream_bytes);
  std::string content, wanted;
  uint64_t offset = 0;
  char text[256];
  for (size_t i = 0; i < files.size(); ++i) {
    std::string name = narrow(files[i].name);
    if (!read_whole(folder + L"\\" + files[i].name, &content)) {
      *why = "cannot read " + name;
      return false;
    }
    wanted.resize(content.size());
    size_t got = expected.read(wanted.data(), wanted.size());
    if (got != content.size() || content != wanted) {
      size_t at = 0;
      while (at < got && at < content.size() && content[at] == wanted[at]) ++at;
      std::snprintf(text, sizeof text, "%s differs from the stream at byte %llu of the file (%llu of the stream)",
                    name.c_str(), static_cast<unsigned long long>(at), static_cast<unsigned long long>(offset + at));
      *why = text;
      return false;
    }
    offset += content.size();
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

// The application's stamp: its process id and the performance counter when it started.
bool read_stamp(const std::wstring &path, double *started) {
  std::string text;
  if (!read_whole(path, &text) || text.empty()) return false;
  unsigned long pid = 0;
  return std::sscanf(text.c_str(), "%lu %lf", &pid, started) == 2;
}

// --- runs

struct failure {
  std::string text;
};

void fail(const char *contender_name, const char *what, const std::string &detail) {
  throw failure{std::string(contender_name) + ", " + what + ": " + detail};
}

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
  uint64_t expected = line_stream(stream_bytes).length;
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
    if (folder_bytes(folder) >= expected) {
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
  std::string why;
  if (!verify_output(folder, stream_bytes, threshold_of(o, slot), c == KOVI ? o.cut_slack : 0, &why))
    fail(who, s.label, why);
  return static_cast<double>(expected) / (finished - started) / 1e6;
}

struct wait_figures {
  double first_line_ms, stop_ms, private_mib, working_set_mib, threads;
};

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
  if (!verify_output(folder, 1, 0, 0, &why)) fail(who, "start", why);
  return figures;
}

// A console of the bench's own, ready before the first command runs: the commands share it as they
// share a command prompt's, rather than each waiting for a console host of its own to start.
void share_a_console() {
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
  for (int c = 0; c < 3; ++c)
    for (int slot = 0; slot <= WAIT_SLOT; ++slot) {
      std::wstring tag = std::wstring(c == DIRECT      ? L"direct"
                                          : c == FLOOR ? L"floor"
                                                       : L"kovi") +
          std::to_wstring(slot);
      p.folder[c][slot] = p.work + L"\\" + tag;
      p.stamp[c][slot] = p.work + L"\\" + tag + L".stamp";
      p.service[c][slot] = L"kovibench_" + tag + L"_" + id;
    }
  return p;
}

void remove_work(const paths &p) {
  for (int c = FLOOR; c <= KOVI; ++c)
    for (int slot = 0; slot <= WAIT_SLOT; ++slot) stop_and_delete(p.service[c][slot]);
  for (int c = 0; c < 3; ++c)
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
  std::vector<double> rate[3][SCENARIOS], first_line[2], stop[2], private_mib[2], working_set[2], threads[2], status_ms,
      sc_ms;
  int result = 0;
  try {
    if (!create_services(o, p)) throw failure{"the services cannot be created"};
    for (unsigned round = 0; round < o.rounds; ++round) {
      std::printf("round %u of %u\n", round + 1, o.rounds);
      std::fflush(stdout);
      for (int slot = 0; slot < SCENARIOS; ++slot)
        for (int k = 0; k < 3; ++k) {
          contender c = static_cast<contender>((static_cast<unsigned>(k) + round) % 3);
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
  std::printf("  %-30s %9s %9s %9s\n", "MB/s", "direct", "floor", "kovi");
  for (int slot = 0; slot < SCENARIOS; ++slot)
    std::printf("  %-30s %9.1f %9.1f %9.1f\n", scenarios[slot].label, median(rate[DIRECT][slot]),
                median(rate[FLOOR][slot]), median(rate[KOVI][slot]));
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
  return 0;
}
