// The supervision of a running application beyond its exit: health checks, hang detection by the
// output, readiness and scheduled restarts. The supervisor thread keeps every deadline and decides
// the restarts; the checker thread runs the checks (health_checks.cpp), one at a time, so that a
// check that takes its time holds up nothing else.
#include "config.h"
#include "base.h"
#include "catalogue.h"
#include "owned.h"
#include "runtime_internal.h"

#include <cwchar>
#include <iterator>

namespace {

// The checker's own waits end at a check's deadline; the supervisor gives it this much longer to
// report before it counts the check as timed out itself, whatever the check does after. (The
// resolution of a host name has no deadline of its own.)
constexpr DWORD CHECK_DEADLINE_GRACE = 250;

struct supervisor_state {
  CRITICAL_SECTION lock;
  HANDLE supervisor;  // the thread that keeps the deadlines and restarts
  HANDLE checker;  // the thread that runs the checks
  HANDLE wake;  // auto-reset: a launch, an exit, a stop or the end of a check changed what is due
  HANDLE check_due;  // auto-reset: a check has been handed to the checker
  HANDLE cancel;  // manual-reset: the service stops
  HANDLE ready;  // manual-reset: the launch being waited for had a healthy check
  // The rest changes under the lock.
  check_setup setup;
  bool running;  // the application of launch `serial` runs
  DWORD serial;
  ULONGLONG launched;
  ULONGLONG next_round;  // the next look at the output and check; 0: none due
  ULONGLONG next_restart;  // AppRestartEvery's; 0: none
  ULONGLONG clock_look;  // AppRestartAt's: the local wall clock at the last look; 0: none
  ULONGLONG restarted_day;  // AppRestartAt's last restart, kept across launches
  DWORD failures;
  wchar_t last_failure[1024];
  // The check handed to the checker.
  bool checker_busy;  // the checker runs a check, counted or not
  DWORD check_id;  // the last one handed over
  DWORD awaited;  // the one whose result counts; 0: none
  ULONGLONG check_started, check_deadline;
  bool result_ready;
  check_result result;
  // What a check command gets: the application's job (duplicated), its environment and folder.
  HANDLE job;
  wchar_t *environment;
  wchar_t directory[APP_DIRECTORY_CAPACITY];
  // The checker's own copy of what it runs, outside the lock.
  check_setup checking;
  wchar_t checking_directory[APP_DIRECTORY_CAPACITY];
};

// Zero from the image's start, and never cleared by a constructor: clearing it would make its
// buffers private memory of every service, while only a service with checks or a schedule writes
// to them.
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

// What the supervisor does next, decided under the lock and done outside it.
enum class step_kind { wait, scheduled_restart, health_restart };
struct step {
  step_kind kind;
  DWORD wait_ms;
  DWORD serial;
  const wchar_t *by;  // the setting of a scheduled restart
  wchar_t value[32];  // and its value
  DWORD failures;  // of a health restart
  wchar_t reason[1024];  // the last failure
  wchar_t check[APPLICATION_CAPACITY];  // the check that failed
};

// Stops the application of launch `serial` with the stop methods for a restart (the exit that
// follows restarts it whatever the exit actions say). Nothing happens when that launch is over or
// the service is stopping.
void restart_application(service_runtime *service, DWORD serial, DWORD cause) {
  exit_handling_guard guard;
  {
    supervisor_guard own;
    if (!supervisor().running || supervisor().serial != serial) return;
  }
  if (service_stopping() || !service->pid || !service->process_handle) return;
  service->restart_cause = cause;
  service->restarting_application = true;
  kill_result stopped = kill_process(service, service->process_handle.get(), service->pid, 0);
  service->restarting_application = false;
  // An application that survived every enabled method goes on; its own exit later is its own.
  if (stopped == kill_result::survived) service->restart_cause = RESTART_CAUSE_NONE;
}

// The local wall clock in milliseconds since 1601, and the same time of day as a SYSTEMTIME.
ULONGLONG local_clock(SYSTEMTIME *local) {
  GetLocalTime(local);
  FILETIME time = {};
  if (!SystemTimeToFileTime(local, &time)) return 0;
  return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000;
}

// Counts one verdict, under the lock. True when the failures reached AppHealthRetries: the restart
// is then in *next.
bool count_verdict(bool healthy, ULONGLONG started, const wchar_t *reason, const wchar_t *check, step *next) {
  supervisor_state &state = supervisor();
  if (healthy) {
    state.failures = 0;
    SetEvent(state.ready);
    return false;
  }
  copy_text(state.last_failure, std::size(state.last_failure), reason);
  if (started < state.launched + state.setup.start_period) return false;
  // While the first start waits for its first healthy check, the start's own deadline decides;
  // the failures count from then on.
  bool waiting_for_readiness = state.setup.readiness && WaitForSingleObject(state.ready, 0) == WAIT_TIMEOUT;
  if (waiting_for_readiness || ++state.failures < state.setup.retries) return false;
  next->kind = step_kind::health_restart;
  next->failures = state.failures;
  state.failures = 0;
  copy_text(next->reason, std::size(next->reason), reason);
  copy_text(next->check, std::size(next->check), check);
  return true;
}

bool output_stale(service_runtime *service, ULONGLONG now) {
  DWORD limit = supervisor().setup.output_timeout;
  if (!limit) return false;
  ULONGLONG last = static_cast<ULONGLONG>(InterlockedCompareExchange64(&service->output.last_output_tick, 0, 0));
  return now - last > limit;
}

// The end of the check under way: its result, or its deadline passed. True when it restarts.
bool take_check_end(ULONGLONG now, step *next) {
  supervisor_state &state = supervisor();
  if (!state.awaited || (!state.result_ready && now < state.check_deadline + CHECK_DEADLINE_GRACE)) return false;
  if (!state.result_ready) {
    number_text ms(state.setup.timeout);
    check_reason(state.result.reason, std::size(state.result.reason), EVT_CHECK_TIMED_OUT, ms.text);
    state.result.verdict = check_verdict::failed;
  }
  state.awaited = 0;
  state.result_ready = false;
  ULONGLONG after = state.check_started + state.setup.interval;
  state.next_round = after > now ? after : now;
  if (state.result.verdict == check_verdict::cancelled) return false;
  return count_verdict(state.result.verdict == check_verdict::healthy, state.check_started, state.result.reason,
                       state.setup.check, next);
}

// A round: the output's age (no I/O at all), then the configured check, handed to the checker.
// True when it restarts.
bool run_round(service_runtime *service, ULONGLONG now, step *next) {
  supervisor_state &state = supervisor();
  const check_setup &setup = state.setup;
  // The output keeps being watched while a check takes its time.
  state.next_round = now + setup.interval;
  if (output_stale(service, now)) {
    wchar_t reason[256];
    number_text ms(setup.output_timeout);
    check_reason(reason, std::size(reason), EVT_CHECK_NO_OUTPUT, ms.text);
    return count_verdict(false, now, reason, VALUE_APP_OUTPUT_TIMEOUT, next);
  }
  if (setup.kind != health_check_kind::http && setup.kind != health_check_kind::tcp &&
      setup.kind != health_check_kind::command)
    return count_verdict(true, now, L"", L"", next);
  // A check ended at its deadline whose calls have not returned yet keeps the checker: the
  // next round tries again.
  if (state.awaited || state.checker_busy) return false;
  state.checker_busy = true;
  if (++state.check_id == 0) ++state.check_id;
  state.awaited = state.check_id;
  state.check_started = now;
  state.check_deadline = now + setup.timeout;
  SetEvent(state.check_due);
  // Without an output to watch, the next round follows the check's end.
  if (!setup.output_timeout) state.next_round = 0;
  return false;
}

void scheduled(step *next, const wchar_t *by) {
  supervisor_state &state = supervisor();
  next->kind = step_kind::scheduled_restart;
  next->by = by;
  if (by == VALUE_APP_RESTART_AT)
    static_cast<void>(format_text(next->value, std::size(next->value), L"%02lu:%02lu",
                                  static_cast<unsigned long>(state.setup.restart_at / 60),
                                  static_cast<unsigned long>(state.setup.restart_at % 60)));
  else
    static_cast<void>(format_text(next->value, std::size(next->value), L"%lu",
                                  static_cast<unsigned long>(state.setup.restart_every)));
}

void wait_until(ULONGLONG when, ULONGLONG now, step *next) {
  if (!when) return;
  ULONGLONG left = when > now ? when - now : 0;
  DWORD ms = left > 0x7FFFFFFE ? 0x7FFFFFFE : static_cast<DWORD>(left);
  if (ms < next->wait_ms) next->wait_ms = ms;
}

// What is due now, under the lock; with nothing due, how long to wait.
void next_step(service_runtime *service, ULONGLONG now, step *next) {
  supervisor_state &state = supervisor();
  next->kind = step_kind::wait;
  next->wait_ms = INFINITE;
  next->serial = state.serial;
  if (!state.running) return;
  if (take_check_end(now, next)) return;
  if (state.next_restart && now >= state.next_restart) {
    state.next_restart = 0;
    scheduled(next, VALUE_APP_RESTART_EVERY);
    return;
  }
  SYSTEMTIME local = {};
  if (state.setup.restart_at != NO_RESTART_AT) {
    // The wall clock itself at every turn: a day with a daylight-saving change, or a clock set
    // right, moves the time of day against the tick count.
    ULONGLONG clock = local_clock(&local);
    bool reached =
        state.clock_look && restart_time_reached(state.clock_look, clock, state.setup.restart_at, &state.restarted_day);
    state.clock_look = clock;
    if (reached) {
      scheduled(next, VALUE_APP_RESTART_AT);
      return;
    }
  }
  if (state.next_round && now >= state.next_round && run_round(service, now, next)) return;
  wait_until(state.next_round, now, next);
  wait_until(state.next_restart, now, next);
  if (state.awaited) wait_until(state.check_deadline + CHECK_DEADLINE_GRACE, now, next);
  if (state.setup.restart_at != NO_RESTART_AT) {
    DWORD until = ms_until_time_of_day(local, state.setup.restart_at);
    wait_until(now + (until < RESTART_AT_LOOK_MS ? until : RESTART_AT_LOOK_MS), now, next);
  }
}

DWORD WINAPI supervisor_thread(void *context) {
  auto *service = static_cast<service_runtime *>(context);
  supervisor_state &state = supervisor();
  // The check's text is too large for the thread's stack.
  heap_ptr<step> next_block(static_cast<step *>(heap_alloc_zero(sizeof(step))));
  if (!next_block) return 1;
  step *next = next_block.get();
  for (;;) {
    if (service_stopping() || WaitForSingleObject(state.cancel, 0) == WAIT_OBJECT_0) return 0;
    {
      supervisor_guard guard;
      next_step(service, GetTickCount64(), next);
    }
    switch (next->kind) {
      case step_kind::wait: {
        HANDLE objects[] = {state.cancel, state.wake};
        WaitForMultipleObjects(2, objects, FALSE, next->wait_ms);
        break;
      }
      case step_kind::scheduled_restart:
        if (!service_stopping())
          event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_SCHEDULED_RESTART, service->settings->name,
                          service->settings->application, next->by, next->value, nullptr);
        restart_application(service, next->serial, RESTART_CAUSE_SCHEDULE);
        break;
      case step_kind::health_restart: {
        if (service_stopping()) break;
        number_text count(next->failures);
        event_log_write(EVENTLOG_WARNING_TYPE, EVT_HEALTH_RESTART, service->settings->name, count.text, next->check,
                        next->reason, service->settings->application, nullptr);
        restart_application(service, next->serial, RESTART_CAUSE_HEALTH);
        break;
      }
    }
  }
}

