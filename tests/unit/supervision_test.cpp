// The forms of the health check and of the time of day, and the wait until a time of day.
#include <gtest/gtest.h>

#include "config.h"
#include "runtime_internal.h"
#include "catalogue.h"
#include "harness/events.h"
#include "harness/harness.h"
#include "harness/runtime_state.h"
#include "harness/seams.h"

#include <cstring>
#include <string>

TEST(parse_health_check, tells_the_forms_apart_and_refuses_broken_addresses) {
  struct row {
    const wchar_t *text;
    health_check_kind kind;
    const wchar_t *host;
    DWORD port;
    const wchar_t *path;
  };
  const row rows[] = {
      {L"", health_check_kind::none, L"", 0, nullptr},
      {L"http://127.0.0.1:8080/health", health_check_kind::http, L"127.0.0.1", 8080, L"/health"},
      {L"HTTP://localhost/", health_check_kind::http, L"localhost", 80, L"/"},
      {L"http://web", health_check_kind::http, L"web", 80, L"/"},
      {L"http://[::1]:81/a?b=c", health_check_kind::http, L"::1", 81, L"/a?b=c"},
      {L"tcp://127.0.0.1:5432", health_check_kind::tcp, L"127.0.0.1", 5432, L""},
      {L"Tcp://db:1/", health_check_kind::tcp, L"db", 1, L"/"},
      {L"C:\\tools\\probe.exe --quick", health_check_kind::command, L"", 0, nullptr},
      {L"http:/x", health_check_kind::command, L"", 0, nullptr},
      {L"tcp://127.0.0.1", health_check_kind::invalid, L"", 0, nullptr},
      {L"tcp://127.0.0.1:0", health_check_kind::invalid, L"", 0, nullptr},
      {L"tcp://127.0.0.1:65536", health_check_kind::invalid, L"", 0, nullptr},
      {L"tcp://h:80/x", health_check_kind::invalid, L"", 0, nullptr},
      {L"http://:80/", health_check_kind::invalid, L"", 0, nullptr},
      {L"http://h:8x/", health_check_kind::invalid, L"", 0, nullptr},
      {L"http://h/a b", health_check_kind::invalid, L"", 0, nullptr},
      {L"http://[::1/", health_check_kind::invalid, L"", 0, nullptr},
  };
  for (const row &r : rows) {
    health_target target = {};
    EXPECT_EQ(parse_health_check(r.text, &target), r.kind) << testing::PrintToString(std::wstring(r.text));
    if (r.kind != health_check_kind::http && r.kind != health_check_kind::tcp) continue;
    EXPECT_EQ(std::wstring(target.host), r.host);
    EXPECT_EQ(target.port, r.port);
    EXPECT_EQ(std::wstring(target.path), r.path);
  }
}

TEST(parse_time_of_day, takes_hh_mm_from_00_00_to_23_59) {
  struct row {
    const wchar_t *text;
    bool valid;
    DWORD minutes;
  };
  const row rows[] = {
      {L"00:00", true, 0},  {L"4:05", true, 245},  {L"23:59", true, 1439}, {L"24:00", false, 0},
      {L"12:60", false, 0}, {L"12:5", false, 0},   {L"123:00", false, 0},  {L":30", false, 0},
      {L"12-30", false, 0}, {L"12:30 ", false, 0}, {L"", false, 0},        {L"+1:00", false, 0},
  };
  for (const row &r : rows) {
    DWORD minutes = 9999;
    EXPECT_EQ(parse_time_of_day(r.text, &minutes), r.valid) << testing::PrintToString(std::wstring(r.text));
    if (r.valid) { EXPECT_EQ(minutes, r.minutes); }
  }
}

