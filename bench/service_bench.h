// The service benchmark's parts: the output stream that the application writes and the bench
// checks, a file that rotates by size the way a wrapper must (only at a line break), the
// application itself, and the minimal wrapper service that kovi is measured against.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// --- stream.cpp
// The application's output: numbered lines of 40 to 160 bytes (100 on average), each ended by a
// line feed, as many whole lines as it takes to reach at least `minimum` bytes. Every run of the
// same size produces the same bytes, so a reader can regenerate them and compare.
struct line_stream {
  explicit line_stream(uint64_t minimum);
  // Copies up to `capacity` further bytes (0 at the end); lines may be cut between two calls.
  size_t read(char *buffer, size_t capacity);
  // The next whole line (false at the end). Not to be mixed with read() within one line.
  bool next_line(const char **line, size_t *length);
  uint64_t length = 0;  // of the whole stream
  uint64_t lines = 0;

private:
  uint64_t next = 0;
  size_t offset = 0;  // into `current`
  std::string current;
  void make(uint64_t index);
};
// The length of the stream's first line, the one the waiting application writes.
size_t first_line_length();

// A file that is moved aside to "<stem>-NNNNNN<extension>" and started again when it reaches
// `threshold` bytes (0: never), at the first line feed at or after the byte that makes it reach
// the threshold; a file never ends inside a line.
struct rotating_file {
  std::wstring path;
  uint64_t threshold = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  uint64_t size = 0;
  unsigned rotations = 0;
  // Results: 0 open, 1 failed.
  int open(const std::wstring &file_path, uint64_t rotate_bytes);
  // Results: 0 written, 1 a write, rename or reopen failed.
  int write(const char *data, size_t length);
  void close();
};

// --- app.cpp
// The application: `--app stream lines|chunks BYTES STAMP [FILE THRESHOLD]` writes the stream
// to standard output (or, given FILE, into that file itself, rotating it by THRESHOLD) with one
// WriteFile per line or per 64 KiB, then exits 0. `--app wait STAMP` writes the first line and
// waits until Control-C ends it. Both first replace STAMP with "<pid> <performance counter>".
int run_application(int argc, wchar_t **argv);
constexpr DWORD CHUNK_BYTES = 64 * 1024;

// --- floor_service.cpp
// The minimal wrapper, run by the service control manager as
// `--floor-service OUTPUT THRESHOLD APPLICATION ARGUMENTS...`.
int run_floor_service(int argc, wchar_t **argv);

// --- services.cpp
// The throwaway services of the benches, made and configured through the service manager and the
// registry directly.
struct service_handle {
  SC_HANDLE manager = nullptr, service = nullptr;
  service_handle(const std::wstring &name, DWORD access) {
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager) service = OpenServiceW(manager, name.c_str(), access);
  }
  ~service_handle() {
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
  }
};
bool create_service(const std::wstring &name, const std::wstring &binary);
SERVICE_STATUS_PROCESS query(const std::wstring &name);
// Polls until the service is in `state`; *when (given) gets seconds_now() of the poll that saw it.
bool wait_for_state(const std::wstring &name, DWORD state, DWORD timeout_ms, double *when = nullptr);
// Starts the service, trying again while Wine's service manager is busy with another start (1055);
// *started gets seconds_now() of the call that worked.
bool start_service(const std::wstring &name, double *started);
void stop_and_delete(const std::wstring &name);
// Values under the service's Parameters key (or a subkey of it): texts as REG_SZ.
bool set_parameter(const std::wstring &service, const wchar_t *subkey, const wchar_t *value, DWORD type,
                   const void *data, DWORD bytes);
bool set_text(const std::wstring &service, const wchar_t *value, const std::wstring &text,
              const wchar_t *subkey = nullptr);
bool set_number(const std::wstring &service, const wchar_t *value, DWORD number);

// --- shared
double seconds_now();
// Replaces `path` with `text` through a temporary file, so that a reader sees all or nothing.
bool write_small_file(const std::wstring &path, const std::string &text);