// Runs each check handed over, one at a time, and hands its result back.
DWORD WINAPI checker_thread(void *) {
  supervisor_state &state = supervisor();
  check_setup &setup = state.checking;
  for (;;) {
    HANDLE objects[] = {state.cancel, state.check_due};
    if (WaitForMultipleObjects(2, objects, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) return 0;
    DWORD id = 0;
    ULONGLONG deadline = 0;
    owned_handle job;
    heap_ptr<wchar_t> environment;
    {
      supervisor_guard guard;
      if (!state.checker_busy) continue;
      id = state.check_id;
      deadline = state.check_deadline;
      setup = state.setup;
      setup.target.path = setup.path;
      if (setup.kind == health_check_kind::command) {
        if (state.job)
          DuplicateHandle(GetCurrentProcess(), state.job, GetCurrentProcess(), job.put(), 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
        if (state.environment) {
          size_t length = list_length(state.environment);
          environment.reset(static_cast<wchar_t *>(heap_alloc_zero(length * sizeof(wchar_t))));
          if (environment) wmemcpy(environment.get(), state.environment, length);
        }
        copy_text(state.checking_directory, std::size(state.checking_directory), state.directory);
      }
    }
    job_command command = {setup.check, job.get(), environment.get(), state.checking_directory};
    check_result result;
    run_health_check(setup, command, state.cancel, deadline, &result);
    {
      supervisor_guard guard;
      state.checker_busy = false;
      if (state.awaited == id) {
        state.result = result;
        state.result_ready = true;
      }
    }
    SetEvent(state.wake);
  }
}

HANDLE new_event(bool manual_reset, HANDLE existing) {
  return existing ? existing : CreateEventW(nullptr, manual_reset ? TRUE : FALSE, FALSE, nullptr);
}

// The threads and their events, made at the first launch that needs them. False when they can't be.
bool start_supervisor(service_runtime *service) {
  supervisor_state &state = supervisor();
  if (state.supervisor && state.checker) return true;
  state.wake = new_event(false, state.wake);
  state.check_due = new_event(false, state.check_due);
  state.cancel = new_event(true, state.cancel);
  state.ready = new_event(true, state.ready);
  if (state.wake && state.check_due && state.cancel && state.ready) {
    ResetEvent(state.cancel);
    if (!state.checker) state.checker = CreateThread(nullptr, 0, checker_thread, nullptr, 0, nullptr);
    if (state.checker && !state.supervisor)
      state.supervisor = CreateThread(nullptr, 0, supervisor_thread, service, 0, nullptr);
  }
  if (state.supervisor && state.checker) return true;
  DWORD error = GetLastError();
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_SUPERVISOR_THREAD_FAILED, service->settings->name, error_text(error),
                  nullptr);
  return false;
}

}  // namespace

