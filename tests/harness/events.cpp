#include "harness/events.h"

#include <gtest/gtest.h>
#include "harness/harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

// --- Wine backend: the session trace.
//
// ReportEventW traces one fixme line with its arguments, then one line per insert, split after
// each line feed, from the same pid:tid:
//   0030:0034:fixme:advapi:ReportEventW (handle,0x0004,0x0000,0x4000021e,sid,0x0002,...): stub
//   0030:0034:trace:eventlog:ReportEventW L"first insert"
// Empty inserts leave no line, and Wine cuts a line's text after about 290 characters.

static std::wstring trace_path() {
  wchar_t path[MAX_PATH * 4] = {};
  DWORD length = GetEnvironmentVariableW(L"KOVI_EVENT_TRACE", path, static_cast<DWORD>(std::size(path)));
  // A path too long for the buffer makes the call return the size it needs, which is at least the
  // buffer's size, so it counts as unset and the Application log is used.
  return length && length < std::size(path) ? std::wstring(path) : std::wstring();
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the L"..." form of a traced wide string.
static std::wstring decode_debugstr(const std::string &text) {
  std::wstring out;
  size_t start = text.find("L\"");
  if (start == std::string::npos) return out;
  for (size_t i = start + 2; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= text.size()) {
      out += static_cast<wchar_t>(static_cast<unsigned char>(c));
      continue;
    }
    char e = text[++i];
    if (e == 'n')
      out += L'\n';
    else if (e == 'r')
      out += L'\r';
    else if (e == 't')
      out += L'\t';
    else if (e == '"' || e == '\\')
      out += static_cast<wchar_t>(e);
    else if (i + 3 < text.size() && hex_digit(e) >= 0) {
      int value = 0;
      for (int k = 0; k < 4; ++k) value = value * 16 + hex_digit(text[i + static_cast<size_t>(k)]);
      out += static_cast<wchar_t>(value);
      i += 3;
    }
  }
  return out;
}

struct pending_event {
  logged_event event;
  size_t expected = 0;
  std::vector<std::wstring> lines;
};

// Puts the traced lines back together into the inserts: a line that does not end with a line
// feed ends its insert; one that does may go on in the next line, unless there are only as
// many lines left as inserts.
static void assemble(pending_event &pending) {
  std::vector<std::wstring> &inserts = pending.event.inserts;
  std::wstring current;
  bool open = false;
  for (size_t i = 0; i < pending.lines.size(); ++i) {
    // With two inserts expected, the lines "a\n", "b", "c" give "a\nb" and "c": at "b" two lines
    // are left for one insert not yet begun, so "b" may join. With just "a\n" and "b", one line is
    // left for one insert, so "a\n" is closed first and "b" stands alone.
    const std::wstring &line = pending.lines[i];
    size_t lines_left = pending.lines.size() - i;
    size_t begun = inserts.size() + (open ? 1 : 0);
    size_t not_begun = pending.expected > begun ? pending.expected - begun : 0;
    if (open && lines_left <= not_begun) {
      inserts.push_back(current);
      current.clear();
      open = false;
    }
    current += line;
    open = true;
    if (line.empty() || line.back() != L'\n') {
      inserts.push_back(current);
      current.clear();
      open = false;
    }
  }
  // The last insert may itself end with a line feed and so still be open here. Inserts that left
  // no line are then filled up as empty strings at the end, to reach the expected count.
  if (open) inserts.push_back(current);
  while (inserts.size() < pending.expected) inserts.emplace_back();
}