TEST(ms_until_time_of_day, waits_for_the_next_such_time_today_or_tomorrow) {
  struct row {
    WORD hour, minute, second, millisecond;
    DWORD target;
    DWORD expected;
  };
  constexpr DWORD day = 86400000;
  const row rows[] = {
      {3, 59, 0, 0, 4 * 60, 60000},  {3, 59, 59, 999, 4 * 60, 1},   {4, 0, 0, 0, 4 * 60, day},
      {4, 0, 0, 1, 4 * 60, day - 1}, {23, 30, 0, 0, 0, 30 * 60000}, {0, 0, 0, 0, 23 * 60 + 59, day - 60000},
  };
  for (const row &r : rows) {
    SYSTEMTIME now = {};
    now.wHour = r.hour;
    now.wMinute = r.minute;
    now.wSecond = r.second;
    now.wMilliseconds = r.millisecond;
    EXPECT_EQ(ms_until_time_of_day(now, r.target), r.expected) << r.hour << ":" << r.minute;
  }
}

TEST(read_status_line, takes_the_code_once_the_line_shows_it_and_refuses_what_is_not_http) {
  struct row {
    const char *answer;
    status_line expected;
    DWORD status;
  };
  const row rows[] = {
      {"HTTP/1.1 200 OK\r\n", status_line::complete, 200},
      {"HTTP/1.0 503\r\n", status_line::complete, 503},
      {"HTTP/2 301 Moved", status_line::complete, 301},
      {"HTTP/1.1 204\n", status_line::complete, 204},
      {"", status_line::incomplete, 0},
      {"HTT", status_line::incomplete, 0},
      {"HTTP/1.", status_line::incomplete, 0},
      {"HTTP/1.1 20", status_line::incomplete, 0},
      {"HTTP/1.1 200", status_line::incomplete, 0},
      {"SSH-2.0-server\r\n", status_line::not_http, 0},
      {"http/1.1 200 OK\r\n", status_line::not_http, 0},
      {"HTTP/ 200 OK\r\n", status_line::not_http, 0},
      {"HTTP/1.1 2x0 OK\r\n", status_line::not_http, 0},
      {"HTTP/1.1 2000 OK\r\n", status_line::not_http, 0},
      {"HTTP/1.1  200 OK\r\n", status_line::not_http, 0},
  };
  for (const row &r : rows) {
    DWORD status = 7;
    EXPECT_EQ(read_status_line(r.answer, strlen(r.answer), &status), r.expected) << r.answer;
    EXPECT_EQ(status, r.status) << r.answer;
  }
}

TEST(http_request_text, names_the_host_as_the_host_header_wants_it_and_closes_the_connection) {
  struct row {
    const wchar_t *host;
    DWORD port;
    const wchar_t *path;
    const char *host_header;
    const char *request_line;
  };
  const row rows[] = {
      {L"127.0.0.1", 8080, L"/health", "Host: 127.0.0.1:8080\r\n", "GET /health HTTP/1.1\r\n"},
      {L"web", 80, L"/", "Host: web\r\n", "GET / HTTP/1.1\r\n"},
      {L"::1", 81, L"/a?b=c", "Host: [::1]:81\r\n", "GET /a?b=c HTTP/1.1\r\n"},
      {L"h\u00e9te", 80, L"/\u00e9", "Host: h\xc3\xa9te\r\n", "GET /\xc3\xa9 HTTP/1.1\r\n"},
  };
  for (const row &r : rows) {
    char buffer[512];
    size_t length = http_request_text(r.host, r.port, r.path, buffer, sizeof buffer);
    ASSERT_GT(length, 0u);
    std::string request(buffer, length);
    EXPECT_EQ(request.rfind(r.request_line, 0), 0u) << request;
    EXPECT_NE(request.find(r.host_header), std::string::npos) << request;
    EXPECT_NE(request.find("\r\nConnection: close\r\n"), std::string::npos) << request;
    EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n");
  }
  char small[20];
  EXPECT_EQ(http_request_text(L"127.0.0.1", 80, L"/", small, sizeof small), 0u);
}