DWORD ms_until_time_of_day(const SYSTEMTIME &now, DWORD minutes) {
  constexpr DWORD day = 24 * 60 * 60 * 1000;
  DWORD since_midnight = ((now.wHour * 60u + now.wMinute) * 60u + now.wSecond) * 1000u + now.wMilliseconds;
  DWORD target = minutes * 60000u;
  return target > since_midnight ? target - since_midnight : day - (since_midnight - target);
}

bool restart_time_reached(ULONGLONG previous, ULONGLONG now, DWORD minutes, ULONGLONG *restarted_day) {
  constexpr ULONGLONG day = 24ull * 60 * 60 * 1000;
  if (now <= previous) return false;
  // The last time of day `minutes` at or before `now`.
  ULONGLONG target = now / day * day + minutes * 60000ull;
  if (target > now) {
    if (target < day) return false;
    target -= day;
  }
  if (target <= previous || target / day + 1 == *restarted_day) return false;
  *restarted_day = target / day + 1;
  return true;
}

bool supervision_wanted(const kovi_service_t *service) {
  health_target target = {};
  return parse_health_check(service->app_health_check, &target) != health_check_kind::none ||
      service->app_output_timeout || service->app_restart_at != NO_RESTART_AT || service->app_restart_every;
}

void supervision_launched(service_runtime *service, bool first_launch) {
  supervisor_state &state = supervisor();
  ULONGLONG now = GetTickCount64();
  InterlockedExchange64(&service->output.last_output_tick, static_cast<LONG64>(now));
  if (!supervision_wanted(service->settings)) {
    supervisor_guard guard;
    state.running = false;
    return;
  }
  if (!start_supervisor(service)) return;
  supervisor_guard guard;
  check_setup &setup = state.setup;
  setup.kind = parse_health_check(service->settings->app_health_check, &setup.target);
  copy_text(setup.check, std::size(setup.check), service->settings->app_health_check);
  copy_text(setup.path, std::size(setup.path), setup.target.path ? setup.target.path : L"/");
  setup.target.path = setup.path;
  setup.interval = service->settings->app_health_interval;
  setup.timeout = service->settings->app_health_timeout;
  setup.retries = service->settings->app_health_retries;
  setup.start_period = service->settings->app_health_start_period;
  setup.output_timeout = service->settings->app_output_timeout;
  if (setup.output_timeout && !service->settings->app_stdout[0] && !service->settings->app_stderr[0]) {
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_OUTPUT_NOT_WATCHED, service->settings->name,
                    service->settings->application, nullptr);
    setup.output_timeout = 0;
  }
  bool checks = setup.kind != health_check_kind::none || setup.output_timeout;
  setup.readiness = first_launch && service->settings->app_readiness && checks;
  if (first_launch && service->settings->app_readiness && !checks)
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_READINESS_WITHOUT_CHECK, service->settings->name, nullptr);
  setup.restart_at = service->settings->app_restart_at;
  setup.restart_every = service->settings->app_restart_every;

  ++state.serial;
  state.running = true;
  state.launched = now;
  state.failures = 0;
  state.last_failure[0] = L'\0';
  ResetEvent(state.ready);
  // A check of the launch before that is still under way no longer counts.
  state.awaited = 0;
  state.result_ready = false;
  state.next_round = checks ? now + setup.interval : 0;
  state.next_restart = setup.restart_every ? now + setup.restart_every * 1000ull : 0;
  SYSTEMTIME local;
  state.clock_look = setup.restart_at != NO_RESTART_AT ? local_clock(&local) : 0;
  // The check command's job, environment and folder: the environment is the service's own now, as
  // the launch has just given it to the application.
  if (state.job) CloseHandle(state.job);
  state.job = nullptr;
  if (service->job_handle)
    DuplicateHandle(GetCurrentProcess(), service->job_handle.get(), GetCurrentProcess(), &state.job, 0, FALSE,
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
  copy_text(state.directory, std::size(state.directory), service->settings->app_directory);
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
  state.awaited = 0;
  if (state.wake) SetEvent(state.wake);
}

