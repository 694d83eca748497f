// What the files of the service role share among themselves, and what the tests drive directly.
// Other folders include runtime.h only.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

#include "config.h"
#include "redirection.h"
#include "runtime.h"
#include "scm.h"

// Why the application is being stopped while the service goes on.
enum : DWORD { RESTART_CAUSE_NONE = 0, RESTART_CAUSE_HEALTH = 1, RESTART_CAUSE_SCHEDULE = 2 };

// The exit wait's handle is an event that cancels the wait when it is set.
struct exit_wait_traits {
  using value_type = HANDLE;
  static HANDLE empty() noexcept { return nullptr; }
  static void close(HANDLE wait) noexcept {
    SetEvent(wait);
    CloseHandle(wait);
  }
};
struct environment_strings_traits {
  using value_type = wchar_t *;
  static wchar_t *empty() noexcept { return nullptr; }
  static void close(wchar_t *block) noexcept { FreeEnvironmentStringsW(block); }
};

// The run-time state of the service role: what its threads hand each other, and the handles that
// outlive one function, each held by its owner. Made by service_main for the life of the service
// process; nothing of it is stored. The settings are what load_parameters reads at each launch.
struct service_runtime {
  kovi_service_t *settings;
  // The application's output: pipes, logging threads, online rotation, the last output's tick.
  output_streams output;
  // Opened by service_main for the failure actions.
  owned_service service_handle;
  SERVICE_STATUS status;
  // Not a handle to close: the service manager owns it.
  SERVICE_STATUS_HANDLE status_handle;
  // The application and its primary thread, published by the launch under the service-state lock;
  // released by the exit handling once the tree below the application has been stopped.
  owned_handle process_handle;
  DWORD pid;
  owned_handle thread_handle;
  // The job object of the launch that every process of the application belongs to, so that a
  // descendant whose parent has exited can still be found and ended. Made by the launch and
  // published with the process; closed by the tree kill of that launch's exit (kill_tree), once
  // what was left in it has been ended.
  owned_handle job_handle;
  // The one-shot exit wait: taken out (release) under the service-state lock by whoever ends it,
  // the exit handling or begin_stopping.
  owned<exit_wait_traits> wait_handle;
  // Claimed with an interlocked exchange by the one thread that handles an exit.
  volatile LONG exit_handled;
  bool allow_restart;
  DWORD throttle_count;
  // The restart delay's lock and condition variable, used where the system has condition
  // variables (use_condition_variables).
  critical_lock throttle_lock;
  CONDITION_VARIABLE throttle_condition;
  // Made by service_main where the system has no condition variables.
  owned_handle throttle_timer;
  LARGE_INTEGER throttle_due_time;
  FILETIME creation_time;
  FILETIME exit_time;
  // Why the application is being stopped while the service goes on (a failed health check, a
  // scheduled restart): its exit then restarts it whatever the exit actions say. Changed under the
  // exit-handling lock.
  DWORD restart_cause;
  // The stop methods stop the application for a restart of it, not the service: their waits report
  // nothing to the service manager.
  bool restarting_application;
  // From GetEnvironmentStringsW: the service's own environment, put back after each launch.
  owned<environment_strings_traits> initial_environment;
  // Set once by the one caller that runs the stop (claim_halt); a later stop starts nothing.
  volatile LONG halt_claimed;
  // The thread a stop control starts for the halt. Its stopped report is the last word of the
  // service: the dispatcher returns and the process ends, so nothing waits for it.
  owned_handle halt_thread;
};

