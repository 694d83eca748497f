// Every text the program shows or logs comes from the message table compiled into the executable,
// addressed by the identifiers of the generated messages.h.
#pragma once

#include <windows.h>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base.h"
#include "messages.h"

struct local_free_deleter {
  void operator()(wchar_t *text) const noexcept { LocalFree(text); }
};
// A text loaded from the message table, inserts not expanded.
using message_text = std::unique_ptr<wchar_t, local_free_deleter>;

// Capacity of a formatted message box text, in characters.
constexpr size_t MESSAGE_BOX_CAPACITY = 65535;
// Most inserts a single event-log entry carries.
constexpr size_t EVENT_INSERTS_MAX = 15;

// --- load_message_text.cpp
message_text load_message_text(DWORD message_id);
// Loads the text for a language: 0 lets the system choose its own order (ending with US English).
message_text load_message_text_in(DWORD message_id, LANGID language);

// --- error_text.cpp
const wchar_t *error_text(DWORD error);

// --- write_message.cpp
void write_message(FILE *stream, DWORD message_id, ...);
// Writes a printf-style text (Windows meaning: %s is a wide string) the same way, for the few
// lines that are not in the message table.
void print_formatted(FILE *stream, const wchar_t *format, ...);
// Writes a text with every line end (a stored CR LF or a bare line feed) as CR LF: wide to a
// console, UTF-8 without a byte-order mark to anything else. `stream` is stdout or stderr.
void write_text(FILE *stream, const wchar_t *text);
// Where the texts for people go. `standard`: as each writer says. `results_only`: standard output
// holds only what write_stream puts there (a verb's JSON results), and every text for people goes
// to standard error. `engine`: as `results_only`, each text a JSON line on standard error whose one
// key is its level ("error", or "info" for what would have confirmed a step on standard output),
// the only form a configuration engine shows. Set once, before the verb writes anything.
enum class message_routing { standard, results_only, engine };
void route_messages(message_routing routing);
// Writes `length` characters as they stand, the same way.
void write_stream(FILE *stream, const wchar_t *text, size_t length);
// Passes on text that is UTF-8 already (another kovi's output): as it is to a file or pipe, as
// wide text to a console. `count` should end on a whole character.
void write_stream_utf8(FILE *stream, const char *bytes, size_t count);
// Whether the stream is a console (and gets wide text).
bool stream_is_console(FILE *stream);
// The error of the stream's first failed write, 0 while none failed; a stream without a handle
// fails with ERROR_INVALID_HANDLE. After a failure nothing more is written to that stream.
DWORD stream_write_error(FILE *stream);

// What write_message and print_formatted wrote while a collector was set on the thread: a window
// shows in its boxes what the functions it calls say on the console, which its user never sees.
// The texts still go to their streams as well.
struct collected_message {
  bool error;  // written to standard error
  DWORD message_id;  // 0 for print_formatted
  std::wstring text;
};
struct message_collector {
  std::vector<collected_message> messages;
};
// Sets the thread's collector; null stops collecting.
void collect_messages(message_collector *collector);

// --- show_message_box.cpp
// Whether a window station is one that a user sees (WSF_VISIBLE): over a remote shell, in a
// scheduled task that runs whether the user is logged on or not, in a service, windows and boxes
// are created on a station nobody sees and wait for ever for an answer. A station whose flags
// cannot be read counts as visible.
[[nodiscard]] bool window_station_visible(HWINSTA station);
// The same for the process's own window station.
[[nodiscard]] bool windows_visible();
// Shows a box; on a window station nobody sees, its text goes to standard error and the box is
// answered No (Yes/No boxes), OK (OK boxes) or Cancel.
int show_message_box(HWND owner, UINT style, DWORD message_id, ...);
// Formats a message into a buffer of `capacity` characters; a text that does not fit with its
// terminator leaves the buffer empty.
enum class message_format { formatted, no_such_message, too_long };
[[nodiscard]] message_format format_message(wchar_t *buffer, size_t capacity, DWORD message_id, va_list inserts);

// --- event_log.cpp
// The inserts end at the first null; the last argument must be nullptr.
void event_log_write(WORD type, DWORD message_id, ...) __attribute__((sentinel));
// Collects at most EVENT_INSERTS_MAX strings up to the first null. Returns the count.
WORD collect_event_inserts(va_list inserts, const wchar_t **strings);
// Registers the event source for this executable (EventMessageFile is its full path). No caller needs the result: a failure is logged, and the entries
// are written all the same (the event viewer then shows them without their texts).
enum class event_source_registration { registered, path_too_long, key_not_opened };
event_source_registration create_messages();

// The event source name, and its registry key below HKLM.
inline constexpr wchar_t EVENT_SOURCE[] = L"kovi";
inline constexpr wchar_t EVENT_SOURCE_KEY[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KOVI";
