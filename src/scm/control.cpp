#include "base.h"
#include "owned.h"
#include "catalogue.h"
#include "scm.h"

const wchar_t *control_name(DWORD control) {
  switch (control) {
    // Zero stands for a start throughout these switches; the service manager's own control codes
    // begin at 1, so the two cannot collide.
    case 0: return L"START";
    case SERVICE_CONTROL_STOP: return L"STOP";
    case SERVICE_CONTROL_PAUSE: return L"PAUSE";
    case SERVICE_CONTROL_CONTINUE: return L"CONTINUE";
    case SERVICE_CONTROL_INTERROGATE: return L"INTERROGATE";
    case SERVICE_CONTROL_SHUTDOWN: return L"SHUTDOWN";
    case CONTROL_ROTATE: return L"ROTATE";
    default: return nullptr;
  }
}

const wchar_t *service_state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return L"SERVICE_STOPPED";
    case SERVICE_START_PENDING: return L"SERVICE_START_PENDING";
    case SERVICE_STOP_PENDING: return L"SERVICE_STOP_PENDING";
    case SERVICE_RUNNING: return L"SERVICE_RUNNING";
    case SERVICE_CONTINUE_PENDING: return L"SERVICE_CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return L"SERVICE_PAUSE_PENDING";
    case SERVICE_PAUSED: return L"SERVICE_PAUSED";
    default: return nullptr;
  }
}

namespace {

// Keeps the null that the name functions return for unknown codes away from the %s formats and
// message inserts.
const wchar_t *printable(const wchar_t *name) { return name ? name : L""; }

DWORD control_access(DWORD control) {
  switch (control) {
    // SERVICE_QUERY_STATUS accompanies each right because the polling queries through this same
    // handle.
    case 0: return SERVICE_START | SERVICE_QUERY_STATUS;
    case SERVICE_CONTROL_STOP: return SERVICE_STOP | SERVICE_QUERY_STATUS;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: return SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS;
    case CONTROL_ROTATE: return SERVICE_USER_DEFINED_CONTROL | SERVICE_QUERY_STATUS;
    default: return SERVICE_QUERY_STATUS;
  }
}

// Whether the service runs kovi.exe, asked with handles of its own: the control verbs open the
// service with no more than their control needs.
bool service_runs_kovi(const wchar_t *name) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service service(manager ? OpenServiceW(manager.get(), name, SERVICE_QUERY_CONFIG) : nullptr);
  if (!service) return false;
  DWORD error = 0;
  heap_ptr<QUERY_SERVICE_CONFIGW> config(read_service_config(service.get(), &error));
  heap_ptr<wchar_t> own_name(own_file_name());
  return config && runs_kovi(config.get()->lpBinaryPathName, own_name.get());
}

// Whether the stored settings give the service online rotation: AppRotateFiles and AppRotateOnline
// on, and a file for standard output or error. Asked before the control is sent, because a service manager need not
// pass the service's own refusal of a user control back to the caller. Settings that can't be read
// count as on: the service's answer then decides.
bool rotates_online(const wchar_t *name) {
  LONG error = ERROR_SUCCESS;
  owned_key key(open_registry_existing(name, nullptr, KEY_READ, &error));
  if (!key) return error != ERROR_FILE_NOT_FOUND;
  for (const wchar_t *needed : {VALUE_APP_ROTATE_FILES, VALUE_APP_ROTATE_ONLINE}) {
    DWORD on = 0;
    if (get_number(key.get(), needed, &on, false) != NUMBER_READ || !on) return false;
  }
  for (const wchar_t *stream : {VALUE_APP_STDOUT, VALUE_APP_STDERR}) {
    DWORD bytes = 0;
    if (RegQueryValueExW(key.get(), stream, nullptr, nullptr, nullptr, &bytes) == ERROR_SUCCESS &&
        bytes > sizeof(wchar_t))
      return true;
  }
  return false;
}

// A service that stopped while it was being started: its exit code, and what kovi's own codes
// mean (the event log holds the details).
void explain_failed_start(const wchar_t *name, const SERVICE_STATUS &status) {
  if (status.dwWin32ExitCode != ERROR_SERVICE_SPECIFIC_ERROR) {
    number_text code(status.dwWin32ExitCode);
    write_message(stderr, MSG_START_STOPPED_EXIT_CODE, name, code.text, error_text(status.dwWin32ExitCode));
    return;
  }
  number_text code(status.dwServiceSpecificExitCode);
  DWORD meaning = 0;
  switch (status.dwServiceSpecificExitCode) {
    case SERVICE_EXIT_PARAMETERS: meaning = MSG_START_STOPPED_PARAMETERS; break;
    case SERVICE_EXIT_CREATE_PROCESS: meaning = MSG_START_STOPPED_CREATE_PROCESS; break;
    case SERVICE_EXIT_STANDARD_HANDLES: meaning = MSG_START_STOPPED_STANDARD_HANDLES; break;
    case SERVICE_EXIT_NEVER_HEALTHY: meaning = MSG_START_STOPPED_NEVER_HEALTHY; break;
    default: break;
  }
  if (!meaning || !service_runs_kovi(name)) meaning = MSG_START_STOPPED_SPECIFIC;
  write_message(stderr, meaning, name, code.text);
}

}  // namespace

// The first stretch of polling, the whole of it for a state that does not move: sleeps of 50, 100,
// ... 500 ms, 2750 ms in all.
constexpr ULONGLONG FIRST_POLLING_MS = 2750;
constexpr DWORD LONGEST_POLL_SLEEP_MS = 500;