// --- status.cpp
// Puts the state that the service's threads share beyond the record back to "nothing stopping,
// nothing reported yet"; service_main does this before it registers the control handler.
void runtime_state_reset();
// The lock that orders everything a stop must not overtake: status reports, the running report
// and the exit-wait registration of a launch, and the publication of a new process. Recursive.
void lock_service_state();
void unlock_service_state();
struct service_state_guard {
  service_state_guard() { lock_service_state(); }
  ~service_state_guard() { unlock_service_state(); }
  service_state_guard(const service_state_guard &) = delete;
  service_state_guard &operator=(const service_state_guard &) = delete;
};
// Held by whoever handles the application's exit, from the claim to the end of the tree kill,
// and by halt_service while it stops the application: the process handle is used and closed
// under it only, and a stop waits for a tree kill under way before it reports stopped. Recursive.
void lock_exit_handling();
void unlock_exit_handling();
struct exit_handling_guard {
  exit_handling_guard() { lock_exit_handling(); }
  ~exit_handling_guard() { unlock_exit_handling(); }
  exit_handling_guard(const exit_handling_guard &) = delete;
  exit_handling_guard &operator=(const exit_handling_guard &) = delete;
};
// What became of a status report. No caller needs it: a report that is not sent is either one
// that must not be (there is no status handle, or the stopped report has gone out and is always
// the last), or one the service manager refused, about which nothing can be done.
enum class status_report { sent, not_sent, failed };
// Sends the whole `status` structure.
status_report report_service_status(service_runtime *service);
// Sets the state (and the wait hint unless it is KEEP_WAIT_HINT) and reports, under the lock.
constexpr DWORD KEEP_WAIT_HINT = 0xFFFFFFFF;
status_report report_service_state(service_runtime *service, DWORD state, DWORD wait_hint);
// Marks the service as stopping for good: allow_restart is cleared and stays cleared, no launch
// starts afterwards and a launch under way reports nothing more. Returns the registered exit wait
// (taken out of the run-time state) for the caller to unregister, or null.
HANDLE begin_stopping(service_runtime *service);
// True once begin_stopping has run.
bool service_stopping();

// --- control_handler.cpp
DWORD WINAPI control_handler(DWORD control, DWORD event_type, void *event_data, void *context);
void log_service_control(const wchar_t *service_name, DWORD control, bool handled);
DWORD WINAPI halt_service_thread(void *context);

// --- launch.cpp
// Which launch of a service start this is. The first one fails the start when it fails: the
// service reports stopped with the failure's code. A relaunch of an application that was running
// (after an exit with the action Restart) and each retry of a failed relaunch keep the service up
// instead; a retry has waited out its delay already and skips the back-off.
enum class launch_kind { first, relaunch, retry };
// Results of start_service and start_and_watch. A failure's number is the service-specific exit
// code the service stops with after a first launch (base.h). START_ABANDONED: a stop
// took over the launch (nothing was started, or what was started is being stopped), which is no
// failure of the launch. A failure gives its reason in *reason when asked: the message id of a
// text that names the step that failed.
enum start_result : int {
  START_ABANDONED = -1,
  // Started, or running already.
  START_STARTED = 0,
  START_PARAMETERS_UNUSABLE = static_cast<int>(SERVICE_EXIT_PARAMETERS),
  START_PROCESS_NOT_CREATED = static_cast<int>(SERVICE_EXIT_CREATE_PROCESS),
  START_HANDLES_FAILED = static_cast<int>(SERVICE_EXIT_STANDARD_HANDLES),
  // AppEnvironmentFile could not be read: the service's parameters are not usable.
  START_ENVIRONMENT_FILE_FAILED = static_cast<int>(SERVICE_EXIT_PARAMETERS),
  START_NEVER_HEALTHY = static_cast<int>(SERVICE_EXIT_NEVER_HEALTHY),
};
[[nodiscard]] start_result start_service(service_runtime *service, launch_kind kind = launch_kind::first,
                                         DWORD *reason = nullptr);
[[nodiscard]] start_result start_and_watch(service_runtime *service, launch_kind kind = launch_kind::first,
                                           DWORD *reason = nullptr);
void release_startup_handles(STARTUPINFOW *startup);
// The command line "\"application\" parameters" (the blank is there without parameters), or
// too_long when it does not fit `capacity` characters with its terminator.
[[nodiscard]] format_result build_command_line(const wchar_t *application, const wchar_t *parameters, wchar_t *line,
                                               size_t capacity);
// The creation flags of a launch: only the priority-class bits, suspended when an affinity is set,
// detached when the application is to have no console.
DWORD launch_creation_flags(DWORD priority, uint64_t affinity, bool no_console);
// Creates the application's process. Before Windows 8 a process can be in one job only, so where
// the service process already runs in a job (a scheduler's, a container's) the application could
// not be put in a job of its own: it first asks to start outside that job, which a job that allows
// breakaway grants; a job that allows none refuses (5), and it then starts inside it.
BOOL create_application_process(wchar_t *command_line, BOOL inherit, DWORD flags, const wchar_t *directory,
                                STARTUPINFOW *startup, PROCESS_INFORMATION *created);
// The longest the service stays in the start wait before it reports running.
constexpr DWORD START_WAIT_LIMIT = 20000;
// What the start-pending wait hint of the first start adds to the hold itself.
constexpr DWORD START_WAIT_HINT_MARGIN = 2000;

