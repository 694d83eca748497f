// A run-time state of the service role for the tests that drive its functions directly.
#pragma once

#include <windows.h>

#include <cwchar>

#include "config.h"
#include "harness/records.h"
#include "runtime_internal.h"

// The state as service_main makes it, over a fresh record named `name`; the record goes with it.
struct test_runtime {
  test_record record{alloc_kovi_service()};
  service_runtime state{};

  explicit test_runtime(const wchar_t *name = L"") {
    state.settings = record.get();
    if (record) wcsncpy(record->name, name, SERVICE_NAME_CAPACITY - 1);
  }
  test_runtime(const test_runtime &) = delete;
  test_runtime &operator=(const test_runtime &) = delete;
  explicit operator bool() const { return record != nullptr; }
  service_runtime *get() { return &state; }
  service_runtime *operator->() { return &state; }
};
