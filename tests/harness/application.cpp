#include "harness/application.h"

#include <gtest/gtest.h>

#include <sstream>

#include "catalogue.h"
#include "owned.h"

app_service::app_service() : directory(scratch_directory(L"kovirt")) {
  // Wine reuses process ids across runs, and with them the names of scratch folders: start empty.
  WIN32_FIND_DATAW found;
  owned_find search(FindFirstFileW((directory + L"\\*").c_str(), &found));
  if (search) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        DeleteFileW((directory + L"\\" + found.cFileName).c_str());
    } while (FindNextFileW(search.get(), &found));
  }
  event_file = directory + L"\\events.txt";
  mark = mark_events();
}

std::wstring app_service::file(const wchar_t *name) const { return directory + L"\\" + name; }

// The options are appended as given, so the caller quotes them. Returns false if the service could
// not be created.
bool app_service::configure(const std::wstring &options) {
  std::wstring parameters = L"--event-file " + quote_argument(event_file);
  if (!options.empty()) parameters += L" " + options;
  return service.created && service.set_application(testapp_exe(), parameters, directory);
}

app_service::~app_service() {
  if (process) CloseHandle(process);
}

bool app_service::start() {
  DWORD error = 0;
  if (!service.start({}, &error)) {
    ADD_FAILURE() << "StartService failed with " << error << "\n" << describe(events_since(mark));
    return false;
  }
  pid = service.process_id();
  // Only one process is tracked: a second start closes the handle of the first.
  if (process) CloseHandle(process);
  // A service that fails at once may be gone already; its pid is then unknown (0).
  process = pid ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
  return true;
}

bool app_service::start_and_wait_running(DWORD timeout_ms) {
  if (!start()) return false;
  if (service.wait_for_state(SERVICE_RUNNING, timeout_ms)) return true;
  ADD_FAILURE() << "not running but " << service.status().dwCurrentState << "\n" << describe(events_since(mark, pid));
  return false;
}

std::vector<logged_event> app_service::events(DWORD id) const {
  if (pid) return all_events(mark, id, pid);
  // The process was gone before its id was seen: its first entry, the START control, names the
  // service and gives the process.
  for (const logged_event &control : all_events(mark, EVT_CONTROL_HANDLED, 0))
    if (!control.inserts.empty() && control.inserts[0] == service.name) return all_events(mark, id, control.pid);
  std::vector<logged_event> mine;
  for (const logged_event &event : all_events(mark, id, 0))
    for (const std::wstring &insert : event.inserts)
      if (insert == service.name) {
        mine.push_back(event);
        break;
      }
  return mine;
}

bool app_service::wait_event(DWORD id, logged_event *found, size_t count, DWORD timeout_ms) const {
  return wait_until(timeout_ms, [&] {
    std::vector<logged_event> seen = events(id);
    if (seen.size() < count) return false;
    // count starts at 1, so a count of 2 hands back seen[1].
    if (found) *found = seen[count - 1];
    return true;
  });
}

bool app_service::process_ended(DWORD timeout_ms, DWORD *code) const {
  // The handle kept since start makes the exit code readable after the process is gone.
  if (!process || WaitForSingleObject(process, timeout_ms) != WAIT_OBJECT_0) return false;
  return !code || GetExitCodeProcess(process, code);
}

std::vector<std::string> app_service::event_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file_bytes(event_file));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(line);
  return lines;
}

size_t app_service::count_lines(const std::string &prefix) const {
  size_t count = 0;
  for (const std::string &line : event_lines())
    if (line.rfind(prefix, 0) == 0) ++count;
  return count;
}

bool app_service::wait_for_line(const std::string &prefix, size_t count, DWORD timeout_ms) const {
  return wait_until(timeout_ms, [&] { return count_lines(prefix) >= count; });
}

DWORD app_service::pid_of_line(const std::string &prefix, size_t count) const {
  size_t seen = 0;
  for (const std::string &line : event_lines()) {
    // Only lines with the prefix advance seen, and count starts at 1. The number is read from
    // after "pid=" up to the first non-digit; 0 means no such line or no pid in it.
    if (line.rfind(prefix, 0) != 0 || ++seen != count) continue;
    size_t at = line.find("pid=");
    return at == std::string::npos ? 0 : std::strtoul(line.c_str() + at + 4, nullptr, 10);
  }
  return 0;
}

std::string app_report::value(const std::string &key) const {
  for (const auto &entry : entries)
    if (entry.first == key) return entry.second;
  // A visible marker instead of an empty string, so a failed comparison names the missing key.
  return "<missing " + key + ">";
}

std::vector<std::string> app_report::values(const std::string &key) const {
  std::vector<std::string> found;
  for (const auto &entry : entries)
    if (entry.first == key) found.push_back(entry.second);
  return found;
}

bool read_report(const std::wstring &path, app_report *report, DWORD timeout_ms) {
  return wait_until(timeout_ms, [&] {
    std::string bytes = read_file_bytes(path);
    // The application may still be writing; without the closing line the report counts as
    // incomplete and is read again.
    if (bytes.size() < 7 || bytes.compare(bytes.size() - 7, 7, "end=ok\n") != 0) return false;
    report->entries.clear();
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
      size_t equals = line.find('=');
      // Split at the first equals sign only: "env=A=B" gives the key "env" and the value "A=B".
      if (equals != std::string::npos) report->entries.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return true;
  });
}

bool process_alive(DWORD pid) {
  owned_handle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  // A wait of zero that times out means still running; a process that cannot be opened counts as
  // not alive.
  return process && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool wait_process_end(DWORD pid, DWORD timeout_ms, DWORD *code) {
  owned_handle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  // A process that cannot be opened is taken as ended, and *code stays untouched, so the caller
  // should preset it.
  if (!process) return true;
  bool ended = WaitForSingleObject(process.get(), timeout_ms) == WAIT_OBJECT_0;
  if (ended && code) GetExitCodeProcess(process.get(), code);
  return ended;
}

void end_process(DWORD pid) {
  owned_handle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!process) return;
  TerminateProcess(process.get(), 1);
  // TerminateProcess returns before the process is gone, hence the wait of up to five seconds.
  WaitForSingleObject(process.get(), 5000);
}

std::wstring number(DWORD value) { return std::to_wstring(value); }
