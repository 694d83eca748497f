// The top layer: process entry, verb dispatch, elevation, the usage text and the console rule.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <cstdio>

#include "base.h"

// --- administrator.cpp
// Sets running_as_administrator.
void check_administrator();

// --- optional_imports.cpp
// Fills optional_imports: loaded (missing functions stay null), or failed when a library or a
// function failed for another reason than being missing (logged).
enum class imports_load { loaded, failed };
[[nodiscard]] imports_load load_optional_imports();
HMODULE load_library_logged(const wchar_t *file_name, DWORD *error);
FARPROC find_function_logged(HMODULE module, const char *function_name, DWORD *error);

// --- console.cpp
void detach_own_console();
void set_wide_output();
bool has_console_window();
// The verb's exit code, or a failure when its output could not be written (reported).
int checked_exit_code(int exit_code);
// Reports what a verb threw (the exception's text) as its failure.
void report_unexpected_failure(const char *what);

// --- usage.cpp
int show_usage(int code);
// `kovi version`: the version, the commit and the commit's date on standard output.
int version_command();

// --- msi_steps.cpp
// `kovi msi STEP`, the steps the MSI runs with the installed kovi.exe: check-removal (refused while
// a service runs from it), set-aside (renamed so that an upgrade can replace it while services run
// it) and restart (the services that run from it restarted on the new image). Results:
// EXIT_CODE_SUCCESS, EXIT_CODE_FAILURE (reported), the usage for another step.
int msi_step_command(const wchar_t *step);

// --- elevate.cpp
// How the elevated copy is started: ShellExecuteExW with the "runas" verb. Tests put in their own
// launcher for what a test system can't show (a declined prompt, a copy that really is elevated).
using launch_elevated_fn = BOOL(WINAPI *)(SHELLEXECUTEINFOW *);
extern launch_elevated_fn elevated_launcher;
BOOL WINAPI shell_execute(SHELLEXECUTEINFOW *execute);
// The word that starts an elevated copy's command line, followed by the files for its standard
// output and error and then the words the caller was given.
inline constexpr wchar_t ELEVATED_COPY_OPTION[] = L"--elevated-copy";
// In the elevated copy: takes the option and its two files off the arguments and makes the files
// its standard output and error.
void take_elevated_copy_option(int *argc, wchar_t ***argv);
// Starts an elevated copy of this program with the words this process was given, waits for it,
// passes on what it wrote and gives its exit code. Results besides the copy's: 100
// (EXIT_CODE_ELEVATION_FAILED) the copy could not be started (the prompt declined, reported), or
// this process is such a copy and is still no administrator; EXIT_CODE_FAILURE the copy's end
// could not be awaited; EXIT_CODE_IMPORTS_FAILED out of memory.
int elevate(int argc, wchar_t **argv, DWORD message_id);
// The same with the words to hand on (`typed`) given.
int elevate_with(const wchar_t *typed, DWORD message_id);
// Where the elevated copy's parameters begin in the command line: after the program's name, split
// off by the quoting rule that gave this process `program_name` (its argv[0]), and the blanks and
// tabs after it.
const wchar_t *elevated_parameters(const wchar_t *command_line, const wchar_t *program_name);

// --- leave_job.cpp
// For `stop` and `restart`: when this process runs in the job of the service it is to stop (as a
// process the service's application started does), the command is carried on by a copy of this
// program outside the job, whose output and exit code (*exit_code) are passed on while this
// process lives. False when the command is to run here: not in the service's job, the service
// not running, or the job does not let the copy leave (said on standard error).
bool stop_from_outside_job(const wchar_t *program_name, const wchar_t *service_name, int *exit_code);

// --- relay_output.cpp
// Passes on UTF-8 text read from `source` (a pipe or file) until its end to `stream`, never
// cutting a character in two between reads.
void relay_utf8(HANDLE source, FILE *stream);

// --- dispatch.cpp
// Runs the verb in argv[1] when there is one: true when a verb ran and *exit_code holds its
// result, false when argv[1] is not a verb (take the service path).
[[nodiscard]] bool dispatch_verb(int argc, wchar_t **argv, int *exit_code);
int run_service_path();
void wipe_arguments(int argc, wchar_t **argv);
// The edit group repeats itself elevated only for `edit <servicename>` that failed to open the
// service (EXIT_CODE_NO_SERVICE) without administrator rights.
bool edit_needs_elevation(int result, bool administrator, int argc);
