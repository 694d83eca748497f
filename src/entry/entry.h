// Process entry, verb dispatch, elevation, optional imports and the small string helpers that every
// subsystem uses.
#pragma once

#include <windows.h>
#include <cstdint>

// Process-wide state, written on the main thread during start-up before any other thread exists.
extern bool running_as_administrator;
extern DWORD error_text_slot;

using attach_console_fn = BOOL(WINAPI *)(DWORD);
using sleep_condition_variable_cs_fn = BOOL(WINAPI *)(PCONDITION_VARIABLE, PCRITICAL_SECTION, DWORD);
using wake_condition_variable_fn = void(WINAPI *)(PCONDITION_VARIABLE);
using is_well_known_sid_fn = BOOL(WINAPI *)(PSID, WELL_KNOWN_SID_TYPE);

// Functions that may be missing on older systems; each user tests its entry and has a fallback.
struct optional_imports_t {
  HMODULE kernel32;
  HMODULE advapi32;
  attach_console_fn AttachConsole;
  sleep_condition_variable_cs_fn SleepConditionVariableCS;
  wake_condition_variable_fn WakeConditionVariable;
  is_well_known_sid_fn IsWellKnownSid;
};
extern optional_imports_t optional_imports;

// The user-defined control that asks a running service to rotate its output files.
constexpr DWORD CONTROL_ROTATE = 128;

// Capacity of the buffers that hold a full path or a command line, in characters.
constexpr size_t PATH_CAPACITY = 32767;

// --- administrator.cpp
void check_administrator();

// --- optional_imports.cpp
// Results: 0 loaded (missing functions stay null), 1 a library or function failed for another reason.
int load_optional_imports();
void unload_optional_imports();
HMODULE load_library_logged(const wchar_t *file_name, DWORD *error);
FARPROC find_function_logged(HMODULE module, const char *function_name, DWORD *error);

// --- console.cpp
void detach_own_console();
void set_wide_output();
bool has_console_window();

// --- usage.cpp
int show_usage(int code);

// --- elevate.cpp
// Results: 0 the elevated copy was started, 100 it could not be, 111 out of memory.
int elevate(int argc, wchar_t **argv, DWORD message_id);
// Where the elevated copy's parameters begin in the command line: after the program name as the
// argument vector gives it (plus its quotes when the line begins with one) and the white space
// after it.
const wchar_t *elevated_parameters(const wchar_t *command_line, const wchar_t *program_name);

// --- strings.cpp
bool names_equal(const wchar_t *a, const wchar_t *b);
// Results: 0 the whole text was a number, 1 no text, 2 characters left over after the number.
int parse_unsigned(const wchar_t *text, unsigned long *value);
void cut_to_directory(wchar_t *path);
// Copies a text (null: the empty text) into a buffer of `capacity` characters, cut to fit; the
// source may overlap the buffer. Returns false when the text had to be cut.
bool copy_text(wchar_t *buffer, size_t capacity, const wchar_t *text);

// --- dispatch.cpp
// Runs the verb in argv[1] when there is one. Results: 0 when argv[1] is not a verb (take the
// service path), 1 when a verb ran and *exit_code holds its result.
int dispatch_verb(int argc, wchar_t **argv, int *exit_code);
int run_service_path();
void wipe_arguments(int argc, wchar_t **argv);
// The edit group repeats itself elevated only for `edit <servicename>` that failed to open the
// service (result 3) without administrator rights.
bool edit_needs_elevation(int result, bool administrator, int argc);

// --- control_command.cpp
// The control verbs: argv[0] is the service (key or display name), the rest are start arguments
// for control 0 (start). Results: 0 success, 1 usage or failure, 2 the service manager can't be
// opened, 3 the service can't be opened.
int control_command(DWORD control, int argc, wchar_t **argv);
// Polls the service's state for at most 2750 ms after a request. Results: 0 the state the
// control aims at was reached, 1 still in the matching pending state, -1 any other state, an
// unchanged state at the end, or a failed status query. `status` holds the last state seen.
int poll_control_result(DWORD control, SC_HANDLE service, SERVICE_STATUS *status, DWORD state_before);
// Names of the controls (0 stands for the start request) and of the service states; null for
// codes without a name.
const wchar_t *control_name(DWORD control);
const wchar_t *service_state_name(DWORD state);

// --- dispatch.cpp
// Placeholder result for a verb whose command is not part of this build: says so and fails.
int verb_not_available(const wchar_t *what);
