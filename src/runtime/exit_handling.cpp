#include "config.h"
#include "base.h"
#include "catalogue.h"
#include "owned.h"
#include "runtime_internal.h"

#include <cwchar>
#include <iterator>

bool use_condition_variables = false;

namespace {

// 1000 x 2^count ms for the launch after `count` counted launches, count capped at 8.
DWORD backoff_base(DWORD count) { return 1000u << (count > 8 ? 8 : count); }

}  // namespace

DWORD restart_delay(DWORD count, DWORD minimum_delay, DWORD *new_count) {
  if (count > 8) count = 8;
  DWORD next = count + 1;
  *new_count = next > 7 ? 8 : next;
  if (count == 0) return 0;
  DWORD base = backoff_base(count);
  return minimum_delay > base ? minimum_delay : base;
}

void wake_restart_delay(service_runtime *service) {
  if (use_condition_variables) {
    section_guard guard = service->throttle_lock.lock();
    optional_imports.WakeConditionVariable(&service->throttle_condition);
  } else if (service->throttle_timer) {
    // A due time of 0 signals the timer at once.
    service->throttle_due_time.QuadPart = 0;
    SetWaitableTimer(service->throttle_timer.get(), &service->throttle_due_time, 0, nullptr, nullptr, FALSE);
  }
}

// The delay ends early when the continue control resets the count or a stop begins; a spurious
// wake of the condition variable just waits for the rest.
static void restart_backoff_wait_condition(service_runtime *service, DWORD delay) {
  section_guard guard = service->throttle_lock.lock();
  report_service_state(service, SERVICE_PAUSED, KEEP_WAIT_HINT);
  ULONGLONG deadline = GetTickCount64() + delay;
  while (service->throttle_count != 0 && !service_stopping()) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    optional_imports.SleepConditionVariableCS(&service->throttle_condition, service->throttle_lock.native(),
                                              static_cast<DWORD>(deadline - now));
  }
}

void restart_backoff(service_runtime *service) {
  DWORD counted = service->throttle_count;
  DWORD next = 0;
  DWORD delay = restart_delay(counted, service->settings->app_restart_delay, &next);
  service->throttle_count = next;
  if (counted == 0) return;

  number_text delay_text(delay);
  if (counted == 1 && service->settings->app_restart_delay > backoff_base(counted)) {
    event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_RESTART_DELAYED, service->settings->name, delay_text.text, nullptr);
  } else {
    number_text throttle_text(service->settings->app_throttle);
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_RESTART_THROTTLED, service->settings->name, throttle_text.text,
                    delay_text.text, nullptr);
  }

  wait_restart_delay(service, delay);
}

void wait_restart_delay(service_runtime *service, DWORD delay) {
  if (use_condition_variables) {
    restart_backoff_wait_condition(service, delay);
  } else if (service->throttle_timer) {
    service->throttle_due_time.QuadPart = -10000LL * delay;
    SetWaitableTimer(service->throttle_timer.get(), &service->throttle_due_time, 0, nullptr, nullptr, FALSE);
    // A stop that woke the timer before it was armed again has been overwritten: it is seen here.
    if (service_stopping()) return;
    report_service_state(service, SERVICE_PAUSED, KEEP_WAIT_HINT);
    WaitForSingleObject(service->throttle_timer.get(), INFINITE);
  } else {
    report_service_state(service, SERVICE_PAUSED, KEEP_WAIT_HINT);
    Sleep(delay);
  }
}

// Steps of the exit that the claimant does under the exit lock: closes the process, logs the
// exit and stops what the application left behind. Returns the exit code (259 counted as 0).
static DWORD on_application_exit_cleanup(service_runtime *service, bool stopping) {
  supervision_exited();
  InterlockedExchange(&service->output.rotate_stdout_online, 0);
  InterlockedExchange(&service->output.rotate_stderr_online, 0);
  GetSystemTimeAsFileTime(&service->exit_time);
  DWORD exit_code = 0;
  if (service->process_handle) {
    if (!GetExitCodeProcess(service->process_handle.get(), &exit_code)) exit_code = 0;
    if (exit_code != STILL_ACTIVE) {
      FILETIME exited;
      if (process_exit_time(service->process_handle.get(), &exited) == process_time::read) service->exit_time = exited;
    }
  }
  service->process_handle.reset();
  if (!stopping) {
    number_text code(exit_code);
    event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_PROGRAM_EXITED, service->settings->application,
                    service->settings->name, code.text, nullptr);
  }
  if (exit_code == STILL_ACTIVE) exit_code = 0;
  if (service->pid) {
    // The primary thread's handle keeps the process object, and so its id, from going away
    // until the tree below it has been stopped.
    kill_tree(service, service->pid, exit_code, service->pid);
    service->pid = 0;
    service->thread_handle.reset();
  }
  return exit_code;
}

DWORD relaunch_retry_delay(service_runtime *service) {
  // A failed launch counts as one more quick exit, also when the run before it was long.
  DWORD counted = service->throttle_count ? service->throttle_count : 1;
  DWORD next = 0;
  DWORD delay = restart_delay(counted, service->settings->app_restart_delay, &next);
  service->throttle_count = next;
  return delay < RELAUNCH_RETRY_LIMIT_MS ? delay : RELAUNCH_RETRY_LIMIT_MS;
}

