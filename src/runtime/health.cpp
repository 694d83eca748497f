// The supervision of a running application beyond its exit: health checks (HTTP, TCP, a command),
// hang detection by the output, readiness and scheduled restarts, all on one thread per service.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <winhttp.h>

#include "config.h"
#include "base.h"
#include "catalogue.h"
#include "owned.h"
#include "runtime_internal.h"

#include <cwchar>
#include <iterator>

namespace {

// WinHTTP and Winsock are bound on first use: a service without network checks never loads them,
// and the command role's start-up is unchanged.
struct winhttp_functions {
  bool loaded;
  decltype(&WinHttpOpen) open;
  decltype(&WinHttpSetTimeouts) set_timeouts;
  decltype(&WinHttpConnect) connect;
  decltype(&WinHttpOpenRequest) open_request;
  decltype(&WinHttpSetOption) set_option;
  decltype(&WinHttpSendRequest) send_request;
  decltype(&WinHttpReceiveResponse) receive_response;
  decltype(&WinHttpQueryHeaders) query_headers;
  decltype(&WinHttpCloseHandle) close_handle;
};

struct winsock_functions {
  bool loaded;
  decltype(&WSAStartup) startup;
  decltype(&GetAddrInfoW) get_addr_info;
  decltype(&FreeAddrInfoW) free_addr_info;
  decltype(&socket) open_socket;
  decltype(&WSAEventSelect) event_select;
  decltype(&WSAEnumNetworkEvents) enum_network_events;
  decltype(&connect) connect_socket;
  decltype(&WSAGetLastError) last_error;
  decltype(&closesocket) close_socket;
};

// Both are filled once, on the supervisor's thread only.
winhttp_functions winhttp = {};
winsock_functions winsock = {};

bool load_winhttp() {
  if (winhttp.loaded) return true;
  const wchar_t *dll = L"winhttp.dll";
  winhttp.open = system_function_as<decltype(&WinHttpOpen)>(dll, "WinHttpOpen");
  winhttp.set_timeouts = system_function_as<decltype(&WinHttpSetTimeouts)>(dll, "WinHttpSetTimeouts");
  winhttp.connect = system_function_as<decltype(&WinHttpConnect)>(dll, "WinHttpConnect");
  winhttp.open_request = system_function_as<decltype(&WinHttpOpenRequest)>(dll, "WinHttpOpenRequest");
  winhttp.set_option = system_function_as<decltype(&WinHttpSetOption)>(dll, "WinHttpSetOption");
  winhttp.send_request = system_function_as<decltype(&WinHttpSendRequest)>(dll, "WinHttpSendRequest");
  winhttp.receive_response = system_function_as<decltype(&WinHttpReceiveResponse)>(dll, "WinHttpReceiveResponse");
  winhttp.query_headers = system_function_as<decltype(&WinHttpQueryHeaders)>(dll, "WinHttpQueryHeaders");
  winhttp.close_handle = system_function_as<decltype(&WinHttpCloseHandle)>(dll, "WinHttpCloseHandle");
  winhttp.loaded = winhttp.open && winhttp.set_timeouts && winhttp.connect && winhttp.open_request &&
      winhttp.set_option && winhttp.send_request && winhttp.receive_response && winhttp.query_headers &&
      winhttp.close_handle;
  return winhttp.loaded;
}

bool load_winsock() {
  if (winsock.loaded) return true;
  const wchar_t *dll = L"ws2_32.dll";
  winsock.startup = system_function_as<decltype(&WSAStartup)>(dll, "WSAStartup");
  winsock.get_addr_info = system_function_as<decltype(&GetAddrInfoW)>(dll, "GetAddrInfoW");
  winsock.free_addr_info = system_function_as<decltype(&FreeAddrInfoW)>(dll, "FreeAddrInfoW");
  winsock.open_socket = system_function_as<decltype(&socket)>(dll, "socket");
  winsock.event_select = system_function_as<decltype(&WSAEventSelect)>(dll, "WSAEventSelect");
  winsock.enum_network_events = system_function_as<decltype(&WSAEnumNetworkEvents)>(dll, "WSAEnumNetworkEvents");
  winsock.connect_socket = system_function_as<decltype(&connect)>(dll, "connect");
  winsock.last_error = system_function_as<decltype(&WSAGetLastError)>(dll, "WSAGetLastError");
  winsock.close_socket = system_function_as<decltype(&closesocket)>(dll, "closesocket");
  if (!winsock.startup || !winsock.get_addr_info || !winsock.free_addr_info || !winsock.open_socket ||
      !winsock.event_select || !winsock.enum_network_events || !winsock.connect_socket || !winsock.last_error ||
      !winsock.close_socket)
    return false;
  WSADATA data;
  winsock.loaded = winsock.startup(MAKEWORD(2, 2), &data) == 0;
  return winsock.loaded;
}

// What one launch's checks use, copied from the record at the launch: the record is reloaded by
// the next launch while a check of this one may still be under way.
struct check_setup {
  health_check_kind kind;
  health_target target;
  wchar_t check[APPLICATION_CAPACITY];  // AppHealthCheck as expanded, for the events
  wchar_t path[APPLICATION_CAPACITY];  // the HTTP path
  DWORD interval, timeout, retries, start_period, output_timeout;
  bool readiness;
  DWORD restart_at, restart_every;
};

struct supervisor_state {
  CRITICAL_SECTION lock;
  kovi_service_t *service;
  HANDLE thread;
  HANDLE wake;  // auto-reset: a launch, an exit or a stop changed what is due
  HANDLE cancel;  // manual-reset, set once for good when the service stops
  HANDLE ready;  // manual-reset: the launch being waited for had a healthy check
  // The rest changes under the lock.
  check_setup setup;
  bool running;  // the application of launch `serial` runs
  DWORD serial;
  ULONGLONG launched;
  ULONGLONG next_check;  // 0: no checks
  ULONGLONG next_restart;  // 0: no scheduled restart
  const wchar_t *restart_by;  // the setting that scheduled it
  DWORD failures;
  wchar_t last_failure[1024];
  // What a check command gets: the application's job (duplicated), its environment and folder.
  HANDLE job;
  wchar_t *environment;
  wchar_t directory[APP_DIRECTORY_CAPACITY];
  HINTERNET request;  // the HTTP request under way, closed by a stop to cut it short
};

// Zero from the image's start, and never cleared by a constructor: clearing it would make its
// 200 KiB of buffers private memory of every service, while only a service with checks or a
// schedule writes to them.
supervisor_state supervisor_storage;

supervisor_state &supervisor() {
  static const bool initialised = (InitializeCriticalSection(&supervisor_storage.lock), true);
  (void)initialised;
  return supervisor_storage;
}

struct supervisor_guard {
  supervisor_guard() { EnterCriticalSection(&supervisor().lock); }
  ~supervisor_guard() { LeaveCriticalSection(&supervisor().lock); }
  supervisor_guard(const supervisor_guard &) = delete;
  supervisor_guard &operator=(const supervisor_guard &) = delete;
};

// A reason text from the table, its inserts filled in, without the line end of its own entry.
void reason_text(wchar_t *buffer, size_t capacity, DWORD id, const wchar_t *first, const wchar_t *second = L"") {
  buffer[0] = L'\0';
  wchar_t first_line[512], second_line[512];
  copy_text(first_line, std::size(first_line), first);
  copy_text(second_line, std::size(second_line), second);
  for (wchar_t *text : {first_line, second_line})
    for (size_t length = wcslen(text); length && (text[length - 1] == L'\r' || text[length - 1] == L'\n');)
      text[--length] = L'\0';
  DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(first_line), reinterpret_cast<DWORD_PTR>(second_line)};
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, id, 0, buffer,
                                static_cast<DWORD>(capacity), reinterpret_cast<va_list *>(inserts));
  while (length && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n')) buffer[--length] = L'\0';
}

