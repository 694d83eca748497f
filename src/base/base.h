// The bottom layer: process-wide flags set at start-up, the optional system functions, shared
// capacities and codes, and the small pure helpers for names, numbers, paths and null-separated
// lists that every other folder uses. Nothing here logs or prints.
#pragma once

#include <windows.h>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <iterator>

// --- process_state.cpp
// Written on the main thread during start-up, before any other thread exists.
extern bool running_as_administrator;
// The thread-local slot of error_text's per-thread buffer.
extern DWORD error_text_slot;

using attach_console_fn = BOOL(WINAPI *)(DWORD);
using sleep_condition_variable_cs_fn = BOOL(WINAPI *)(PCONDITION_VARIABLE, PCRITICAL_SECTION, DWORD);
using wake_condition_variable_fn = void(WINAPI *)(PCONDITION_VARIABLE);
using is_well_known_sid_fn = BOOL(WINAPI *)(PSID, WELL_KNOWN_SID_TYPE);

// Functions that may be missing on older systems; each user tests its entry and has a fallback.
// Filled by load_optional_imports at start-up.
struct optional_imports_t {
  HMODULE kernel32;
  HMODULE advapi32;
  attach_console_fn AttachConsole;
  sleep_condition_variable_cs_fn SleepConditionVariableCS;
  wake_condition_variable_fn WakeConditionVariable;
  is_well_known_sid_fn IsWellKnownSid;
};
extern optional_imports_t optional_imports;
// Frees the libraries load_optional_imports loaded and empties the table.
void unload_optional_imports();
// A function of a system library that only a few commands need (the dialogs, the file browser,
// elevation, the path helpers), loaded when it is first asked for rather than linked: every
// library linked at start-up is loaded by every process, the service's own included, and costs it
// time and memory. Null when the library or the function can't be had, with the last error set.
// The library stays loaded.
FARPROC system_function(const wchar_t *library, const char *name);
template <typename F>
F system_function_as(const wchar_t *library, const char *name) {
  return reinterpret_cast<F>(reinterpret_cast<void *>(system_function(library, name)));
}
// A set of such functions bound together: each slot gets its function of `library` (null when it
// can't be had). True when every slot was filled.
template <typename F>
struct system_slot {
  const char *name;
  F *slot;
};
template <typename... F>
bool bind_system_functions(const wchar_t *library, system_slot<F>... slots) {
  bool all = true;
  ((all = (*slots.slot = system_function_as<F>(library, slots.name)) != nullptr && all), ...);
  return all;
}

// The user-defined control that asks a running service to rotate its output files; the control
// client sends it and the service's control handler answers it.
constexpr DWORD CONTROL_ROTATE = 128;

// Capacity of the buffers that hold a full path or a command line, in characters.
constexpr size_t PATH_CAPACITY = 32767;

// Exit codes of the process. Verbs return them; main passes them on. Some numbers serve more than
// one meaning, each with its own name here: the codes are fixed, and the meaning is the verb's.
enum : int {
  EXIT_CODE_SUCCESS = 0,
  // Usage shown, or the command failed.
  EXIT_CODE_FAILURE = 1,
  EXIT_CODE_NO_MANAGER = 2,
  // `install` refused its words: no application, or a path or the arguments too long.
  EXIT_CODE_INSTALL_REFUSED = 2,
  // No memory for the settings command's value text, or for loading a service.
  EXIT_CODE_NO_MEMORY = 2,
  EXIT_CODE_NO_SERVICE = 3,
  // The settings command's steps (loading the service is one of them). The configuration, (strict)
  // the startup type, or the Parameters key could not be read.
  EXIT_CODE_NOT_READ = 4,
  // (strict) The account could not be read; the get handler failed.
  EXIT_CODE_ACCOUNT_NOT_READ = 5,
  EXIT_CODE_GET_FAILED = 5,
  // (strict) The description could not be read; the set or reset handler failed.
  EXIT_CODE_DESCRIPTION_NOT_READ = 6,
  EXIT_CODE_SET_FAILED = 6,
  // (strict) The dependencies could not be read.
  EXIT_CODE_DEPENDENCIES_NOT_READ = 7,
  // The elevated copy could not be started; `remove` without "confirm" exits the same way; in the
  // service role, the service control dispatcher failed.
  EXIT_CODE_ELEVATION_FAILED = 100,
  EXIT_CODE_NOT_CONFIRMED = 100,
  EXIT_CODE_DISPATCHER_FAILED = 100,
  // A required optional function failed, or memory ran out while elevating.
  EXIT_CODE_IMPORTS_FAILED = 111,
};

