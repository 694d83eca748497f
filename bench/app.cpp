// The application that the bench lets each wrapper run. It writes without buffering of its own,
// one WriteFile per line or per 64 KiB, as programs that log line by line or in blocks do.
#include "service_bench.h"

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

BOOL WINAPI exit_on_control_c(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  ExitProcess(0);
}

bool stamp(const wchar_t *path) {
  char text[64];
  std::snprintf(text, sizeof text, "%lu %.9f\n", GetCurrentProcessId(), seconds_now());
  return write_small_file(path, text);
}

// Writes everything to `out` (a pipe or a file handle) or, when `file` is open, through it.
bool write_all(HANDLE out, rotating_file *file, const char *data, size_t length) {
  if (file->file != INVALID_HANDLE_VALUE) return file->write(data, length) == 0;
  DWORD written = 0;
  return WriteFile(out, data, static_cast<DWORD>(length), &written, nullptr) && written == length;
}

}  // namespace

int run_application(int argc, wchar_t **argv) {
  // argv: exe --app wait STAMP | exe --app stream lines|chunks BYTES STAMP [FILE THRESHOLD]
  if (argc == 4 && wcscmp(argv[2], L"wait") == 0) {
    SetConsoleCtrlHandler(nullptr, FALSE);
    SetConsoleCtrlHandler(exit_on_control_c, TRUE);
    if (!stamp(argv[3])) return 4;
    line_stream stream(1);
    const char *line = nullptr;
    size_t length = 0;
    stream.next_line(&line, &length);
    DWORD written = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(length), &written, nullptr)) return 3;
    Sleep(INFINITE);
    return 0;
  }
  if ((argc != 6 && argc != 8) || wcscmp(argv[2], L"stream") != 0) return 2;
  bool lines = wcscmp(argv[3], L"lines") == 0;
  line_stream stream(_wcstoui64(argv[4], nullptr, 10));
  if (!stamp(argv[5])) return 4;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  rotating_file file;
  if (argc == 8 && file.open(argv[6], _wcstoui64(argv[7], nullptr, 10))) return 4;
  if (lines) {
    const char *line = nullptr;
    size_t length = 0;
    while (stream.next_line(&line, &length))
      if (!write_all(out, &file, line, length)) return 3;
  } else {
    std::vector<char> chunk(CHUNK_BYTES);
    while (size_t length = stream.read(chunk.data(), chunk.size()))
      if (!write_all(out, &file, chunk.data(), length)) return 3;
  }
  file.close();
  return 0;
}
