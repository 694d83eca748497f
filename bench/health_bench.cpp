// What the health checks cost a service at rest: kovi as a real service runs the test application
// (a loopback HTTP and TCP server that answers at once) and checks it many times at a short
// interval, once per kind of check, and once without checks for the same time. It prints the
// service process's CPU time per check, its handles (under Wine, where another process's handle
// count reads 0: the unix descriptors of the process) and its memory before and after, and what the
// CPU comes to at one check every 10 s. Drives kovi.exe from outside and links none of its code.
//
//     cmake --build build/release --target kovi_health_bench kovi_testapp
//     tests/wine/run.sh build/release/bin/kovi_health_bench.exe [--checks 1000] [--interval 20]
//
// On Windows, run it from an elevated prompt beside kovi.exe and kovi_testapp.exe.
#include "service_bench.h"

#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string read_small_file(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read) bytes.append(buffer, read);
  CloseHandle(file);
  return bytes;
}

size_t count_lines_starting(const std::wstring &path, const std::string &prefix) {
  std::string bytes = read_small_file(path);
  size_t count = 0;
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    if (end == std::string::npos) break;
    if (bytes.compare(at, prefix.size(), prefix) == 0) ++count;
    at = end + 1;
  }
  return count;
}

// Under Wine another process's CPU time counts only its main thread and its handle count reads 0;
// the unix side of the process (through drive Z:) has both, for all its threads.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The unix processes whose command line names this kovi.exe (other builds' services may run too).
std::vector<unsigned long> unix_kovi_processes(const std::string &kovi) {
  std::vector<unsigned long> found;
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(L"Z:\\proc\\*", &entry);
  if (search == INVALID_HANDLE_VALUE) return found;
  do {
    wchar_t *end = nullptr;
    unsigned long pid = std::wcstoul(entry.cFileName, &end, 10);
    if (!pid || *end) continue;
    std::string line = read_small_file(L"Z:\\proc\\" + std::wstring(entry.cFileName) + L"\\cmdline");
    if (line.find(kovi) != std::string::npos) found.push_back(pid);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return found;
}

struct process_figures {
  double cpu_ms = 0;
  double handles = 0;
  double memory_kib = 0;
};

process_figures measure(DWORD pid, unsigned long unix_pid) {
  process_figures f;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
  if (process) {
    PROCESS_MEMORY_COUNTERS counters = {};
    if (GetProcessMemoryInfo(process, &counters, sizeof counters))
      f.memory_kib = static_cast<double>(counters.PagefileUsage) / 1024;
    DWORD handles = 0;
    if (GetProcessHandleCount(process, &handles)) f.handles = handles;
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
      auto ms = [](FILETIME t) { return ((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e4; };
      f.cpu_ms = ms(kernel) + ms(user);
    }
    CloseHandle(process);
  }
  if (unix_pid) {
    std::wstring base = L"Z:\\proc\\" + std::to_wstring(unix_pid);
    std::string stat = read_small_file(base + L"\\stat");
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::vector<std::string> fields;
      size_t at = close + 2;
      while (at < stat.size()) {
        size_t space = stat.find(' ', at);
        if (space == std::string::npos) space = stat.size();
        fields.push_back(stat.substr(at, space - at));
        at = space + 1;
      }
      if (fields.size() > 13) f.cpu_ms = (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * 10.0;
    }
    double descriptors = 0;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((base + L"\\fd\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
      do
        if (entry.cFileName[0] != L'.') ++descriptors;
      while (FindNextFileW(search, &entry));
      FindClose(search);
    }
    f.handles = descriptors;
  }
  return f;
}

struct run_figures {
  size_t checks = 0;
  double seconds = 0;
  process_figures before, after;
};

// One service: the application serves HTTP and TCP on `port`; `check` is AppHealthCheck (empty:
// none) with the interval; runs until `checks` checks have been counted (or, without checks, for
// `seconds`).
bool run_one(const std::wstring &directory, const std::wstring &kovi, const std::wstring &testapp, DWORD port,
             const std::wstring &check, DWORD interval, size_t checks, double seconds, run_figures *figures) {
  std::wstring name = L"kovihealthbench" + std::to_wstring(GetCurrentProcessId());
  std::wstring events = directory + L"\\events.txt";
  std::wstring probe_events = directory + L"\\probe.txt";
  DeleteFileW(events.c_str());
  DeleteFileW(probe_events.c_str());
  if (!create_service(name, L"\"" + kovi + L"\"")) return false;
  std::wstring mode = directory + L"\\mode.txt";
  std::wstring arguments = L"--event-file \"" + events + L"\" --serve-http " + std::to_wstring(port) + L" \"" + mode +
      L"\" --serve-tcp " + std::to_wstring(port + 1) + L" \"" + mode + L"\" --wait";
  bool configured = set_text(name, L"Application", testapp) && set_text(name, L"AppParameters", arguments) &&
      set_text(name, L"AppDirectory", directory) && set_text(name, nullptr, L"Restart", L"AppExit") &&
      set_number(name, L"AppHealthInterval", interval) && set_number(name, L"AppHealthTimeout", 2000) &&
      set_number(name, L"AppHealthStartPeriod", 2000) && (check.empty() || set_text(name, L"AppHealthCheck", check));
  std::string kovi_path(kovi.begin(), kovi.end());
  std::vector<unsigned long> before = under_wine() ? unix_kovi_processes(kovi_path) : std::vector<unsigned long>{};
  double started = 0;
  bool ok = configured && start_service(name, &started) && wait_for_state(name, SERVICE_RUNNING, 30000);
  if (ok) {
    DWORD pid = query(name).dwProcessId;
    unsigned long unix_pid = 0;
    for (unsigned long candidate : under_wine() ? unix_kovi_processes(kovi_path) : std::vector<unsigned long>{}) {
      bool old = false;
      for (unsigned long b : before) old = old || b == candidate;
      if (!old) unix_pid = candidate;
    }
    // The checks settle past the start period before the measurement begins.
    Sleep(3000);
    auto counted = [&] { return count_lines_starting(events, "served") + count_lines_starting(probe_events, "start"); };
    size_t first = counted();
    figures->before = measure(pid, unix_pid);
    ULONGLONG begun = GetTickCount64();
    ULONGLONG deadline = begun + (checks ? 600000 : static_cast<ULONGLONG>(seconds * 1000));
    while (GetTickCount64() < deadline && (!checks || counted() - first < checks)) Sleep(200);
    figures->after = measure(pid, unix_pid);
    figures->seconds = static_cast<double>(GetTickCount64() - begun) / 1000;
    figures->checks = counted() - first;
  }
  stop_and_delete(name);
  return ok;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  size_t checks = 1000;
  DWORD interval = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::wstring option = argv[i];
    if (option == L"--checks")
      checks = std::wcstoul(argv[i + 1], nullptr, 10);
    else if (option == L"--interval")
      interval = static_cast<DWORD>(std::wcstoul(argv[i + 1], nullptr, 10));
  }
  if (!checks || !interval) {
    std::fprintf(stderr, "usage: kovi_health_bench [--checks N] [--interval MS]\n");
    return 2;
  }
  wchar_t module[MAX_PATH + 1] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  std::wstring folder(module);
  folder = folder.substr(0, folder.find_last_of(L'\\') + 1);
  std::wstring kovi = folder + L"kovi.exe", testapp = folder + L"kovi_testapp.exe";
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring directory = std::wstring(temp) + L"kovi_health_bench" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(directory.c_str(), nullptr);
  DWORD port = 20000 + GetCurrentProcessId() % 20000;
  std::wstring probe = L"\"" + testapp + L"\" --event-file \"" + directory + L"\\probe.txt\" --exit 0";

  struct kind {
    const char *name;
    std::wstring check;
  };
  const kind kinds[] = {
      {"http", L"http://127.0.0.1:" + std::to_wstring(port) + L"/"},
      {"tcp", L"tcp://127.0.0.1:" + std::to_wstring(port + 1)},
      {"command", probe},
  };
  std::printf("%zu checks of each kind every %lu ms; %s\n", checks, static_cast<unsigned long>(interval),
              under_wine() ? "CPU and descriptors from the unix process (Wine)" : "CPU and handles from Windows");
  std::printf("%-8s %8s %10s %12s %14s %16s %16s\n", "check", "checks", "seconds", "CPU ms/check", "ms per 10 s",
              "handles before", "memory KiB +");
  double idle_cpu_per_second = 0;
  {
    run_figures idle;
    if (!run_one(directory, kovi, testapp, port, L"", interval, 0, 10, &idle)) {
      std::fprintf(stderr, "the service without checks could not be run\n");
      return 1;
    }
    idle_cpu_per_second = (idle.after.cpu_ms - idle.before.cpu_ms) / idle.seconds;
    std::printf("%-8s %8s %10.1f %12s %14.2f %10.0f -> %3.0f %16.0f\n", "none", "-", idle.seconds, "-",
                idle_cpu_per_second * 10, idle.before.handles, idle.after.handles,
                idle.after.memory_kib - idle.before.memory_kib);
  }
  for (const kind &k : kinds) {
    run_figures f;
    if (!run_one(directory, kovi, testapp, port, k.check, interval, checks, 0, &f) || !f.checks) {
      std::fprintf(stderr, "the %s checks could not be run\n", k.name);
      return 1;
    }
    double cpu = f.after.cpu_ms - f.before.cpu_ms - idle_cpu_per_second * f.seconds;
    double per_check = cpu / static_cast<double>(f.checks);
    // At one check every 10 s the service spends the idle CPU of 10 s and one check's.
    std::printf("%-8s %8zu %10.1f %12.3f %14.2f %10.0f -> %3.0f %16.0f\n", k.name, f.checks, f.seconds, per_check,
                idle_cpu_per_second * 10 + per_check, f.before.handles, f.after.handles,
                f.after.memory_kib - f.before.memory_kib);
  }
  DeleteFileW((directory + L"\\events.txt").c_str());
  DeleteFileW((directory + L"\\probe.txt").c_str());
  DeleteFileW((directory + L"\\mode.txt").c_str());
  RemoveDirectoryW(directory.c_str());
  return 0;
}
