// What `kovi logs --all` costs over compressed copies: a throwaway kovi service whose AppStdout
// folder holds --mib MiB of output in compressed rotated copies of 4 MiB each, read back with
// `kovi logs NAME --all` into a file, against the floor: this bench inflating the same copies
// with zlib into a file itself. Prints the medians and the ratio kovi/floor; the output of every
// kovi run is checked byte for byte against the stream. Drives kovi.exe from outside.
//
//     cmake --build build/release --target kovi_logs_bench
//     tests/wine/run.sh build/release/bin/kovi_logs_bench.exe [--mib 100] [--rounds 5]
//
// On Windows, run it from an elevated prompt beside kovi.exe.
#include "service_bench.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr uint64_t COPY_BYTES = 4ull << 20;

std::wstring beside_this_exe(const wchar_t *name) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  wchar_t *slash = wcsrchr(path, L'\\');
  if (slash) slash[1] = L'\0';
  return std::wstring(path) + name;
}

// Writes the stream into compressed copies named as rotations name them, one second apart.
bool write_copies(const std::wstring &folder, uint64_t bytes, std::vector<std::wstring> *copies) {
  line_stream stream(bytes);
  std::string plain;
  std::vector<char> buffer(1 << 20);
  for (unsigned index = 0;; ++index) {
    plain.clear();
    while (plain.size() < COPY_BYTES) {
      size_t got = stream.read(buffer.data(), buffer.size());
      if (!got) break;
      plain.append(buffer.data(), got);
    }
    if (plain.empty()) return true;
    wchar_t name[64];
    swprintf(name, 64, L"\\out-20270105T%02u%02u%02u.000.log.gz", index / 3600, index / 60 % 60, index % 60);
    std::wstring path = folder + name;
    gzFile file = gzopen_w(path.c_str(), "wb6");
    if (!file) return false;
    bool written = gzwrite(file, plain.data(), static_cast<unsigned>(plain.size())) == static_cast<int>(plain.size());
    if (gzclose(file) != Z_OK || !written) return false;
    copies->push_back(path);
  }
}

// The floor: every copy inflated into `output`, in order.
bool inflate_all(const std::vector<std::wstring> &copies, const std::wstring &output) {
  HANDLE out = CreateFileW(output.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  std::vector<char> buffer(1 << 18);
  bool ok = true;
  for (const std::wstring &copy : copies) {
    gzFile file = gzopen_w(copy.c_str(), "rb");
    if (!file) return false;
    for (int got; ok && (got = gzread(file, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0;) {
      DWORD written = 0;
      ok = WriteFile(out, buffer.data(), static_cast<DWORD>(got), &written, nullptr) &&
          written == static_cast<DWORD>(got);
    }
    gzclose(file);
  }
  CloseHandle(out);
  return ok;
}

// `kovi logs NAME --all` with its standard output in `output`.
bool kovi_logs_all(const std::wstring &service, const std::wstring &output) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return false;
  std::wstring line = L"\"" + beside_this_exe(L"kovi.exe") + L"\" logs " + service + L" --all";
  STARTUPINFOW startup = {sizeof startup};
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION process = {};
  bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(out);
  if (!started) return false;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return code == 0;
}

// Whether the file holds exactly the stream of `bytes` bytes.
bool holds_stream(const std::wstring &path, uint64_t bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  line_stream stream(bytes);
  std::vector<char> expected(1 << 18), got(1 << 18);
  bool same = true;
  for (;;) {
    size_t want = stream.read(expected.data(), expected.size());
    size_t have = 0;
    while (have < want) {
      DWORD read = 0;
      if (!ReadFile(file, got.data() + have, static_cast<DWORD>(want - have), &read, nullptr) || !read) break;
      have += read;
    }
    if (have != want || !std::equal(expected.begin(), expected.begin() + static_cast<long>(want), got.begin())) {
      same = false;
      break;
    }
    if (!want) break;
  }
  char extra = 0;
  DWORD read = 0;
  if (same && ReadFile(file, &extra, 1, &read, nullptr) && read) same = false;
  CloseHandle(file);
  return same;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  unsigned mib = 100, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!wcscmp(argv[i], L"--mib")) mib = static_cast<unsigned>(wcstoul(argv[i + 1], nullptr, 10));
    if (!wcscmp(argv[i], L"--rounds")) rounds = static_cast<unsigned>(wcstoul(argv[i + 1], nullptr, 10));
  }
  wchar_t temp[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, temp);
  std::wstring folder = std::wstring(temp) + L"kovi-logs-bench-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(folder.c_str(), nullptr);
  std::wstring service = L"kovilogsbench" + std::to_wstring(GetCurrentProcessId());
  uint64_t bytes = static_cast<uint64_t>(mib) << 20;
  std::vector<std::wstring> copies;
  int result = 1;
  if (!create_service(service, L"\"" + beside_this_exe(L"kovi.exe") + L"\"") ||
      !set_text(service, L"Application", L"C:\\Windows\\System32\\cmd.exe") ||
      !set_text(service, L"AppStdout", folder + L"\\out.log")) {
    std::fprintf(stderr, "the service could not be made\n");
  } else if (!write_copies(folder, bytes, &copies)) {
    std::fprintf(stderr, "the copies could not be written\n");
  } else {
    std::vector<double> floor_s, kovi_s;
    bool checked = true;
    const std::wstring floor_out = folder + L"\\floor.txt", kovi_out = folder + L"\\kovi.txt";
    for (unsigned round = 0; round < rounds && checked; ++round) {
      double start = seconds_now();
      checked = inflate_all(copies, floor_out);
      floor_s.push_back(seconds_now() - start);
      start = seconds_now();
      checked = checked && kovi_logs_all(service, kovi_out);
      kovi_s.push_back(seconds_now() - start);
      checked = checked && holds_stream(kovi_out, line_stream(bytes).length);
    }
    if (!checked) {
      std::fprintf(stderr, "kovi logs --all did not give back the stream\n");
    } else {
      double mebibytes = static_cast<double>(line_stream(bytes).length) / (1 << 20);
      std::printf("%u compressed copies, %.1f MiB of output, %u rounds (medians)\n",
                  static_cast<unsigned>(copies.size()), mebibytes, rounds);
      std::printf("floor (zlib into a file)   %8.3f s  %7.1f MiB/s\n", median(floor_s), mebibytes / median(floor_s));
      std::printf("kovi logs --all            %8.3f s  %7.1f MiB/s\n", median(kovi_s), mebibytes / median(kovi_s));
      std::printf("ratio kovi/floor           %8.2f\n", median(kovi_s) / median(floor_s));
      result = 0;
    }
    DeleteFileW(floor_out.c_str());
    DeleteFileW(kovi_out.c_str());
  }
  for (const std::wstring &copy : copies) DeleteFileW(copy.c_str());
  RemoveDirectoryW(folder.c_str());
  stop_and_delete(service);
  return result;
}