control_poll poll_control_result(DWORD control, SC_HANDLE service, SERVICE_STATUS *status, DWORD state_before,
                                 DWORD limit_ms) {
  DWORD target = 0, pending = 0;
  switch (control) {
    case 0: target = SERVICE_RUNNING, pending = SERVICE_START_PENDING; break;
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: target = SERVICE_STOPPED, pending = SERVICE_STOP_PENDING; break;
    case SERVICE_CONTROL_PAUSE: target = SERVICE_PAUSED, pending = SERVICE_PAUSE_PENDING; break;
    case SERVICE_CONTROL_CONTINUE: target = SERVICE_RUNNING, pending = SERVICE_CONTINUE_PENDING; break;
    default: break;
  }
  const ULONGLONG begun = GetTickCount64();
  // A pending service makes progress by moving its check point on before its wait hint has run
  // out since the last move (the protocol every service-manager client follows); only a service
  // that stops doing so, or the overall limit, ends the wait.
  ULONGLONG last_progress = begun;
  DWORD checkpoint = 0;
  bool pending_seen = false;
  control_poll result = CONTROL_NOT_REACHED;
  for (DWORD sleep = 50;; sleep = sleep < LONGEST_POLL_SLEEP_MS ? sleep + 50 : LONGEST_POLL_SLEEP_MS) {
    if (!QueryServiceStatus(service, status)) return CONTROL_NOT_REACHED;
    // Interrogate and the user-defined controls have no state to wait for.
    if (!target) return CONTROL_REACHED;
    const ULONGLONG now = GetTickCount64();
    DWORD state = status->dwCurrentState;
    if (state == target) return CONTROL_REACHED;
    bool progressing = false;
    if (state == pending) {
      result = CONTROL_STILL_PENDING;
      if (!pending_seen || status->dwCheckPoint != checkpoint) last_progress = now;
      pending_seen = true;
      checkpoint = status->dwCheckPoint;
      progressing = now - last_progress <= status->dwWaitHint;
    } else if (state != state_before) {
      return CONTROL_NOT_REACHED;
    } else {
      result = CONTROL_NOT_REACHED;
    }
    const ULONGLONG waited = now - begun;
    if (waited >= limit_ms || (!progressing && waited >= FIRST_POLLING_MS)) return result;
    Sleep(sleep);
  }
}

int control_command(DWORD control, int argc, wchar_t **argv) {
  if (argc < 1) return EXIT_CODE_FAILURE;
  owned_service manager(open_service_manager_reported(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return EXIT_CODE_NO_MANAGER;
  wchar_t canonical[SERVICE_NAME_CAPACITY] = {};
  owned_service service(open_service(manager.get(), argv[0], control_access(control), canonical, std::size(canonical)));
  if (!service) return EXIT_CODE_NO_SERVICE;

  // A kovi service without online rotation has nothing to rotate: say which setting it needs
  // rather than report a success that copies nothing.
  const bool kovi_rotate = control == CONTROL_ROTATE && service_runs_kovi(canonical);
  if (kovi_rotate && !rotates_online(canonical)) {
    write_message(stderr, MSG_ROTATE_NOT_ONLINE, canonical, canonical);
    return EXIT_CODE_FAILURE;
  }

  SERVICE_STATUS status = {};
  DWORD state_before = SERVICE_STOPPED;
  BOOL sent = FALSE;
  DWORD error = ERROR_SUCCESS;
  if (control == 0) {
    // The service name goes first, then the further words as start arguments.
    sent = StartServiceW(service.get(), static_cast<DWORD>(argc), const_cast<const wchar_t **>(argv));
    if (!sent) error = GetLastError();
  } else if (control == SERVICE_CONTROL_INTERROGATE) {
    if (QueryServiceStatus(service.get(), &status)) {
      print_formatted(stdout, L"%s\n", printable(service_state_name(status.dwCurrentState)));
      return EXIT_CODE_SUCCESS;
    }
    error = GetLastError();
    print_formatted(stderr, L"%s: %s\n", canonical, error_text(error));
    return EXIT_CODE_FAILURE;
  } else {
    sent = ControlService(service.get(), control, &status);
    if (!sent) error = GetLastError();
    state_before = status.dwCurrentState;
  }
  manager.reset();
  if (!sent && error == ERROR_IO_PENDING) {
    sent = TRUE;
    error = ERROR_SUCCESS;
  }
  if (!sent && kovi_rotate && error == ERROR_CALL_NOT_IMPLEMENTED) {
    // The running launch has no online rotation, whatever the settings say now.
    write_message(stderr, MSG_ROTATE_NOT_ONLINE, canonical, canonical);
    return EXIT_CODE_FAILURE;
  }
  if (!sent) {
    service.reset();
    print_formatted(stderr, L"%s: %s: %s", canonical, printable(control_name(control)), error_text(error));
    // Stopping a service that is not running has nothing left to do.
    bool stop = control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN;
    return stop && error == ERROR_SERVICE_NOT_ACTIVE ? EXIT_CODE_SUCCESS : EXIT_CODE_FAILURE;
  }
  control_poll result = poll_control_result(control, service.get(), &status, state_before, CONTROL_WAIT_LIMIT_MS);
  service.reset();
  if (result == CONTROL_REACHED) {
    print_formatted(stdout, L"%s: %s: %s", canonical, printable(control_name(control)), error_text(error));
    return EXIT_CODE_SUCCESS;
  }
  write_message(stderr, MSG_UNEXPECTED_STATUS, canonical, printable(service_state_name(status.dwCurrentState)),
                printable(control_name(control)));
  if (control == 0 && status.dwCurrentState == SERVICE_STOPPED) explain_failed_start(canonical, status);
  return EXIT_CODE_FAILURE;
}