// The service-specific exit codes a service of kovi stops with when it can't launch its
// application; `kovi start` explains them. (With the "Exit" action the service stops with the
// application's own exit code instead, which may be any number.)
enum : DWORD {
  // The parameters could not be read or used (no Application, a command line too long).
  SERVICE_EXIT_PARAMETERS = 2,
  // The application's process could not be created.
  SERVICE_EXIT_CREATE_PROCESS = 3,
  // The application's standard input, output or error could not be set up.
  SERVICE_EXIT_STANDARD_HANDLES = 4,
  // With AppReadiness, no health check found the application healthy in time.
  SERVICE_EXIT_NEVER_HEALTHY = 5,
};

// --- command_words.cpp
// Writes one word as a program's C runtime must read it back from its command line, and returns
// its length; with a null `out` it only measures. A word without blanks, tabs or double quotes
// stays as it is; any other word, and an empty one, goes in double quotes.
size_t argument_word(const wchar_t *word, wchar_t *out);
// The words, each as argument_word writes it, joined by one blank into a new heap text (heap_free
// releases it); null when out of memory.
wchar_t *join_argument_words(int count, const wchar_t *const *words);
// A command line being built for a command prompt (cmd.exe): its text, a heap block released with
// prompt_line_free, and whether the prompt reads the end of it as inside double quotes.
struct prompt_line {
  wchar_t *text;
  size_t length, capacity;
  bool quoted;
};
// Appends `length` characters as they stand. False when out of memory (not reported here).
bool prompt_line_append(prompt_line *line, const wchar_t *text, size_t length);
// Appends a blank (unless the line is empty) and the word, written so that the prompt and then the
// program's own reading of its command line give back exactly the word. False when out of memory.
bool prompt_line_word(prompt_line *line, const wchar_t *word);
void prompt_line_free(prompt_line *line);
// --- strings.cpp
// Only the ASCII letters A-Z fold to lower case.
inline wchar_t fold_ascii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }
// Whole-string equality with only the ASCII letters A-Z folded.
bool names_equal(const wchar_t *a, const wchar_t *b);
// Whether the fields name a time the calendar has (a 30 February, a 13th month or a 25th hour do
// not), by the calendar's own rules: Wine's SystemTimeToFileTime takes 29 February of any year.
bool is_calendar_time(const SYSTEMTIME &time);
// The same for the first `length` characters of `text` against the whole of `word`.
bool names_equal_span(const wchar_t *text, size_t length, const wchar_t *word);
enum class number_parse {
  // The whole text was a number.
  parsed,
  // No text, or an empty one.
  no_text,
  // The text does not begin with a digit (a sign or a blank), or has characters left over after
  // the number.
  not_a_number,
  // The number does not fit 32 bits.
  too_big,
};
// Decimal, or hexadecimal after "0x" (a leading 0 is no octal mark). *value is set only when
// parsed, and for not_a_number after a number.
[[nodiscard]] number_parse parse_unsigned(const wchar_t *text, unsigned long *value);
// A copy of the text in a new zero-filled heap block (heap_free releases it), or null when out
// of memory.
wchar_t *heap_copy_text(const wchar_t *text);
// Removes one pair of double quotes that encloses the whole text.
void unquote_text(wchar_t *text);
// The path cut to its folder; a drive root keeps its backslash.
void cut_to_directory(wchar_t *path);
// The file name part of a path: after its last backslash or slash.
const wchar_t *file_name_of(const wchar_t *path);
// The extension of the path's last part: its last "." after the last backslash or space, or the
// path's end when there is none (the shell's rule for a file's extension).
const wchar_t *file_extension(const wchar_t *path);
// Copies a text (null: the empty text) into a buffer of `capacity` characters, cut to fit; the
// source may overlap the buffer. Returns false when the text had to be cut.
bool copy_text(wchar_t *buffer, size_t capacity, const wchar_t *text);
// Whether a text made into a buffer fitted it whole with its terminator.
enum class format_result { formatted, too_long };
// printf-style formatting (Windows meaning: %s is a wide string) into a buffer of `capacity`
// characters, always terminated; a text too long leaves in the buffer what fitted.
[[nodiscard]] format_result format_text(wchar_t *buffer, size_t capacity, const wchar_t *format, ...);
// Characters of a null-separated list (each entry ended by a null, the list by one more) up to
// and including its final null; 0 for a null list.
size_t list_length(const wchar_t *list);
// The entry after `entry` in a null-separated list; the final empty entry ends a walk.
inline const wchar_t *next_list_entry(const wchar_t *entry) { return entry + wcslen(entry) + 1; }
inline wchar_t *next_list_entry(wchar_t *entry) { return entry + wcslen(entry) + 1; }

// The decimal text of a number, for a message insert or a registry value name.
struct number_text {
  wchar_t text[16];
  // Ten digits always fit.
  explicit number_text(DWORD value) {
    static_cast<void>(format_text(text, std::size(text), L"%lu", static_cast<unsigned long>(value)));
  }
};