// --- job_command.cpp
// A command run beside the application: in its job (null: none), its environment block (null: the
// service's own) and its folder (null or empty: the service's), without a window.
struct job_command {
  const wchar_t *line;
  HANDLE job;
  const wchar_t *environment;
  const wchar_t *directory;
};
// exited: *code is its exit code; timed_out at `deadline` (GetTickCount64) or cancelled when
// `cancel` was set first, and ended then; not_started: *code is the system's error.
enum class command_end { exited, timed_out, cancelled, not_started };
[[nodiscard]] command_end run_job_command(const job_command &command, HANDLE cancel, ULONGLONG deadline, DWORD *code);

// --- health.cpp
// The health checks, hang detection and scheduled restarts of the running application: a
// supervisor thread that keeps every deadline and decides the restarts, and a checker thread that
// runs one check at a time, both made at the first launch that needs them. A check under way never
// holds up a scheduled restart, hang detection or a stop.
// Whether the record asks for any of them.
bool supervision_wanted(const kovi_service_t *service);
// A launch has published its process (under the service-state lock, while the service's
// environment is still the application's): the checks of this launch start, its failure count at 0.
void supervision_launched(service_runtime *service, bool first_launch);
// The application has ended: no more checks until the next launch.
void supervision_exited();
// The service stops: a check under way is cut short, nothing more is checked or restarted.
void supervision_stop();
// After supervision_stop: waits at most `bound` ms for the two threads to end, and logs a thread
// that did not. The next launch in this process makes them again.
void supervision_end(const wchar_t *service_name, DWORD bound);
// The first start with AppReadiness waits here, start-pending with the check point moving, for a
// healthy check. never_healthy: the deadline (*waited_ms) passed, and `last_failure` says why the
// last check failed; exited: the application ended first, and its exit handling takes over.
enum class readiness { healthy, exited, stopping, never_healthy, not_wanted };
[[nodiscard]] readiness wait_for_readiness(service_runtime *service, HANDLE watch, wchar_t *last_failure,
                                           size_t capacity, DWORD *waited_ms);
// Milliseconds from `now` (local time) to the next `minutes` after midnight: a whole day when it
// is that minute now.
DWORD ms_until_time_of_day(const SYSTEMTIME &now, DWORD minutes);
// AppRestartAt against the wall clock, looked at again at every turn of the supervisor: the local
// times are milliseconds since 1601 as the clock read them at the previous look and now. True
// when the time of day `minutes` fell after `previous` and at or before `now`, on a local day
// other than *restarted_day (the day of the last such restart, plus one; 0: none), which it then
// becomes: a clock put forward over the time restarts once, a clock put back over it (the end of
// daylight saving time) does not restart a second time that day.
[[nodiscard]] bool restart_time_reached(ULONGLONG previous, ULONGLONG now, DWORD minutes, ULONGLONG *restarted_day);
// How often the supervisor looks at the wall clock for AppRestartAt, at the least.
constexpr DWORD RESTART_AT_LOOK_MS = 1000;

// --- health_checks.cpp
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
enum class check_verdict { healthy, failed, cancelled };
struct check_result {
  check_verdict verdict;
  wchar_t reason[1024];  // why it failed
};
// A reason text of the catalogue with its inserts, without the line end of its own entry.
void check_reason(wchar_t *buffer, size_t capacity, DWORD id, const wchar_t *first, const wchar_t *second = L"");
// Runs the configured check (the output's age is the supervisor's) until `deadline`
// (GetTickCount64); cancelled when `cancel` is set first. A command check runs as `command` says.
void run_health_check(const check_setup &setup, const job_command &command, HANDLE cancel, ULONGLONG deadline,
                      check_result *result);
// The status line at the start of an HTTP answer, "HTTP/1.1 200 OK": complete (its code in
// *status), incomplete so far, or not HTTP at all.
enum class status_line { complete, incomplete, not_http };
[[nodiscard]] status_line read_status_line(const char *text, size_t length, DWORD *status);
// The GET request of a check in UTF-8, ended by a null: its length, or 0 when it does not fit.
size_t http_request_text(const wchar_t *host, DWORD port, const wchar_t *path, char *buffer, size_t capacity);
constexpr size_t HTTP_REQUEST_CAPACITY = 3 * APPLICATION_CAPACITY + 512;