static std::vector<logged_event> parse_trace(const std::string &log) {
  std::vector<logged_event> events;
  // Threads may interleave their lines in the log, so each has its own unfinished entry. Events
  // are returned in the order they are finished, which can differ from the order they were begun.
  std::map<std::string, pending_event> open;  // by pid:tid
  auto finish = [&](const std::string &key) {
    auto it = open.find(key);
    if (it == open.end()) return;
    assemble(it->second);
    events.push_back(it->second.event);
    open.erase(it);
  };
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    // The prefix is fixed in width: "0030:0034:" has colons at 4 and 9, the key is the first nine
    // characters and the message starts at 10. Other lines are skipped without ending an entry.
    if (line.size() < 10 || line[4] != ':' || line[9] != ':') continue;
    std::string key = line.substr(0, 9);
    std::string rest = line.substr(10);
    if (rest.rfind("fixme:advapi:ReportEventW (", 0) == 0) {
      // A new report ends the thread's previous one, even when the arguments below can't be read;
      // insert lines that follow an unreadable report then find no open entry and end up ignored.
      finish(key);
      unsigned long long handle = 0;
      unsigned type = 0, category = 0, count = 0;
      unsigned long id = 0;
      const char *args = rest.c_str() + std::strlen("fixme:advapi:ReportEventW (");
      char sid[64] = {};
      if (std::sscanf(args, "%llx,0x%x,0x%x,0x%lx,%63[^,],0x%x", &handle, &type, &category, &id, sid, &count) < 6)
        continue;
      pending_event pending;
      pending.event.pid = std::strtoul(key.substr(0, 4).c_str(), nullptr, 16);
      pending.event.type = static_cast<WORD>(type);
      pending.event.id = id;
      pending.expected = count;
      open[key] = pending;
      continue;
    }
    size_t colon = rest.find(":eventlog:ReportEventW ");
    if (colon != std::string::npos && open.count(key)) {
      open[key].lines.push_back(decode_debugstr(rest.substr(colon)));
      continue;
    }
    // Any other line of the thread ends the entry being read.
    finish(key);
  }
  // Entries with no later line from their thread are still open at the end of the log. The keys
  // are copied first because finish erases from the map, which would invalidate the loop's
  // iterator.
  std::vector<std::string> keys;
  for (auto &entry : open) keys.push_back(entry.first);
  for (auto &key : keys) finish(key);
  return events;
}

static uint64_t trace_size(const std::wstring &path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  // A trace file that doesn't exist yet counts as size 0, so a mark taken then covers the file
  // from its start.
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

static std::string trace_from(const std::wstring &path, uint64_t position) {
  std::string bytes = read_file_bytes(path);
  // A file now shorter than the mark has nothing to offer. Otherwise, with position 100 and the
  // last line feed at 149, the 50 bytes from 100 to 149 are returned; a line feed before the mark
  // means no whole new line yet.
  if (position > bytes.size()) return {};
  // Only whole lines: a writer may be in the middle of one.
  size_t end = bytes.rfind('\n');
  if (end == std::string::npos || end < position) return {};
  return bytes.substr(position, end + 1 - position);
}

// --- Windows backend: the Application log, entries of the source "kovi".

static DWORD next_record(HANDLE log) {
  // One past the newest record: with the oldest at 101 and 50 records, the newest is 150 and the
  // result 151.
  DWORD oldest = 0, count = 0;
  GetOldestEventLogRecord(log, &oldest);
  GetNumberOfEventLogRecords(log, &count);
  return oldest + count;
}

static std::vector<logged_event> read_application_log(DWORD first_record) {
  std::vector<logged_event> events;
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  if (!log) return events;
  std::vector<BYTE> buffer(0x10000);
  DWORD record = first_record;
  for (;;) {
    DWORD read = 0, needed = 0;
    // Each call returns as many whole records as fit. Any error other than a short buffer ends the
    // reading, including the normal end of the log and a first record that hasn't been written
    // yet.
    if (!ReadEventLogW(log, EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ, record, buffer.data(),
                       static_cast<DWORD>(buffer.size()), &read, &needed)) {
      if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        buffer.resize(needed);
        continue;
      }
      break;
    }
    for (DWORD offset = 0; offset < read;) {
      auto *entry = reinterpret_cast<EVENTLOGRECORD *>(buffer.data() + offset);
      // The source name follows the fixed header directly, as a null-terminated string. The
      // inserts start at StringOffset, counted from the start of the record, one null-terminated
      // string after another.
      auto *source = reinterpret_cast<const wchar_t *>(entry + 1);
      if (_wcsicmp(source, L"kovi") == 0) {
        logged_event event;
        event.type = entry->EventType;
        event.id = entry->EventID;
        auto *text = reinterpret_cast<const wchar_t *>(reinterpret_cast<BYTE *>(entry) + entry->StringOffset);
        for (WORD i = 0; i < entry->NumStrings; ++i, text += wcslen(text) + 1) event.inserts.emplace_back(text);
        events.push_back(event);
      }
      // The next seek starts after the last record seen, whether or not it came from kovi; records
      // vary in size, so Length leads to the next one in the buffer.
      record = entry->RecordNumber + 1;
      offset += entry->Length;
    }
  }
  CloseEventLog(log);
  return events;
}

