// A view of kovi's event-log entries for tests. Under Wine ReportEventW is a stub that only
// traces its arguments, so the entries are read back from the session's trace log (named by
// KOVI_EVENT_TRACE); on Windows they are read from the Application log.
#pragma once

#include <windows.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

struct logged_event {
  DWORD pid = 0;
  WORD type = 0;
  DWORD id = 0;
  std::vector<std::wstring> inserts;
};

// Where the log stands now; only entries after it are looked at.
struct event_mark {
  uint64_t position = 0;
};

event_mark mark_events();
std::vector<logged_event> events_since(const event_mark &mark);
// Entries after the mark from one process (pid 0: any process).
std::vector<logged_event> events_since(const event_mark &mark, DWORD pid);

// Waits until an entry with this identifier appears after the mark (from `pid` unless 0).
bool wait_for_event(const event_mark &mark, DWORD id, DWORD timeout_ms, logged_event *found = nullptr, DWORD pid = 0);

std::string describe(const std::vector<logged_event> &events);

// This process's own entries after the mark.
std::vector<logged_event> own_events(const event_mark &mark);
std::vector<DWORD> event_ids(const std::vector<logged_event> &events);
// The entries with this identifier after the mark (from `pid` unless 0), the first of them, and
// their count.
std::vector<logged_event> all_events(const event_mark &mark, DWORD id, DWORD pid = 0);
bool find_event(const event_mark &mark, DWORD id, logged_event *found, DWORD pid = 0);
size_t count_events(const event_mark &mark, DWORD id, DWORD pid = 0);
// Checks an entry's identifier, type (0: the type its identifier's severity gives) and inserts;
// a failure names the caller's file and line.
void expect_event(const logged_event &event, DWORD id, const std::vector<std::wstring> &inserts, WORD type = 0,
                  std::source_location where = std::source_location::current());