// A local time as milliseconds since 1601, on the day `day` of a few days in a row.
ULONGLONG local_ms(DWORD day, DWORD hour, DWORD minute, DWORD second) {
  constexpr ULONGLONG first_day = 154400;
  return (((first_day + day) * 24 + hour) * 60 + minute) * 60000ull + second * 1000ull;
}

TEST(restart_time_reached, restarts_once_a_day_when_the_clock_passes_the_time_however_it_moves) {
  constexpr DWORD at = 2 * 60 + 30;
  constexpr ULONGLONG none = 0, day0 = 154400 + 1, day1 = 154401 + 1;
  struct row {
    const char *what;
    ULONGLONG previous, now;
    ULONGLONG restarted_day, expected_day;
    bool reached;
  };
  const row rows[] = {
      {"the clock reaches the time", local_ms(0, 2, 29, 59), local_ms(0, 2, 30, 0), none, day0, true},
      {"the time passed before the last look", local_ms(0, 2, 30, 0), local_ms(0, 2, 30, 1), none, none, false},
      {"not yet", local_ms(0, 1, 0, 0), local_ms(0, 2, 29, 59), none, none, false},
      {"put forward an hour over the time", local_ms(0, 1, 59, 59), local_ms(0, 3, 0, 0), none, day0, true},
      {"put back an hour", local_ms(0, 2, 59, 59), local_ms(0, 2, 0, 0), day0, day0, false},
      {"passing it again the same day", local_ms(0, 2, 29, 59), local_ms(0, 2, 30, 0), day0, day0, false},
      {"the next day", local_ms(1, 2, 29, 59), local_ms(1, 2, 30, 0), day0, day1, true},
      {"set right over two days", local_ms(0, 1, 0, 0), local_ms(2, 5, 0, 0), none, 154402 + 1, true},
      {"across midnight", local_ms(0, 23, 59, 59), local_ms(1, 0, 0, 1), none, none, false},
  };
  for (const row &r : rows) {
    ULONGLONG day = r.restarted_day;
    EXPECT_EQ(restart_time_reached(r.previous, r.now, at, &day), r.reached) << r.what;
    EXPECT_EQ(day, r.expected_day) << r.what;
  }
  ULONGLONG day = none;
  EXPECT_TRUE(restart_time_reached(local_ms(0, 23, 59, 59), local_ms(1, 0, 0, 1), 0, &day));
  EXPECT_EQ(day, day1);
}

// The supervisor reads the wall clock at every look: a clock put forward over AppRestartAt
// restarts at once, and one put back over it after that restart does not restart again that day.
TEST(restart_at, follows_the_wall_clock_as_it_is_put_forward_and_back) {
  local_time_seam clock;
  clock.set(2027, 3, 28, 1, 59, 59);
  runtime_state_reset();
  test_runtime run;
  ASSERT_TRUE(run);
  service_runtime *service = run.get();
  wcscpy(service->settings->name, L"kovi-restart-at");
  service->settings->app_restart_at = 2 * 60 + 30;
  event_mark mark = mark_events();
  auto restarts = [&] {
    size_t n = 0;
    for (const logged_event &event : own_events(mark)) n += event.id == EVT_SCHEDULED_RESTART;
    return n;
  };
  supervision_launched(service, true);
  EXPECT_FALSE(wait_until(2 * RESTART_AT_LOOK_MS, [&] { return restarts() > 0; }));
  clock.set(2027, 3, 28, 3, 0, 0);
  EXPECT_TRUE(wait_until(10 * RESTART_AT_LOOK_MS, [&] { return restarts() == 1; }));
  clock.set(2027, 3, 28, 2, 0, 0);
  clock.set(2027, 3, 28, 2, 30, 1);
  EXPECT_FALSE(wait_until(3 * RESTART_AT_LOOK_MS, [&] { return restarts() > 1; }));
  clock.set(2027, 3, 29, 2, 30, 1);
  EXPECT_TRUE(wait_until(10 * RESTART_AT_LOOK_MS, [&] { return restarts() == 2; }));
  supervision_stop();
  supervision_end(service->settings->name, 2000);
}