// Call it before the action under test, since entries already logged at this point are left out.
event_mark mark_events() {
  std::wstring path = trace_path();
  if (!path.empty()) return {trace_size(path)};
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  event_mark mark = {log ? next_record(log) : 0};
  if (log) CloseEventLog(log);
  return mark;
}

std::vector<logged_event> events_since(const event_mark &mark) { return events_since(mark, 0); }

// The classic event-log records carry no process id, so on Windows `pid` cannot narrow the view.
std::vector<logged_event> events_since(const event_mark &mark, DWORD pid) {
  std::wstring path = trace_path();
  std::vector<logged_event> all = path.empty() ? read_application_log(static_cast<DWORD>(mark.position))
                                               : parse_trace(trace_from(path, mark.position));
  if (!pid || path.empty()) return all;
  std::vector<logged_event> mine;
  for (const logged_event &event : all)
    if (event.pid == pid) mine.push_back(event);
  return mine;
}

// Looks at least once, even with a timeout of 0. The first match in the log's order is copied out;
// on a timeout `found` is left untouched.
bool wait_for_event(const event_mark &mark, DWORD id, DWORD timeout_ms, logged_event *found, DWORD pid) {
  return wait_until(timeout_ms, [&] {
    for (const logged_event &event : events_since(mark, pid)) {
      if (event.id != id) continue;
      if (found) *found = event;
      return true;
    }
    return false;
  });
}

std::string describe(const std::vector<logged_event> &events) {
  std::string text;
  char line[64];
  for (const logged_event &event : events) {
    // Gives, for example, "pid 0030 type 4 id 0x4000021e:", followed by each insert in brackets.
    // The longest form is well under 64 characters; the inserts are appended separately because
    // their length has no bound.
    std::snprintf(line, sizeof line, "pid %04lx type %u id 0x%08lx:", event.pid, event.type, event.id);
    text += line;
    for (const std::wstring &insert : event.inserts) text += " [" + utf8(insert) + "]";
    text += "\n";
  }
  return text;
}

// On the Application log this returns other processes' kovi entries too, as the pid can't narrow
// the view there.
std::vector<logged_event> own_events(const event_mark &mark) { return events_since(mark, GetCurrentProcessId()); }

std::vector<DWORD> event_ids(const std::vector<logged_event> &events) {
  std::vector<DWORD> ids;
  for (const logged_event &e : events) ids.push_back(e.id);
  return ids;
}

std::vector<logged_event> all_events(const event_mark &mark, DWORD id, DWORD pid) {
  std::vector<logged_event> found;
  for (const logged_event &event : events_since(mark, pid))
    if (event.id == id) found.push_back(event);
  return found;
}

// Leaves `found` untouched when nothing matches; unlike wait_for_event it looks just once.
bool find_event(const event_mark &mark, DWORD id, logged_event *found, DWORD pid) {
  std::vector<logged_event> events = all_events(mark, id, pid);
  if (events.empty()) return false;
  if (found) *found = events.front();
  return true;
}

size_t count_events(const event_mark &mark, DWORD id, DWORD pid) { return all_events(mark, id, pid).size(); }

void expect_event(const logged_event &event, DWORD id, const std::vector<std::wstring> &inserts, WORD type,
                  std::source_location where) {
  // Lives until the function returns, so each check below reports the caller's place.
  testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "expect_event");
  EXPECT_EQ(event.id, id);
  if (!type) {
    // The top two bits of an identifier are its severity: 0x4000021e >> 30 is 1, which stays
    // information, as does 0; 2 is a warning and 3 an error.
    type = EVENTLOG_INFORMATION_TYPE;
    if ((id >> 30) == 3) type = EVENTLOG_ERROR_TYPE;
    if ((id >> 30) == 2) type = EVENTLOG_WARNING_TYPE;
  }
  EXPECT_EQ(event.type, type) << std::hex << id;
  // Must end the function on a mismatch, because the loop below indexes both lists by the same
  // count.
  ASSERT_EQ(event.inserts.size(), inserts.size()) << std::hex << id << "\n" << describe({event});
  for (size_t i = 0; i < inserts.size(); ++i)
    EXPECT_EQ(utf8(event.inserts[i]), utf8(inserts[i])) << std::hex << id << " insert " << i + 1;
}