struct check_result {
  bool healthy;
  bool cancelled;
  wchar_t reason[1024];
};

void timed_out(check_result *result, DWORD timeout) {
  number_text ms(timeout);
  reason_text(result->reason, std::size(result->reason), EVT_CHECK_TIMED_OUT, ms.text);
}

// Waits for `object` or the stop, at most `timeout` ms.
enum class wait_end { signalled, timed_out, stopping };
wait_end wait_or_cancel(HANDLE object, DWORD timeout) {
  HANDLE objects[] = {supervisor().cancel, object};
  DWORD woke = WaitForMultipleObjects(2, objects, FALSE, timeout);
  if (woke == WAIT_OBJECT_0) return wait_end::stopping;
  if (woke == WAIT_OBJECT_0 + 1) return wait_end::signalled;
  return wait_end::timed_out;
}

void check_tcp(const check_setup &setup, check_result *result) {
  wchar_t where[300];
  // A host of at most 255 characters and its port always fit.
  static_cast<void>(format_text(where, std::size(where), L"%s:%lu", setup.target.host,
                                static_cast<unsigned long>(setup.target.port)));
  if (!load_winsock()) {
    reason_text(result->reason, std::size(result->reason), EVT_CHECK_NO_CONNECTION, where, error_text(GetLastError()));
    return;
  }
  ADDRINFOW hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW *addresses = nullptr;
  number_text port(setup.target.port);
  int resolved = winsock.get_addr_info(setup.target.host, port.text, &hints, &addresses);
  if (resolved != 0 || !addresses) {
    reason_text(result->reason, std::size(result->reason), EVT_CHECK_NO_CONNECTION, where,
                error_text(static_cast<DWORD>(resolved)));
    return;
  }
  owned_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  SOCKET s = event ? winsock.open_socket(addresses->ai_family, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
  DWORD error = 0;
  if (s == INVALID_SOCKET) {
    error = event ? static_cast<DWORD>(winsock.last_error()) : GetLastError();
  } else if (winsock.event_select(s, event.get(), FD_CONNECT) != 0) {
    error = static_cast<DWORD>(winsock.last_error());
  } else if (winsock.connect_socket(s, addresses->ai_addr, static_cast<int>(addresses->ai_addrlen)) != 0 &&
             winsock.last_error() != WSAEWOULDBLOCK) {
    error = static_cast<DWORD>(winsock.last_error());
  } else {
    wait_end waited = wait_or_cancel(event.get(), setup.timeout);
    if (waited == wait_end::stopping) {
      result->cancelled = true;
    } else if (waited == wait_end::timed_out) {
      timed_out(result, setup.timeout);
    } else {
      WSANETWORKEVENTS events = {};
      if (winsock.enum_network_events(s, event.get(), &events) != 0)
        error = static_cast<DWORD>(winsock.last_error());
      else if (events.iErrorCode[FD_CONNECT_BIT])
        error = static_cast<DWORD>(events.iErrorCode[FD_CONNECT_BIT]);
      else
        result->healthy = true;
    }
  }
  if (error) reason_text(result->reason, std::size(result->reason), EVT_CHECK_NO_CONNECTION, where, error_text(error));
  if (s != INVALID_SOCKET) winsock.close_socket(s);
  winsock.free_addr_info(addresses);
}

// Takes the request out of the supervisor's hands; null when a stop has closed it already.
HINTERNET take_request() {
  supervisor_guard guard;
  HINTERNET request = supervisor().request;
  supervisor().request = nullptr;
  return request;
}

// The timeouts are WinHTTP's own; a stop closes the request, which ends its calls.
void check_http(const check_setup &setup, check_result *result) {
  if (!load_winhttp()) {
    reason_text(result->reason, std::size(result->reason), EVT_CHECK_HTTP_FAILED, setup.check,
                error_text(GetLastError()));
    return;
  }
  HINTERNET session =
      winhttp.open(L"kovi", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  DWORD error = 0;
  int timeout = static_cast<int>(setup.timeout > 0x7FFFFFFF ? 0x7FFFFFFF : setup.timeout);
  if (!session || !winhttp.set_timeouts(session, timeout, timeout, timeout, timeout)) {
    error = GetLastError();
  } else if (!(connection =
                   winhttp.connect(session, setup.target.host, static_cast<INTERNET_PORT>(setup.target.port), 0))) {
    error = GetLastError();
  } else if (!(request = winhttp.open_request(connection, L"GET", setup.path, nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, 0))) {
    error = GetLastError();
  } else {
    // A redirection is an answer: 3xx counts as healthy, wherever it points.
    DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
    winhttp.set_option(request, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
    {
      supervisor_guard guard;
      supervisor().request = request;
    }
    ULONGLONG begun = GetTickCount64();
    DWORD status = 0, size = sizeof status;
    if (!winhttp.send_request(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !winhttp.receive_response(request, nullptr) ||
        !winhttp.query_headers(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      error = GetLastError();
    } else if (status >= 200 && status < 400 && GetTickCount64() - begun <= setup.timeout) {
      result->healthy = true;
    } else if (status >= 200 && status < 400) {
      timed_out(result, setup.timeout);
    } else {
      number_text code(status);
      reason_text(result->reason, std::size(result->reason), EVT_CHECK_HTTP_STATUS, code.text);
    }
    request = take_request();
    if (!request) result->cancelled = true;
  }
  if (error == ERROR_WINHTTP_TIMEOUT) {
    timed_out(result, setup.timeout);
  } else if (error && !result->cancelled) {
    reason_text(result->reason, std::size(result->reason), EVT_CHECK_HTTP_FAILED, setup.check, error_text(error));
  }
  if (request) winhttp.close_handle(request);
  if (connection) winhttp.close_handle(connection);
  if (session) winhttp.close_handle(session);
}

// The command runs in the application's job, folder and environment, without a window; it is ended
// at the timeout or when the service stops, and in any case with the job.
void check_command(const check_setup &setup, check_result *result) {
  heap_ptr<wchar_t> line(heap_copy_text(setup.check));
  HANDLE job = nullptr;
  wchar_t *environment = nullptr;
  heap_ptr<wchar_t> directory(static_cast<wchar_t *>(heap_alloc_zero(APP_DIRECTORY_CAPACITY * sizeof(wchar_t))));
  {
    supervisor_guard guard;
    supervisor_state &state = supervisor();
    if (state.job)
      DuplicateHandle(GetCurrentProcess(), state.job, GetCurrentProcess(), &job, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (state.environment) {
      size_t length = list_length(state.environment);
      environment = static_cast<wchar_t *>(heap_alloc_zero(length * sizeof(wchar_t)));
      if (environment) wmemcpy(environment, state.environment, length);
    }
    if (directory) copy_text(directory.get(), APP_DIRECTORY_CAPACITY, state.directory);
  }
  owned_handle own_job(job);
  heap_ptr<wchar_t> own_environment(environment);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created = {};
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | (environment ? CREATE_UNICODE_ENVIRONMENT : 0);
  if (!line ||
      !CreateProcessW(nullptr, line.get(), nullptr, nullptr, FALSE, flags, environment,
                      directory && directory.get()[0] ? directory.get() : nullptr, &startup, &created)) {
    reason_text(result->reason, std::size(result->reason), EVT_CHECK_COMMAND_FAILED, error_text(GetLastError()));
    return;
  }
  owned_handle process(created.hProcess), thread(created.hThread);
  if (job) AssignProcessToJobObject(job, created.hProcess);
  ResumeThread(created.hThread);
  wait_end waited = wait_or_cancel(created.hProcess, setup.timeout);
  if (waited != wait_end::signalled) {
    TerminateProcess(created.hProcess, 1);
    WaitForSingleObject(created.hProcess, 1000);
    if (waited == wait_end::stopping)
      result->cancelled = true;
    else
      timed_out(result, setup.timeout);
    return;
  }
  DWORD code = 1;
  GetExitCodeProcess(created.hProcess, &code);
  if (code == 0) {
    result->healthy = true;
    return;
  }
  number_text code_text(code);
  reason_text(result->reason, std::size(result->reason), EVT_CHECK_COMMAND_EXIT, code_text.text);
}

// One check: the output's age first (no I/O at all), then the configured check.
void run_check(kovi_service_t *service, const check_setup &setup, check_result *result) {
  *result = {};
  if (setup.output_timeout) {
    ULONGLONG last = static_cast<ULONGLONG>(InterlockedCompareExchange64(&service->last_output_tick, 0, 0));
    if (GetTickCount64() - last > setup.output_timeout) {
      number_text ms(setup.output_timeout);
      reason_text(result->reason, std::size(result->reason), EVT_CHECK_NO_OUTPUT, ms.text);
      return;
    }
  }
  switch (setup.kind) {
    case health_check_kind::http: check_http(setup, result); break;
    case health_check_kind::tcp: check_tcp(setup, result); break;
    case health_check_kind::command: check_command(setup, result); break;
    default: result->healthy = true; break;
  }
}

bool checks_configured(const check_setup &setup) {
  return setup.kind != health_check_kind::none || setup.output_timeout;
}

// Stops the application of launch `serial` with the stop methods for a restart (the exit that
// follows restarts it whatever the exit actions say). Nothing happens when that launch is over or
// the service is stopping.
void restart_application(kovi_service_t *service, DWORD serial, DWORD cause) {
  exit_handling_guard guard;
  {
    supervisor_guard own;
    if (!supervisor().running || supervisor().serial != serial) return;
  }
  if (service_stopping() || !service->pid || !service->process_handle) return;
  service->restart_cause = cause;
  service->restarting_application = true;
  kill_result stopped = kill_process(service, service->process_handle, service->pid, 0);
  service->restarting_application = false;
  // An application that survived every enabled method goes on; its own exit later is its own.
  if (stopped == kill_result::survived) service->restart_cause = RESTART_CAUSE_NONE;
}

// What is due now, under the lock; with nothing due, how long to wait (*wait_ms).
enum class due { nothing, check, restart };
due next_due(ULONGLONG now, DWORD *wait_ms) {
  supervisor_state &state = supervisor();
  *wait_ms = INFINITE;
  if (!state.running) return due::nothing;
  ULONGLONG when = 0;
  due what = due::nothing;
  if (state.next_restart) when = state.next_restart, what = due::restart;
  if (state.next_check && (!when || state.next_check < when)) when = state.next_check, what = due::check;
  if (what == due::nothing) return due::nothing;
  if (when <= now) return what;
  ULONGLONG left = when - now;
  *wait_ms = left > 0x7FFFFFFE ? 0x7FFFFFFE : static_cast<DWORD>(left);
  return due::nothing;
}

DWORD WINAPI supervisor_thread(void *context) {
  auto *service = static_cast<kovi_service_t *>(context);
  supervisor_state &state = supervisor();
  // A copy of the launch's settings for the check under way; too large for the thread's stack.
  heap_ptr<check_setup> setup_block(static_cast<check_setup *>(heap_alloc_zero(sizeof(check_setup))));
  if (!setup_block) return 1;
  check_setup *setup = setup_block.get();
  for (;;) {
    if (service_stopping()) return 0;
    DWORD wait_ms = INFINITE, serial = 0;
    due what = due::nothing;
    ULONGLONG started = GetTickCount64();
    {
      supervisor_guard guard;
      what = next_due(started, &wait_ms);
      serial = state.serial;
      if (what == due::check) *setup = state.setup;
      if (what == due::restart) state.next_restart = 0;
    }
    if (what == due::nothing) {
      HANDLE objects[] = {state.cancel, state.wake};
      WaitForMultipleObjects(2, objects, FALSE, wait_ms);
      continue;
    }
    if (what == due::restart) {
      const wchar_t *by = nullptr;
      wchar_t value[32] = {};
      {
        supervisor_guard guard;
        by = state.restart_by;
        if (by == VALUE_APP_RESTART_AT)
          static_cast<void>(format_text(value, std::size(value), L"%02lu:%02lu",
                                        static_cast<unsigned long>(state.setup.restart_at / 60),
                                        static_cast<unsigned long>(state.setup.restart_at % 60)));
        else
          static_cast<void>(
              format_text(value, std::size(value), L"%lu", static_cast<unsigned long>(state.setup.restart_every)));
      }
      if (!service_stopping())
        event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_SCHEDULED_RESTART, service->name, service->application, by,
                        value, nullptr);
      restart_application(service, serial, RESTART_CAUSE_SCHEDULE);
      continue;
    }
    check_result result;
    run_check(service, *setup, &result);
    if (result.cancelled || service_stopping()) continue;
    bool act = false;
    DWORD failures = 0;
    {
      supervisor_guard guard;
      if (!state.running || state.serial != serial) continue;
      ULONGLONG now = GetTickCount64();
      state.next_check = started + setup->interval > now ? started + setup->interval : now + 1;
      if (result.healthy) {
        state.failures = 0;
        SetEvent(state.ready);
      } else if (started >= state.launched + setup->start_period) {
        copy_text(state.last_failure, std::size(state.last_failure), result.reason);
        // While the first start waits for its first healthy check, the start's own deadline
        // decides; the failures count from then on.
        bool waiting_for_readiness = setup->readiness && WaitForSingleObject(state.ready, 0) == WAIT_TIMEOUT;
        if (!waiting_for_readiness && ++state.failures >= setup->retries) {
          act = true;
          failures = state.failures;
          state.failures = 0;
        }
      } else {
        copy_text(state.last_failure, std::size(state.last_failure), result.reason);
      }
    }
    if (!act) continue;
    number_text count(failures);
    const wchar_t *check = setup->kind == health_check_kind::none ? VALUE_APP_OUTPUT_TIMEOUT : setup->check;
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_HEALTH_RESTART, service->name, count.text, check, result.reason,
                    service->application, nullptr);
    restart_application(service, serial, RESTART_CAUSE_HEALTH);
  }
}

// The thread and its events, made once for the life of the process. False when they can't be.
bool start_supervisor(kovi_service_t *service) {
  supervisor_state &state = supervisor();
  if (state.thread) return true;
  state.service = service;
  state.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state.cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  state.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state.wake && state.cancel && state.ready)
    state.thread = CreateThread(nullptr, 0, supervisor_thread, service, 0, nullptr);
  if (state.thread) return true;
  DWORD error = GetLastError();
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_SUPERVISOR_THREAD_FAILED, service->name, error_text(error), nullptr);
  return false;
}

}  // namespace

DWORD ms_until_time_of_day(const SYSTEMTIME &now, DWORD minutes) {
  constexpr DWORD day = 24 * 60 * 60 * 1000;
  DWORD since_midnight = ((now.wHour * 60u + now.wMinute) * 60u + now.wSecond) * 1000u + now.wMilliseconds;
  DWORD target = minutes * 60000u;
  return target > since_midnight ? target - since_midnight : day - (since_midnight - target);
}

bool supervision_wanted(const kovi_service_t *service) {
  health_target target = {};
  return parse_health_check(service->app_health_check, &target) != health_check_kind::none ||
      service->app_output_timeout || service->app_restart_at != NO_RESTART_AT || service->app_restart_every;
}

void supervision_launched(kovi_service_t *service, bool first_launch) {
  supervisor_state &state = supervisor();
  ULONGLONG now = GetTickCount64();
  InterlockedExchange64(&service->last_output_tick, static_cast<LONG64>(now));
  if (!supervision_wanted(service)) {
    supervisor_guard guard;
    state.running = false;
    return;
  }
  if (!start_supervisor(service)) return;
  supervisor_guard guard;
  check_setup &setup = state.setup;
  setup.kind = parse_health_check(service->app_health_check, &setup.target);
  copy_text(setup.check, std::size(setup.check), service->app_health_check);
  copy_text(setup.path, std::size(setup.path), setup.target.path ? setup.target.path : L"/");
  setup.target.path = setup.path;
  setup.interval = service->app_health_interval;
  setup.timeout = service->app_health_timeout;
  setup.retries = service->app_health_retries;
  setup.start_period = service->app_health_start_period;
  setup.output_timeout = service->app_output_timeout;
  if (setup.output_timeout && !service->app_stdout[0] && !service->app_stderr[0]) {
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_OUTPUT_NOT_WATCHED, service->name, service->application, nullptr);
    setup.output_timeout = 0;
  }
  setup.readiness = first_launch && service->app_readiness && checks_configured(setup);
  if (first_launch && service->app_readiness && !checks_configured(setup))
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_READINESS_WITHOUT_CHECK, service->name, nullptr);
  setup.restart_at = service->app_restart_at;
  setup.restart_every = service->app_restart_every;

  ++state.serial;
  state.running = true;
  state.launched = now;
  state.failures = 0;
  state.last_failure[0] = L'\0';
  ResetEvent(state.ready);
  state.next_check = checks_configured(setup) ? now + setup.interval : 0;
  state.next_restart = 0;
  state.restart_by = nullptr;
  if (setup.restart_every) {
    state.next_restart = now + setup.restart_every * 1000ull;
    state.restart_by = VALUE_APP_RESTART_EVERY;
  }
  if (setup.restart_at != NO_RESTART_AT) {
    SYSTEMTIME local;
    GetLocalTime(&local);
    ULONGLONG at = now + ms_until_time_of_day(local, setup.restart_at);
    if (!state.next_restart || at < state.next_restart) {
      state.next_restart = at;
      state.restart_by = VALUE_APP_RESTART_AT;
    }
  }
  // The check command's job, environment and folder: the environment is the service's own now, as
  // the launch has just given it to the application.
  if (state.job) CloseHandle(state.job);
  state.job = nullptr;
  if (service->job_handle)
    DuplicateHandle(GetCurrentProcess(), service->job_handle, GetCurrentProcess(), &state.job, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  heap_free(state.environment);
  state.environment = nullptr;
  if (setup.kind == health_check_kind::command) {
    if (wchar_t *block = GetEnvironmentStringsW()) {
      size_t length = list_length(block);
      state.environment = static_cast<wchar_t *>(heap_alloc_zero(length * sizeof(wchar_t)));
      if (state.environment) wmemcpy(state.environment, block, length);
      FreeEnvironmentStringsW(block);
    }
  }
  copy_text(state.directory, std::size(state.directory), service->app_directory);
  SetEvent(state.wake);
}

