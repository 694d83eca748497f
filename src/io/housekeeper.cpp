// The housekeeper: one thread of low priority per service process that compresses rotated copies
// and deletes those that AppRotateKeep and AppRotateKeepDays no longer keep. The threads that move
// the application's output only queue the work, so that a slow disk or a large copy never holds
// up the output; and all work on the copies of a folder happens on this one thread, one job after
// the other, so that a copy is never pruned while it is being compressed.
#include "base.h"
#include "owned.h"
#include "redirection.h"
#include "catalogue.h"

#include <cwchar>

namespace {

void free_job(housekeeping_job *job) {
  if (!job) return;
  heap_free(job->path);
  heap_free(job->newest);
  heap_free(job);
}

bool flag(const volatile LONG *value) { return InterlockedCompareExchange(const_cast<volatile LONG *>(value), 0, 0); }

// Results: false when the housekeeper is closing: the copy stays as it is, for the next start.
bool compress_one(housekeeper *keeper, const wchar_t *plain, wchar_t *compressed) {
  compress_failure failure = {};
  switch (compress_rotated_copy(plain, compressed, &keeper->cancel, &failure)) {
    case compress_result::compressed:
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_COMPRESSED, keeper->service_name, plain, compressed, nullptr);
      return true;
    case compress_result::no_copy: return true;
    case compress_result::cancelled:
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_COMPRESS_LEFT, keeper->service_name, plain, nullptr);
      return false;
    case compress_result::failed:
    case compress_result::plain_kept: break;
  }
  // A disk that is full fails every copy alike: one report until the service starts again.
  if (!keeper->reported_failure) {
    event_log_write(EVENTLOG_WARNING_TYPE, EVT_COMPRESS_FAILED, keeper->service_name, plain, failure.step,
                    failure.on_compressed ? compressed : plain, error_text(failure.error), nullptr);
    keeper->reported_failure = true;
  }
  return true;
}

// Every plain copy of the file: those that a stop or a crash left uncompressed, or whose
// compression did not end (its compressed form is made again), oldest first.
void compress_all(housekeeper *keeper, const wchar_t *path, wchar_t *plain, wchar_t *compressed) {
  rotated_copies found;
  if (list_rotated_copies(path, &found) != list_result::listed) return;
  for (size_t i = 0; i < found.count; ++i) {
    if (flag(&keeper->closing)) return;
    if (!found.entries[i].plain || !rotated_copy_path(&found, i, false, plain, PATH_CAPACITY)) continue;
    if (found.entries[i].compressed && rotated_copy_path(&found, i, true, compressed, PATH_CAPACITY))
      event_log_write(EVENTLOG_INFORMATION_TYPE, EVT_COMPRESS_REDONE, keeper->service_name, compressed, plain, nullptr);
    if (!compress_one(keeper, plain, compressed)) return;
  }
}

// Whether a job queued after this one tends the same file: its pruning, which keeps the newer
// copy of a later rotation, makes this one's needless.
bool pruned_later(housekeeper *keeper, const housekeeping_job *job) {
  EnterCriticalSection(&keeper->lock);
  bool later = false;
  for (const housekeeping_job *next = keeper->first; next && !later; next = next->next)
    later = names_equal(next->path, job->path);
  LeaveCriticalSection(&keeper->lock);
  return later;
}

// Prunes the file's copies keeping the newest rotation's copy. Under the guard: no rotation makes
// a copy meanwhile that the pruning would see without knowing it for the newest.
void prune_copies(housekeeper *keeper, const housekeeping_job *job) {
  rotation_guard guard(keeper);
  if (pruned_later(keeper, job)) return;
  prune_rotated_files(keeper->service_name, job->path, job->keep, job->newest, &keeper->reported_delete);
}

void run_job(housekeeper *keeper, const housekeeping_job *job, wchar_t *plain, wchar_t *compressed) {
  // Pruning first: a copy about to be deleted is not worth compressing.
  prune_copies(keeper, job);
  // Once the service stops only the pruning is done; the compressions wait for the next start.
  if (!job->compress || flag(&keeper->closing)) return;
  if (job->every_copy) {
    compress_all(keeper, job->path, plain, compressed);
  } else if (job->newest) {
    compress_one(keeper, job->newest, compressed);
  }
}