void supervision_stop() {
  supervisor_state &state = supervisor();
  supervisor_guard guard;
  state.running = false;
  state.awaited = 0;
  // Every wait of the checker and the supervisor ends on it.
  if (state.cancel) SetEvent(state.cancel);
}

void supervision_end(const wchar_t *service_name, DWORD bound) {
  supervisor_state &state = supervisor();
  HANDLE threads[2] = {};
  DWORD count = 0;
  {
    supervisor_guard guard;
    for (HANDLE thread : {state.supervisor, state.checker})
      if (thread) threads[count++] = thread;
  }
  if (!count) return;
  if (WaitForMultipleObjects(count, threads, TRUE, bound) == WAIT_TIMEOUT) {
    number_text ms(bound);
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_SUPERVISION_NOT_ENDED, service_name, ms.text, nullptr);
    return;
  }
  supervisor_guard guard;
  for (HANDLE *thread : {&state.supervisor, &state.checker}) {
    if (*thread) CloseHandle(*thread);
    *thread = nullptr;
  }
  state.checker_busy = false;
}

readiness wait_for_readiness(service_runtime *service, HANDLE watch, wchar_t *last_failure, size_t capacity,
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
    if (woke == WAIT_OBJECT_0) return readiness::healthy;
    // The application's own exit ends the wait too: its exit handling takes over.
    if (woke == WAIT_OBJECT_0 + 1) return readiness::exited;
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
