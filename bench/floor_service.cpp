// The floor: the least that a competent wrapper service does, for kovi to be measured against.
// It gives the application a console and one pipe for its standard output, copies the pipe into
// the output file with 64 KiB reads (rotating the file by size, only at a line break), reports
// running at once, stops the application with Control-C (terminating it after 1500 ms), waits
// for the last output and reports stopped; it also stops when the application exits.
#include "service_bench.h"

#include <vector>

namespace {

struct wrapper_state {
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status = {};
  HANDLE stop = nullptr;
  std::wstring output;
  uint64_t threshold = 0;
  std::wstring command;
  HANDLE pipe = nullptr;
  rotating_file file;
};
wrapper_state wrapper;

void report(DWORD state, DWORD exit_code = 0) {
  wrapper.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  wrapper.status.dwCurrentState = state;
  wrapper.status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  wrapper.status.dwWin32ExitCode = exit_code ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  wrapper.status.dwServiceSpecificExitCode = exit_code;
  wrapper.status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 5000;
  SetServiceStatus(wrapper.handle, &wrapper.status);
}

DWORD WINAPI handler(DWORD control, DWORD, void *, void *) {
  if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
    report(SERVICE_STOP_PENDING);
    SetEvent(wrapper.stop);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

DWORD WINAPI copy_loop(void *) {
  std::vector<char> buffer(CHUNK_BYTES);
  DWORD got = 0;
  // Ends when every write end is closed and the pipe is empty.
  while (ReadFile(wrapper.pipe, buffer.data(), CHUNK_BYTES, &got, nullptr))
    if (got && wrapper.file.write(buffer.data(), got)) break;
  wrapper.file.close();
  CloseHandle(wrapper.pipe);
  return 0;
}

// The Control-C sent to the application's console reaches this process too while it is attached.
BOOL WINAPI survive_control_c(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }

void stop_application(const PROCESS_INFORMATION &process) {
  if (AttachConsole(process.dwProcessId)) {
    SetConsoleCtrlHandler(survive_control_c, TRUE);
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    FreeConsole();
  }
  if (WaitForSingleObject(process.hProcess, 1500) == WAIT_TIMEOUT) TerminateProcess(process.hProcess, 1);
}

void WINAPI wrapper_main(DWORD, wchar_t **) {
  wrapper.handle = RegisterServiceCtrlHandlerExW(L"floor", handler, nullptr);
  if (!wrapper.handle) return;
  report(SERVICE_START_PENDING);
  wrapper.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  AllocConsole();
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE write_end = nullptr;
  if (!wrapper.stop || !CreatePipe(&wrapper.pipe, &write_end, &inherit, 0) ||
      !SetHandleInformation(wrapper.pipe, HANDLE_FLAG_INHERIT, 0) ||
      wrapper.file.open(wrapper.output, wrapper.threshold)) {
    report(SERVICE_STOPPED, 1);
    return;
  }
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  std::vector<wchar_t> line(wrapper.command.begin(), wrapper.command.end());
  line.push_back(L'\0');
  PROCESS_INFORMATION process = {};
  BOOL created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  // The console and the write end now belong to the application alone.
  CloseHandle(write_end);
  FreeConsole();
  HANDLE copier = created ? CreateThread(nullptr, 0, copy_loop, nullptr, 0, nullptr) : nullptr;
  if (!copier) {
    if (created) TerminateProcess(process.hProcess, 1);
    report(SERVICE_STOPPED, 3);
    return;
  }
  CloseHandle(process.hThread);
  report(SERVICE_RUNNING);
  HANDLE waits[] = {process.hProcess, wrapper.stop};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
    stop_application(process);
  else
    report(SERVICE_STOP_PENDING);
  WaitForSingleObject(copier, 5000);
  report(SERVICE_STOPPED);
}

std::wstring quoted(const wchar_t *argument) {
  std::wstring text = argument;
  return text.find_first_of(L" \t") == std::wstring::npos && !text.empty() ? text : L"\"" + text + L"\"";
}

}  // namespace

int run_floor_service(int argc, wchar_t **argv) {
  // argv: exe --floor-service OUTPUT THRESHOLD APPLICATION ARGUMENTS...
  if (argc < 5) return 2;
  wrapper.output = argv[2];
  wrapper.threshold = _wcstoui64(argv[3], nullptr, 10);
  for (int i = 4; i < argc; ++i) wrapper.command += (i > 4 ? L" " : L"") + quoted(argv[i]);
  static wchar_t name[] = L"floor";
  SERVICE_TABLE_ENTRYW table[] = {{name, wrapper_main}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 100;
}