// --- exit_handling.cpp
// Set once by service_main before any other service thread exists: the restart delay waits on
// the record's condition variable (true) or on its waitable timer (false).
extern bool use_condition_variables;
void on_application_exit(service_runtime *service, bool stopping);
// The one-shot exit wait of a launch. register_exit_wait hands the process to the service-main
// thread (watch_application_exits), which calls on_application_exit when it ends; it returns the
// registration's handle, or null with the last error set. unregister_exit_wait cancels a wait that
// has not fired and releases the handle; it never waits for a callback under way.
HANDLE register_exit_wait(HANDLE process);
void unregister_exit_wait(HANDLE wait);
// Runs on service_main's thread after the first launch, until no wait is registered any more.
void watch_application_exits(service_runtime *service);
// Ends a restart delay early (continue, stop). The condition variable is woken under
// throttle_lock so that the wake cannot fall between the paused report and the wait.
void wake_restart_delay(service_runtime *service);
void restart_backoff(service_runtime *service);
// Waits `delay` milliseconds reporting paused, until the delay is over, the continue control
// resets the back-off or a stop begins.
void wait_restart_delay(service_runtime *service, DWORD delay);
// The delay before the next try of a failed relaunch: the back-off of one more quick exit, at most
// RELAUNCH_RETRY_LIMIT_MS. Counts the try in throttle_count.
DWORD relaunch_retry_delay(service_runtime *service);
constexpr DWORD RELAUNCH_RETRY_LIMIT_MS = 30000;
// The back-off of one launch: `count` is throttle_count before the launch. Returns the delay in
// milliseconds (0: none) and the new count.
DWORD restart_delay(DWORD count, DWORD minimum_delay, DWORD *new_count);

// --- stop.cpp
// True for the first caller only: that one runs the stop (halt_claimed_service).
[[nodiscard]] bool claim_halt(service_runtime *service);
// Stops the service, unless another stop has been claimed already: that one alone reports, and
// this call returns at once. Returns exit_code.
DWORD halt_service(service_runtime *service, DWORD exit_code, bool reporting, bool default_action);
// The stop itself, for the caller that has claimed it.
DWORD halt_claimed_service(service_runtime *service, DWORD exit_code, bool reporting, bool default_action);
// How long a stop waits for the logging threads to copy the last output into the files.
constexpr DWORD LOGGING_DRAIN_MS = 5000;
// How long a stop waits for the threads of the health checks.
constexpr DWORD SUPERVISION_END_MS = 2000;
// How long a stop waits for the compression of a rotated copy under way.
constexpr DWORD HOUSEKEEPING_STOP_MS = 5000;
// How often the check point moves on in the phases of a stop that have no wait of their own:
// well inside the smallest wait hint of a stop (2000 ms), also on a loaded machine.
constexpr DWORD STOP_PROGRESS_INTERVAL = 500;

// --- stop_methods.cpp
// The methods that stop one process, in the order kill_process tries them.
struct stop_request {
  DWORD process_id;
  DWORD exit_code;
  BOOL delivered;
};
// The longest single wait of a stop; every chunk is announced with a stop-pending report.
constexpr DWORD STOP_WAIT_CHUNK = 20000;
// Results of kill_process: stopped (or not running), or it survived every method.
enum class kill_result { stopped, survived };
[[nodiscard]] kill_result kill_process(service_runtime *service, HANDLE process, DWORD pid, DWORD exit_code);
enum class console_stop {
  // Control-C delivered and the application ended.
  ended,
  no_console,
  // AttachConsole gave ERROR_GEN_FAILURE.
  attach_gen_failure,
  attach_failed,
  // No AttachConsole, or the Control-C handler could not be set.
  no_handler,
  not_generated,
  not_ended,
};
[[nodiscard]] console_stop kill_console(service_runtime *service, stop_request *request);
BOOL CALLBACK close_windows_callback(HWND window, LPARAM request);
// True when WM_QUIT was posted to at least one thread of the process.
[[nodiscard]] bool post_quit_to_threads(const wchar_t *service_name, stop_request *request);
// Results of the waits of a stop; the numbers are fixed.
enum stop_wait : int { STOP_WAIT_FAILED = -1, STOP_WAIT_ENDED = 0, STOP_WAIT_TIMED_OUT = 1 };
// Ended: the application's main process ended; timed out: the time ran out.
[[nodiscard]] stop_wait wait_with_status_updates(service_runtime *service, const wchar_t *function_name,
                                                 DWORD milliseconds);

// --- process_times.cpp
// The creation and exit times of a process: read, not read (logged), or (the exit time) not
// there because the process has not exited yet.
enum class process_time { read, not_read, not_exited };
[[nodiscard]] process_time process_creation_time(HANDLE process, FILETIME *time);
[[nodiscard]] process_time process_exit_time(HANDLE process, FILETIME *time);