// A relaunch that fails does not stop the service: what made it fail (a folder of the output
// files briefly gone, a console that could not be had) usually passes. The service waits paused,
// as during a back-off, and tries again until a launch works or the service is stopped; a stop
// ends the wait at once, and a launch that a stop took over (START_ABANDONED) is no failure.
static void on_application_exit_restart(service_runtime *service) {
  DWORD reason = 0;
  start_result result = start_and_watch(service, launch_kind::relaunch, &reason);
  while (result > START_STARTED) {
    DWORD delay = relaunch_retry_delay(service);
    // The reason is a line of the warning's text: without the line end of its own entry.
    message_text reason_text = load_message_text(reason);
    if (reason_text) {
      wchar_t *text = reason_text.get();
      for (size_t length = wcslen(text); length && (text[length - 1] == L'\r' || text[length - 1] == L'\n');)
        text[--length] = L'\0';
    }
    number_text delay_text(delay);
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_RESTART_FAILED, service->settings->application, service->settings->name,
                    reason_text ? reason_text.get() : L"", delay_text.text, nullptr);
    wait_restart_delay(service, delay);
    result = start_and_watch(service, launch_kind::retry, &reason);
  }
}

void on_application_exit(service_runtime *service, bool stopping) {
  DWORD exit_code = 0;
  DWORD cause = RESTART_CAUSE_NONE;
  {
    exit_handling_guard guard;
    if (InterlockedExchange(&service->exit_handled, 1)) return;
    if (!stopping) {
      // The wait has fired and runs no more; its registration is released here, unless a stop has
      // taken it already.
      HANDLE wait = nullptr;
      {
        service_state_guard state;
        wait = service->wait_handle.release();
      }
      unregister_exit_wait(wait);
    }
    exit_code = on_application_exit_cleanup(service, stopping);
    cause = service->restart_cause;
    service->restart_cause = RESTART_CAUSE_NONE;
  }
  if (stopping) return;
  {
    service_state_guard state;
    if (!service->allow_restart) return;
  }

  // The health checks or the schedule stopped the application to start it again: the exit actions
  // are for exits of the application's own. A scheduled restart is no quick exit either.
  if (cause != RESTART_CAUSE_NONE) {
    if (cause == RESTART_CAUSE_SCHEDULE) service->throttle_count = 0;
    on_application_exit_restart(service);
    return;
  }

  wchar_t text[EXIT_ACTION_CAPACITY] = {};
  bool default_used = false;
  DWORD action = EXIT_ACTION_RESTART;
  if (get_exit_action(service->settings->name, &exit_code, text, &default_used) == exit_action_read::read)
    action = exit_action_index(text);
  number_text code(exit_code);
  const wchar_t *action_name = exit_action_names[action];
  switch (action) {
    case EXIT_ACTION_IGNORE:
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_EXIT_ACTION_IGNORE, service->settings->name, code.text,
                      action_name, service->settings->application, nullptr);
      break;
    case EXIT_ACTION_EXIT:
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_EXIT_ACTION_EXIT, service->settings->name, code.text, action_name,
                      nullptr);
      halt_service(service, exit_code, true, default_used);
      break;
    case EXIT_ACTION_SUICIDE:
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_EXIT_ACTION_SUICIDE, service->settings->name, code.text,
                      action_name, nullptr);
      // Without a stopped report the service control manager sees the service die while running
      // and applies its recovery actions.
      halt_service(service, exit_code, false, default_used);
      unload_optional_imports();
      ExitProcess(exit_code);
    default:
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_EXIT_ACTION_RESTART, service->settings->name, code.text,
                      action_name, service->settings->application, nullptr);
      on_application_exit_restart(service);
      break;
  }
}

// The exit wait lives on the service-main thread, which has nothing else to do once the first
// launch is made: a thread-pool wait would start threads of its own for it, and each thread costs
// its stack and more. The wait is one-shot, like a registered wait: a registration hands the
// service-main thread a process to watch, and its handle is an event that cancels the watch.
namespace {

struct exit_watch {
  HANDLE process;  // the watcher's own handle of the application's process
  HANDLE cancel;  // the watcher's own handle of the registration's event
};
// The registration not yet taken up by the watcher; only under the service-state lock.
exit_watch pending_watch = {};

}  // namespace

HANDLE register_exit_wait(HANDLE process) {
  owned_handle cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancel) return nullptr;
  HANDLE self = GetCurrentProcess();
  owned_handle watched_process, watched_cancel;
  if (!DuplicateHandle(self, process, self, watched_process.put(), SYNCHRONIZE, FALSE, 0) ||
      !DuplicateHandle(self, cancel.get(), self, watched_cancel.put(), SYNCHRONIZE, FALSE, 0))
    return nullptr;
  service_state_guard guard;
  // One launch runs at a time, and its predecessor's registration has been taken up or cancelled.
  if (pending_watch.process) {
    CloseHandle(pending_watch.process);
    CloseHandle(pending_watch.cancel);
  }
  pending_watch = {watched_process.release(), watched_cancel.release()};
  return cancel.release();
}

void unregister_exit_wait(HANDLE wait) {
  if (!wait) return;
  // Never waits for a callback under way: the callback itself and a stop both come here.
  SetEvent(wait);
  CloseHandle(wait);
}

void watch_application_exits(service_runtime *service) {
  for (;;) {
    exit_watch watch = {};
    {
      service_state_guard guard;
      watch = pending_watch;
      pending_watch = {};
    }
    if (!watch.process) return;
    // The event comes first: a cancelled wait never calls back, even when the process has ended
    // by then too (a stop handles that exit itself).
    HANDLE objects[] = {watch.cancel, watch.process};
    DWORD woke = WaitForMultipleObjects(2, objects, FALSE, INFINITE);
    CloseHandle(watch.cancel);
    CloseHandle(watch.process);
    // A restart registers the next wait from within the callback.
    if (woke == WAIT_OBJECT_0 + 1) on_application_exit(service, false);
  }
}
