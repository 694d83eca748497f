// Service records for the tests, released with the record's own cleanup.
#pragma once

#include <windows.h>

#include <cwchar>
#include <memory>
#include <string>

#include "config.h"
#include "harness/registry.h"

struct record_deleter {
  void operator()(kovi_service_t *service) const { cleanup_kovi_service(service); }
};
using test_record = std::unique_ptr<kovi_service_t, record_deleter>;

// A fresh record named after the scratch key; with defaults as the installer and the editor set them.
inline test_record make_record(const scratch_key &key, bool defaults = true) {
  test_record record(alloc_kovi_service());
  if (record) {
    if (defaults) set_service_defaults(record.get());
    wcsncpy(record->name, key.name.c_str(), SERVICE_NAME_CAPACITY - 1);
  }
  return record;
}

// The text with the test process's environment variables expanded.
inline std::wstring expanded(const wchar_t *text) {
  wchar_t buffer[32767] = {};
  ExpandEnvironmentStringsW(text, buffer, 32767);
  return buffer;
}
