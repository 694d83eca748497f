// The checks themselves: a TCP connection, an HTTP GET and a command, each ended at a deadline that
// kovi keeps. Network calls go through non-blocking sockets whose every wait is kovi's own: a
// server that accepts a connection and never answers ends the check at its deadline, whatever the
// transport would do.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "config.h"
#include "base.h"
#include "catalogue.h"
#include "owned.h"
#include "runtime_internal.h"

#include <cwchar>
#include <iterator>

namespace {

// Winsock is bound on first use: a service without network checks never loads it, and the
// command role's start-up is unchanged.
struct winsock_functions {
  decltype(&WSAStartup) startup;
  decltype(&GetAddrInfoW) get_addr_info;
  decltype(&FreeAddrInfoW) free_addr_info;
  decltype(&socket) open_socket;
  decltype(&WSAEventSelect) event_select;
  decltype(&WSAEnumNetworkEvents) enum_network_events;
  decltype(&connect) connect_socket;
  decltype(&send) send_bytes;
  decltype(&recv) receive_bytes;
  decltype(&WSAGetLastError) last_error;
  decltype(&closesocket) close_socket;
};

// Filled once, on the checker's thread only.
winsock_functions winsock = {};
bool winsock_ready = false;

bool load_winsock() {
  if (winsock_ready) return true;
  winsock_functions &w = winsock;
  if (!bind_system_functions(
          L"ws2_32.dll", system_slot{"WSAStartup", &w.startup}, system_slot{"GetAddrInfoW", &w.get_addr_info},
          system_slot{"FreeAddrInfoW", &w.free_addr_info}, system_slot{"socket", &w.open_socket},
          system_slot{"WSAEventSelect", &w.event_select}, system_slot{"WSAEnumNetworkEvents", &w.enum_network_events},
          system_slot{"connect", &w.connect_socket}, system_slot{"send", &w.send_bytes},
          system_slot{"recv", &w.receive_bytes}, system_slot{"WSAGetLastError", &w.last_error},
          system_slot{"closesocket", &w.close_socket}))
    return false;
  WSADATA data;
  winsock_ready = winsock.startup(MAKEWORD(2, 2), &data) == 0;
  return winsock_ready;
}

struct socket_traits {
  using value_type = SOCKET;
  static SOCKET empty() noexcept { return INVALID_SOCKET; }
  static void close(SOCKET s) noexcept { winsock.close_socket(s); }
};
struct address_list_traits {
  using value_type = ADDRINFOW *;
  static ADDRINFOW *empty() noexcept { return nullptr; }
  static void close(ADDRINFOW *list) noexcept { winsock.free_addr_info(list); }
};
using owned_socket = owned<socket_traits>;
using owned_address_list = owned<address_list_traits>;

void timed_out(check_result *result, DWORD timeout) {
  number_text ms(timeout);
  check_reason(result->reason, std::size(result->reason), EVT_CHECK_TIMED_OUT, ms.text);
  result->verdict = check_verdict::failed;
}

void failed(check_result *result, DWORD id, const wchar_t *first, const wchar_t *second = L"") {
  check_reason(result->reason, std::size(result->reason), id, first, second);
  result->verdict = check_verdict::failed;
}

DWORD ms_left(ULONGLONG deadline) {
  ULONGLONG now = GetTickCount64();
  if (deadline <= now) return 0;
  return deadline - now > 0x7FFFFFFE ? 0x7FFFFFFE : static_cast<DWORD>(deadline - now);
}

// How a wait on a socket's event ended.
enum class socket_wait { signalled, timed_out, cancelled };
socket_wait wait_socket(HANDLE cancel, HANDLE event, ULONGLONG deadline) {
  HANDLE objects[] = {cancel, event};
  DWORD woke = WaitForMultipleObjects(2, objects, FALSE, ms_left(deadline));
  if (woke == WAIT_OBJECT_0) return socket_wait::cancelled;
  if (woke == WAIT_OBJECT_0 + 1) return socket_wait::signalled;
  return socket_wait::timed_out;
}

// The end of a connection attempt; `error` is the last failure's code.
enum class connect_end { connected, failed, timed_out, cancelled };

// A connection to the first of the target's addresses that takes one, in non-blocking mode with
// `event` signalled for connect, read, write and close.
connect_end connect_target(const health_target &target, HANDLE cancel, HANDLE event, ULONGLONG deadline,
                           owned_socket *connected, DWORD *error) {
  ADDRINFOW hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  owned_address_list addresses;
  number_text port(target.port);
  // The name's resolution cannot be given a deadline: the supervisor keeps that of the check and
  // counts it as timed out when this does not return in time.
  int resolved = winsock.get_addr_info(target.host, port.text, &hints, addresses.put());
  if (resolved != 0 || !addresses) {
    *error = resolved ? static_cast<DWORD>(resolved) : static_cast<DWORD>(WSAHOST_NOT_FOUND);
    return connect_end::failed;
  }
  for (ADDRINFOW *address = addresses.get(); address; address = address->ai_next) {
    owned_socket s(winsock.open_socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP));
    ResetEvent(event);
    if (!s || winsock.event_select(s.get(), event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
      *error = static_cast<DWORD>(winsock.last_error());
      continue;
    }
    if (winsock.connect_socket(s.get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0 &&
        winsock.last_error() != WSAEWOULDBLOCK) {
      *error = static_cast<DWORD>(winsock.last_error());
      continue;
    }
    socket_wait waited = wait_socket(cancel, event, deadline);
    if (waited == socket_wait::cancelled) return connect_end::cancelled;
    if (waited == socket_wait::timed_out) return connect_end::timed_out;
    WSANETWORKEVENTS events = {};
    if (winsock.enum_network_events(s.get(), event, &events) != 0) {
      *error = static_cast<DWORD>(winsock.last_error());
    } else if (events.iErrorCode[FD_CONNECT_BIT]) {
      *error = static_cast<DWORD>(events.iErrorCode[FD_CONNECT_BIT]);
    } else {
      *connected = std::move(s);
      return connect_end::connected;
    }
  }
  return connect_end::failed;
}

// "host:port" for the events; a host of at most 255 characters and its port always fit.
struct target_text {
  wchar_t text[300];
  explicit target_text(const health_target &target) {
    static_cast<void>(
        format_text(text, std::size(text), L"%s:%lu", target.host, static_cast<unsigned long>(target.port)));
  }
};

// Connects; true when connected, otherwise the result says why.
bool connect_for_check(const check_setup &setup, HANDLE cancel, HANDLE event, ULONGLONG deadline,
                       owned_socket *connected, check_result *result) {
  target_text where(setup.target);
  DWORD error = 0;
  if (!event) {
    failed(result, EVT_CHECK_NO_CONNECTION, where.text, error_text(GetLastError()));
    return false;
  }
  if (!load_winsock()) {
    failed(result, EVT_CHECK_NO_CONNECTION, where.text, error_text(GetLastError()));
    return false;
  }
  switch (connect_target(setup.target, cancel, event, deadline, connected, &error)) {
    case connect_end::connected: return true;
    case connect_end::failed: failed(result, EVT_CHECK_NO_CONNECTION, where.text, error_text(error)); break;
    case connect_end::timed_out: timed_out(result, setup.timeout); break;
    case connect_end::cancelled: result->verdict = check_verdict::cancelled; break;
  }
  return false;
}

void check_tcp(const check_setup &setup, HANDLE cancel, ULONGLONG deadline, check_result *result) {
  owned_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  owned_socket connected;
  if (connect_for_check(setup, cancel, event.get(), deadline, &connected, result))
    result->verdict = check_verdict::healthy;
}

// How far an exchange on a non-blocking socket got.
enum class exchange_end { done, failed, closed, timed_out, cancelled };

// After a send or receive that found nothing to do: waits for the socket's next event. done: try
// again.
exchange_end await_socket(SOCKET s, HANDLE cancel, HANDLE event, ULONGLONG deadline, DWORD *error) {
  if (winsock.last_error() != WSAEWOULDBLOCK) {
    *error = static_cast<DWORD>(winsock.last_error());
    return exchange_end::failed;
  }
  socket_wait waited = wait_socket(cancel, event, deadline);
  if (waited == socket_wait::cancelled) return exchange_end::cancelled;
  if (waited == socket_wait::timed_out) return exchange_end::timed_out;
  WSANETWORKEVENTS events = {};
  static_cast<void>(winsock.enum_network_events(s, event, &events));  // resets the event
  return exchange_end::done;
}

exchange_end send_all(SOCKET s, HANDLE cancel, HANDLE event, ULONGLONG deadline, const char *bytes, size_t length,
                      DWORD *error) {
  while (length) {
    int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
    int sent = winsock.send_bytes(s, bytes, chunk, 0);
    if (sent > 0) {
      bytes += sent;
      length -= static_cast<size_t>(sent);
      continue;
    }
    exchange_end waited = await_socket(s, cancel, event, deadline, error);
    if (waited != exchange_end::done) return waited;
  }
  return exchange_end::done;
}

// Reads until the status line is whole (or the answer shows it is no HTTP), the server closes the
// connection, or the deadline.
exchange_end read_status(SOCKET s, HANDLE cancel, HANDLE event, ULONGLONG deadline, DWORD *status, DWORD *error) {
  char answer[128];
  size_t length = 0;
  for (;;) {
    int got = winsock.receive_bytes(s, answer + length, static_cast<int>(sizeof answer - length), 0);
    if (got > 0) {
      length += static_cast<size_t>(got);
      status_line line = read_status_line(answer, length, status);
      if (line == status_line::complete) return exchange_end::done;
      if (line == status_line::not_http || length == sizeof answer) return exchange_end::closed;
      continue;
    }
    if (got == 0) return exchange_end::closed;
    exchange_end waited = await_socket(s, cancel, event, deadline, error);
    if (waited != exchange_end::done) return waited;
  }
}

// A plain HTTP/1.1 GET with "Connection: close"; the status line is all it reads. A redirection is
// an answer: 3xx counts as healthy, wherever it points.
void check_http(const check_setup &setup, HANDLE cancel, ULONGLONG deadline, check_result *result) {
  heap_ptr<char> request(static_cast<char *>(heap_alloc_zero(HTTP_REQUEST_CAPACITY)));
  size_t length = request
      ? http_request_text(setup.target.host, setup.target.port, setup.target.path, request.get(), HTTP_REQUEST_CAPACITY)
      : 0;
  if (!length) {
    failed(result, EVT_CHECK_HTTP_FAILED, setup.check, error_text(ERROR_NOT_ENOUGH_MEMORY));
    return;
  }
  owned_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  owned_socket connected;
  if (!connect_for_check(setup, cancel, event.get(), deadline, &connected, result)) return;
  DWORD error = 0, status = 0;
  exchange_end end = send_all(connected.get(), cancel, event.get(), deadline, request.get(), length, &error);
  if (end == exchange_end::done) end = read_status(connected.get(), cancel, event.get(), deadline, &status, &error);
  switch (end) {
    case exchange_end::done:
      if (status >= 200 && status < 400) {
        result->verdict = check_verdict::healthy;
      } else {
        number_text code(status);
        failed(result, EVT_CHECK_HTTP_STATUS, code.text);
      }
      break;
    case exchange_end::failed: failed(result, EVT_CHECK_HTTP_FAILED, setup.check, error_text(error)); break;
    case exchange_end::closed: failed(result, EVT_CHECK_NOT_HTTP, setup.check); break;
    case exchange_end::timed_out: timed_out(result, setup.timeout); break;
    case exchange_end::cancelled: result->verdict = check_verdict::cancelled; break;
  }
}

void check_command(const check_setup &setup, const job_command &command, HANDLE cancel, ULONGLONG deadline,
                   check_result *result) {
  DWORD code = 0;
  switch (run_job_command(command, cancel, deadline, &code)) {
    case command_end::exited:
      if (code == 0) {
        result->verdict = check_verdict::healthy;
      } else {
        number_text code_text(code);
        failed(result, EVT_CHECK_COMMAND_EXIT, code_text.text);
      }
      break;
    case command_end::timed_out: timed_out(result, setup.timeout); break;
    case command_end::cancelled: result->verdict = check_verdict::cancelled; break;
    case command_end::not_started: failed(result, EVT_CHECK_COMMAND_FAILED, error_text(code)); break;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void check_reason(wchar_t *buffer, size_t capacity, DWORD id, const wchar_t *first, const wchar_t *second) {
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

status_line read_status_line(const char *text, size_t length, DWORD *status) {
  *status = 0;
  static const char scheme[] = "HTTP/";
  size_t at = 0;
  for (; at < sizeof scheme - 1; ++at) {
    if (at == length) return status_line::incomplete;
    if (text[at] != scheme[at]) return status_line::not_http;
  }
  // The version: digits, optionally a dot and more digits.
  size_t digits = 0;
  for (; at < length && is_digit(text[at]); ++at) ++digits;
  if (at < length && text[at] == '.' && digits) {
    digits = 0;
    for (++at; at < length && is_digit(text[at]); ++at) ++digits;
  }
  if (at == length) return status_line::incomplete;
  if (!digits || text[at] != ' ') return status_line::not_http;
  ++at;
  DWORD code = 0;
  for (int i = 0; i < 3; ++i, ++at) {
    if (at == length) return status_line::incomplete;
    if (!is_digit(text[at])) return status_line::not_http;
    code = code * 10 + static_cast<DWORD>(text[at] - '0');
  }
  if (at == length) return status_line::incomplete;
  if (text[at] != ' ' && text[at] != '\r' && text[at] != '\n') return status_line::not_http;
  *status = code;
  return status_line::complete;
}

size_t http_request_text(const wchar_t *host, DWORD port, const wchar_t *path, char *buffer, size_t capacity) {
  // The host as the Host header names it: an IPv6 address in brackets, the port unless it is 80.
  wchar_t authority[300];
  bool ipv6 = wcschr(host, L':') != nullptr;
  wchar_t port_part[8] = L"";
  if (port != 80)
    static_cast<void>(format_text(port_part, std::size(port_part), L":%lu", static_cast<unsigned long>(port)));
  if (format_text(authority, std::size(authority), ipv6 ? L"[%s]%s" : L"%s%s", host, port_part) !=
      format_result::formatted)
    return 0;
  const wchar_t *parts[] = {L"GET ", path && path[0] ? path : L"/", L" HTTP/1.1\r\nHost: ", authority,
                            L"\r\nConnection: close\r\nUser-Agent: kovi\r\nAccept: */*\r\n\r\n"};
  size_t used = 0;
  for (const wchar_t *part : parts) {
    int length = static_cast<int>(wcslen(part));
    if (!length) continue;
    int room = capacity - used > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity - used);
    int written = WideCharToMultiByte(CP_UTF8, 0, part, length, buffer + used, room, nullptr, nullptr);
    if (written <= 0) return 0;
    used += static_cast<size_t>(written);
  }
  if (used == capacity) return 0;
  buffer[used] = '\0';
  return used;
}

void run_health_check(const check_setup &setup, const job_command &command, HANDLE cancel, ULONGLONG deadline,
                      check_result *result) {
  *result = {};
  result->verdict = check_verdict::failed;
  switch (setup.kind) {
    case health_check_kind::http: check_http(setup, cancel, deadline, result); break;
    case health_check_kind::tcp: check_tcp(setup, cancel, deadline, result); break;
    case health_check_kind::command: check_command(setup, command, cancel, deadline, result); break;
    case health_check_kind::none:
    case health_check_kind::invalid: result->verdict = check_verdict::healthy; break;
  }
}
