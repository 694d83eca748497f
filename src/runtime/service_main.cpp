#include "messages/catalogue.h"
#include "runtime/runtime.h"

static DWORD WINAPI refuse_controls(DWORD, DWORD, void *, void *) { return ERROR_CALL_NOT_IMPLEMENTED; }

// Until the service role is built, a started service says so and stops at once with an error.
void WINAPI service_main(DWORD argc, wchar_t **argv) {
  const wchar_t *name = argc > 0 ? argv[0] : L"";
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(name, refuse_controls, nullptr);
  if (!handle) return;
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = ERROR_CALL_NOT_IMPLEMENTED;
  SetServiceStatus(handle, &status);
}