void supervision_exited() {
  supervisor_state &state = supervisor();
  supervisor_guard guard;
  // The job goes with its launch: only the tree kill's handle may keep it.
  if (state.job) CloseHandle(state.job);
  state.job = nullptr;
  if (!state.running) return;
  state.running = false;
  if (state.wake) SetEvent(state.wake);
}

void supervision_stop() {
  supervisor_state &state = supervisor();
  HINTERNET request = nullptr;
  {
    supervisor_guard guard;
    state.running = false;
    if (state.cancel) SetEvent(state.cancel);
    request = state.request;
    state.request = nullptr;
  }
  // Closing the request ends the calls that wait on it on the supervisor's thread.
  if (request && winhttp.close_handle) winhttp.close_handle(request);
}

readiness wait_for_readiness(kovi_service_t *service, HANDLE watch, wchar_t *last_failure, size_t capacity,
                             DWORD *waited_ms) {
  supervisor_state &state = supervisor();
  DWORD limit = 0;
  {
    supervisor_guard guard;
    if (!state.running || !state.setup.readiness) return readiness::not_wanted;
    ULONGLONG span = state.setup.start_period + static_cast<ULONGLONG>(state.setup.retries) * state.setup.interval;
    limit = span < 30000 ? 30000 : span > 0x7FFFFFFE ? 0x7FFFFFFE : static_cast<DWORD>(span);
  }
  *waited_ms = limit;
  ULONGLONG begun = GetTickCount64();
  for (;;) {
    HANDLE objects[] = {state.ready, watch};
    DWORD woke = WaitForMultipleObjects(watch ? 2 : 1, objects, FALSE, 1000);
    // The application's own exit ends the wait too: its exit handling takes over.
    if (woke == WAIT_OBJECT_0 || woke == WAIT_OBJECT_0 + 1) return readiness::healthy;
    if (service_stopping()) return readiness::stopping;
    if (GetTickCount64() - begun >= limit) {
      supervisor_guard guard;
      copy_text(last_failure, capacity, state.last_failure);
      return readiness::never_healthy;
    }
    // The check point moves on every second, well within the wait hint.
    service_state_guard guard;
    if (service->status.dwCurrentState == SERVICE_START_PENDING) {
      ++service->status.dwCheckPoint;
      report_service_state(service, SERVICE_START_PENDING, 5000);
    }
  }
}
