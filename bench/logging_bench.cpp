// Throughput of an application's output through the logging thread (pipe, copy loop, file), as
// a ratio to the same application writing straight into a file handle, both measured in one run
// so that the machine and Wine's state are the same for both. Not a test: CTest does not run it.
//
//   cmake --build <build> --target kovi_logging_bench
//   tests/wine/run.sh <build>/bin/kovi_logging_bench.exe [LINES [SIZE [ROUNDS]]]
//
// run.sh starts the build's own Wine prefix (on Windows run the exe directly). The application is
// this program started again with --write LINES SIZE: it writes LINES lines of SIZE bytes with one
// WriteFile each, the way a program that does not buffer its output does. Defaults: 20000 lines
// of 100 bytes, 3 rounds; each way is timed from the process creation until its output is all in
// the file, and the best round of each counts. The third figure requests a rotation every 100 ms
// while the application writes.
#include "base.h"
#include "redirection.h"

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD SHARE = FILE_SHARE_READ | FILE_SHARE_WRITE;

struct measurement {
  double seconds = 0;
  uint64_t bytes = 0;
};

int write_lines(unsigned long lines, unsigned long size) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::string line(size, 'x');
  line.back() = '\n';
  for (unsigned long i = 0; i < lines; ++i) {
    char digits[16];
    int n = std::snprintf(digits, sizeof digits, "%06lu:", i);
    line.replace(0, static_cast<size_t>(n), digits, static_cast<size_t>(n));
    DWORD written = 0;
    if (!WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return 3;
  }
  return 0;
}

double now_seconds() {
  static LARGE_INTEGER frequency = {};
  if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER counter = {};
  QueryPerformanceCounter(&counter);
  return static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Starts this program as the application with `output` as its standard output (and error).
HANDLE start_application(HANDLE output, unsigned long lines, unsigned long size) {
  wchar_t program[PATH_CAPACITY] = {};
  GetModuleFileNameW(nullptr, program, PATH_CAPACITY);
  std::wstring command =
      L"\"" + std::wstring(program) + L"\" --write " + std::to_wstring(lines) + L" " + std::to_wstring(size);
  std::vector<wchar_t> line(command.begin(), command.end());
  line.push_back(L'\0');
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = output;
  startup.hStdError = output;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(program, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
    return nullptr;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

uint64_t bytes_in_folder(const std::wstring &folder, bool remove) {
  uint64_t total = 0;
  WIN32_FIND_DATAW found = {};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    total += (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    if (remove) DeleteFileW((folder + L"\\" + found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return total;
}

// Results: 0 measured, 1 a step failed.
int run_direct(const std::wstring &path, unsigned long lines, unsigned long size, measurement *result) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE file =
      CreateFileW(path.c_str(), FILE_WRITE_DATA, SHARE, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 1;
  double start = now_seconds();
  HANDLE process = start_application(file, lines, size);
  CloseHandle(file);
  if (!process) return 1;
  WaitForSingleObject(process, INFINITE);
  result->seconds = now_seconds() - start;
  CloseHandle(process);
  return 0;
}

int run_logged(const std::wstring &path, unsigned long lines, unsigned long size, DWORD rotate_every_ms,
               measurement *result) {
  HANDLE file = open_output_file(path.c_str(), SHARE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!file) return 1;
  HANDLE read_end = nullptr, write_end = nullptr;
  DWORD thread_id = 0;
  alignas(4) static volatile LONG online_state;
  InterlockedExchange(&online_state, ROTATE_ONLINE_IDLE);
  double start = now_seconds();
  HANDLE thread = create_logging_thread(L"kovi_logging_bench", path.c_str(), SHARE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                        &read_end, &write_end, file, &thread_id, &online_state, nullptr);
  if (!thread) {
    CloseHandle(file);
    return 1;
  }
  HANDLE process = start_application(write_end, lines, size);
  // The thread sees the end of the output only once no write end is left open here.
  CloseHandle(write_end);
  if (!process) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return 1;
  }
  HANDLE both[] = {process, thread};
  if (rotate_every_ms) {
    while (WaitForMultipleObjects(2, both, TRUE, rotate_every_ms) == WAIT_TIMEOUT)
      InterlockedCompareExchange(&online_state, ROTATE_ONLINE_REQUESTED, ROTATE_ONLINE_IDLE);
  } else {
    WaitForMultipleObjects(2, both, TRUE, INFINITE);
  }
  result->seconds = now_seconds() - start;
  CloseHandle(process);
  CloseHandle(thread);
  return 0;
}

double megabytes_per_second(const measurement &m) {
  return m.seconds > 0 ? static_cast<double>(m.bytes) / m.seconds / 1e6 : 0;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc == 4 && wcscmp(argv[1], L"--write") == 0)
    return write_lines(wcstoul(argv[2], nullptr, 10), wcstoul(argv[3], nullptr, 10));
  unsigned long lines = argc > 1 ? wcstoul(argv[1], nullptr, 10) : 20000;
  unsigned long size = argc > 2 ? wcstoul(argv[2], nullptr, 10) : 100;
  unsigned long rounds = argc > 3 ? wcstoul(argv[3], nullptr, 10) : 3;
  if (!lines || size < 16 || !rounds) {
    std::fprintf(stderr, "usage: kovi_logging_bench [LINES [SIZE (at least 16) [ROUNDS]]]\n");
    return 2;
  }
  // The code under test reports failures to the event log and formats error texts per thread.
  error_text_slot = TlsAlloc();

  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"kovi_logging_bench" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring path = folder + L"\\out.log";
  const uint64_t expected = static_cast<uint64_t>(lines) * size;

  const char *names[] = {"straight into the file", "through the logging thread", "the same, rotating every 100 ms"};
  measurement best[3];
  for (unsigned long round = 0; round < rounds; ++round) {
    for (int way = 0; way < 3; ++way) {
      measurement m;
      int failed = way == 0 ? run_direct(path, lines, size, &m) : run_logged(path, lines, size, way == 2 ? 100 : 0, &m);
      m.bytes = bytes_in_folder(folder, true);
      if (failed || m.bytes != expected) {
        std::fprintf(stderr, "%s: %s, %llu of %llu bytes in the files\n", names[way], failed ? "failed" : "done",
                     static_cast<unsigned long long>(m.bytes), static_cast<unsigned long long>(expected));
        return 1;
      }
      if (round == 0 || m.seconds < best[way].seconds) best[way] = m;
    }
  }
  RemoveDirectoryW(folder.c_str());

  std::printf("%lu lines of %lu bytes (%.1f MB), best of %lu rounds\n", lines, size,
              static_cast<double>(expected) / 1e6, rounds);
  for (int way = 0; way < 3; ++way)
    std::printf("  %-32s %8.3f s %8.1f MB/s\n", names[way], best[way].seconds, megabytes_per_second(best[way]));
  std::printf("ratio logging thread / straight: %.3f\n", megabytes_per_second(best[1]) / megabytes_per_second(best[0]));
  std::printf("ratio rotating / straight:       %.3f\n", megabytes_per_second(best[2]) / megabytes_per_second(best[0]));
  return 0;
}