// --- process_tree.cpp
// Stops the application's tree: the walk from `pid` through the live parents, then what is left
// in the launch's job (job_handle), which it closes. With termination allowed the job's
// descendants are ended together after the walk; without, those the walk did not reach get the
// stop methods one by one.
void kill_tree(service_runtime *service, DWORD pid, DWORD exit_code, DWORD root_pid);
// The job of one launch, made before the process: null when it cannot be made (reported), and
// the launch goes on without one. Closing it ends its processes where termination is allowed.
HANDLE create_application_job(service_runtime *service);
// Puts the new process, still suspended, into the job. Returns the job, or null when the process
// could not be put in (reported; the job is closed).
HANDLE assign_application_job(service_runtime *service, HANDLE job, HANDLE process);
// The pids as "12, 34, 56" for an event, in a buffer of `capacity` characters (at least 6); a
// list that does not fit ends in ", ..." after the last pid that does.
void job_pid_text(const DWORD *pids, DWORD count, wchar_t *text, size_t capacity);
// How long the end of a job waits for its processes to be gone.
constexpr DWORD JOB_END_WAIT_MS = 5000;
// The room for the pid lists of the job's events, in characters.
constexpr size_t JOB_PID_TEXT_CAPACITY = 4096;
enum class tree_membership {
  // A child of `parent` created while the application ran.
  member,
  not_a_child,
  not_opened,
  no_creation_time,
  before_application,
  after_exit,
  // Created before its parent: the parent id belongs to another process that took over a dead
  // parent's id.
  before_parent,
};
// `parent_created` (optional) is the parent's creation time, `created` (optional) receives the
// entry's creation time.
[[nodiscard]] tree_membership belongs_to_tree(service_runtime *service, const PROCESSENTRY32W *entry, DWORD parent,
                                              const FILETIME *parent_created = nullptr, FILETIME *created = nullptr);
// The time rules of belongs_to_tree: member, before_application or after_exit. A zero
// application creation time excludes nothing.
[[nodiscard]] tree_membership tree_time_check(const FILETIME *application_created, const FILETIME *application_exited,
                                              const FILETIME *entry_created);

// --- console.cpp
// The application's console, from its allocation before the launch to the greying of its Close
// command once the application runs.
struct service_console {
  bool present;  // the service process holds a console for the application
  HWND window;  // its window, known once the console is dressed; null without one
  wchar_t title[SERVICE_NAME_CAPACITY + 8];
};
// Allocates the console (or takes over the early one) and makes its title from the display name.
// Without a console for the application the early one is freed and `present` stays false.
void create_service_console(const kovi_service_t *service, service_console *console);
// The title and the banner: the first requests to the console, which wait for its host.
void dress_service_console(service_console *console);
// Greys the Close command of the console window's system menu.
void disable_console_close(const service_console *console);
// The banner's cells, row by row, BANNER_WIDTH to a row, as the picture below describes them, and
// the banner painted with them in one call from the top-left cell.
void banner_cells(CHAR_INFO *cells);
void paint_banner();
// The banner: rows 0-22 are cleared to black over BANNER_WIDTH columns, and the picture of the
// program's name is painted from row BANNER_TOP, column BANNER_LEFT: '#' a face of a letter
// (BANNER_FACE), '+' its shaded edge (BANNER_EDGE), a blank stays black. Every cell holds a blank.
constexpr SHORT BANNER_ROWS = 23;
constexpr SHORT BANNER_WIDTH = 80;
constexpr SHORT BANNER_TOP = 4;
constexpr SHORT BANNER_LEFT = 6;
constexpr SHORT BANNER_PICTURE_ROWS = 17;
constexpr SHORT BANNER_PICTURE_COLUMNS = 68;
constexpr WORD BANNER_FACE = BACKGROUND_RED | BACKGROUND_INTENSITY;
constexpr WORD BANNER_EDGE = BACKGROUND_RED;
extern const char banner_picture[BANNER_PICTURE_ROWS][BANNER_PICTURE_COLUMNS + 1];
// The attribute of a picture cell: BANNER_FACE, BANNER_EDGE or 0.
WORD banner_attribute(char cell);
// "[KOVI] <display name>", the key name standing in for an empty display name. Cut at capacity.
void console_title(const wchar_t *display_name, const wchar_t *service_name, wchar_t *title, size_t capacity);
