#include "config.h"
#include "base.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>

// A heap copy of the whole block, or null for a null or empty block and on failure (logged).
wchar_t *copy_environment_block(const wchar_t *block) {
  if (!block || !*block) return nullptr;
  size_t length = list_length(block);
  auto *copy = static_cast<wchar_t *>(heap_alloc_zero(length * sizeof(wchar_t)));
  if (!copy) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"environment", L"copy_environment_block()", nullptr);
    return nullptr;
  }
  wmemcpy(copy, block, length);
  return copy;
}

// The text with the variables of the process environment expanded (undefined ones stay as
// written), as a new heap string; null on failure (logged).
wchar_t *expand_environment_string(const wchar_t *text) {
  DWORD needed = ExpandEnvironmentStringsW(text, nullptr, 0);
  if (!needed) {
    DWORD error = GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_EXPAND_VALUE_FAILED, text, error_text(error), nullptr);
    return nullptr;
  }
  heap_ptr<wchar_t> expanded(static_cast<wchar_t *>(heap_alloc_zero(static_cast<size_t>(needed) * sizeof(wchar_t))));
  if (!expanded) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"ExpandEnvironmentStrings()", L"expand_environment_string",
                    nullptr);
    return nullptr;
  }
  // Another thread may have changed the environment since the size was asked for.
  DWORD written = ExpandEnvironmentStringsW(text, expanded.get(), needed);
  if (!written || written > needed) {
    DWORD error = written ? ERROR_INSUFFICIENT_BUFFER : GetLastError();
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_EXPAND_VALUE_FAILED, text, error_text(error), nullptr);
    return nullptr;
  }
  return expanded.release();
}

// The hidden per-drive entries ("=C:=C:\dir") stand at the front of a block that Windows gives out.
const wchar_t *skip_hidden_entries(const wchar_t *block) {
  if (!block) return nullptr;
  while (*block == L'=') block = next_list_entry(block);
  return block;
}

// Returns the number of entries whose variable could not be set or deleted. Entries are applied
// in order, so a value can refer to a variable that an earlier entry of the same block set.
int apply_environment_block(const wchar_t *block, bool set) {
  if (!block) return 0;
  int failures = 0;
  for (const wchar_t *entry = block; *entry; entry = next_list_entry(entry)) {
    const wchar_t *equals = wcschr(entry, L'=');
    if (!equals) continue;
    size_t name_length = static_cast<size_t>(equals - entry);
    heap_ptr<wchar_t> name(static_cast<wchar_t *>(heap_alloc_zero((name_length + 1) * sizeof(wchar_t))));
    if (!name) {
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"environment", L"apply_environment_block()", nullptr);
      ++failures;
      continue;
    }
    wmemcpy(name.get(), entry, name_length);
    BOOL done = FALSE;
    if (set) {
      const wchar_t *value = equals + 1;
      heap_ptr<wchar_t> expanded(expand_environment_string(value));
      done = SetEnvironmentVariableW(name.get(), expanded ? expanded.get() : value);
    } else {
      done = SetEnvironmentVariableW(name.get(), nullptr);
    }
    if (!done) ++failures;
  }
  return failures;
}

// Deletes every variable of the process environment but the leading hidden entries. Returns the
// number of failures (1 when the environment could not be taken).
int clear_environment() {
  wchar_t *environment = GetEnvironmentStringsW();
  if (!environment) return 1;
  int failures = apply_environment_block(skip_hidden_entries(environment), false);
  FreeEnvironmentStringsW(environment);
  return failures;
}

int replace_environment(const wchar_t *block) {
  int failures = clear_environment();
  return failures + apply_environment_block(skip_hidden_entries(block), true);
}

// The block is copied first: replace_environment deletes variables while it walks its block,
// and the caller's block may be the one the environment functions handed out.
void restore_environment(const wchar_t *block) {
  heap_ptr<wchar_t> copy(copy_environment_block(block));
  if (copy) replace_environment(copy.get());
}

// Windows checks a
// block only when it creates a process with it, so one is created, suspended, and ended at once.
environment_test test_environment_block(const wchar_t *block) {
  heap_ptr<wchar_t> path(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  if (!path) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"path", L"test_environment_block()", nullptr);
    return environment_test::failed;
  }
  DWORD length = GetModuleFileNameW(nullptr, path.get(), PATH_CAPACITY);
  if (!length || length >= PATH_CAPACITY) return environment_test::failed;
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(path.get(), nullptr, nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED,
                      const_cast<wchar_t *>(block), nullptr, &startup, &process))
    return GetLastError() == ERROR_INVALID_PARAMETER ? environment_test::rejected : environment_test::failed;
  owned_handle thread(process.hThread);
  owned_handle created(process.hProcess);
  TerminateProcess(created.get(), 0);
  return environment_test::acceptable;
}