DWORD WINAPI housekeeper_thread(void *parameter) {
  auto *keeper = static_cast<housekeeper *>(parameter);
  // Background mode lowers the thread's disk and memory priority too; where it is not known the
  // lowest thread priority will do.
  if (!SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN))
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
  heap_ptr<wchar_t> names(static_cast<wchar_t *>(heap_alloc_zero(2 * PATH_CAPACITY * sizeof(wchar_t))));
  // Without room for the names the jobs are taken and dropped: the copies stay as they are.
  if (!names)
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"rotated names", L"housekeeper_thread()", nullptr);
  for (;;) {
    housekeeping_job *job = nullptr;
    EnterCriticalSection(&keeper->lock);
    job = keeper->first;
    if (job) {
      keeper->first = job->next;
      if (!keeper->first) keeper->last = nullptr;
    }
    keeper->busy = job != nullptr;
    LeaveCriticalSection(&keeper->lock);
    if (!job) {
      // The queue is worked off: a stop ends the thread here.
      if (flag(&keeper->closing)) return 0;
      WaitForSingleObject(keeper->wake, INFINITE);
      continue;
    }
    if (names) run_job(keeper, job, names.get(), names.get() + PATH_CAPACITY);
    free_job(job);
  }
}

}  // namespace

rotation_guard::rotation_guard(housekeeper *held) : keeper(held) {
  if (keeper) EnterCriticalSection(&keeper->rotations);
}

rotation_guard::~rotation_guard() {
  if (keeper) LeaveCriticalSection(&keeper->rotations);
}

housekeeper *start_housekeeper(const wchar_t *service_name) {
  auto *keeper = static_cast<housekeeper *>(heap_alloc_zero(sizeof(housekeeper)));
  if (!keeper) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"housekeeper", L"start_housekeeper()", nullptr);
    return nullptr;
  }
  keeper->service_name = service_name;
  InitializeCriticalSection(&keeper->lock);
  InitializeCriticalSection(&keeper->rotations);
  keeper->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD error = keeper->wake ? 0 : GetLastError();
  if (!error) {
    keeper->thread = CreateThread(nullptr, 0, housekeeper_thread, keeper, 0, nullptr);
    if (!keeper->thread) error = GetLastError();
  }
  if (!error) return keeper;
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_HOUSEKEEPER_FAILED, service_name, error_text(error), nullptr);
  if (keeper->wake) CloseHandle(keeper->wake);
  DeleteCriticalSection(&keeper->rotations);
  DeleteCriticalSection(&keeper->lock);
  heap_free(keeper);
  return nullptr;
}

bool queue_housekeeping(housekeeper *keeper, const wchar_t *path, const wchar_t *newest, keep_rules keep, bool compress,
                        bool every_copy) {
  if (!keeper || flag(&keeper->closing)) return false;
  auto *job = static_cast<housekeeping_job *>(heap_alloc_zero(sizeof(housekeeping_job)));
  if (job) {
    job->path = heap_copy_text(path);
    job->newest = newest ? heap_copy_text(newest) : nullptr;
    job->keep = keep;
    job->compress = compress;
    job->every_copy = every_copy;
  }
  if (!job || !job->path || (newest && !job->newest)) {
    free_job(job);
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"housekeeping job", L"queue_housekeeping()", nullptr);
    return false;
  }
  EnterCriticalSection(&keeper->lock);
  if (keeper->last) {
    keeper->last->next = job;
  } else {
    keeper->first = job;
  }
  keeper->last = job;
  LeaveCriticalSection(&keeper->lock);
  SetEvent(keeper->wake);
  return true;
}

bool finish_housekeeping(housekeeper *keeper, DWORD timeout_ms) {
  if (!keeper) return true;
  InterlockedExchange(&keeper->closing, 1);
  SetEvent(keeper->wake);
  // The thread prunes what is queued and ends. A compression under way may end within the time;
  // past it, it is told to stop, and its copy stays plain for the next start.
  DWORD grace = timeout_ms > 2 * HOUSEKEEPING_CANCEL_MS ? HOUSEKEEPING_CANCEL_MS : timeout_ms / 2;
  if (WaitForSingleObject(keeper->thread, timeout_ms - grace) == WAIT_OBJECT_0) return true;
  InterlockedExchange(&keeper->cancel, 1);
  return WaitForSingleObject(keeper->thread, grace) == WAIT_OBJECT_0;
}

bool end_housekeeper(housekeeper *keeper, DWORD timeout_ms) {
  if (!keeper) return true;
  // Its own wait below tells whether the thread ended.
  static_cast<void>(finish_housekeeping(keeper, timeout_ms));
  if (WaitForSingleObject(keeper->thread, timeout_ms) != WAIT_OBJECT_0) return false;
  CloseHandle(keeper->thread);
  CloseHandle(keeper->wake);
  DeleteCriticalSection(&keeper->rotations);
  DeleteCriticalSection(&keeper->lock);
  for (housekeeping_job *job = keeper->first; job;) {
    housekeeping_job *next = job->next;
    free_job(job);
    job = next;
  }
  heap_free(keeper);
  return true;
}

bool hand_rotated_copies(const copy_rules &copies, const wchar_t *path, const wchar_t *newest, bool every_copy) {
  return copies.keeper && queue_housekeeping(copies.keeper, path, newest, copies.keep, copies.compress, every_copy);
}
