#include "base.h"
#include "owned.h"
#include "catalogue.h"
#include "scm.h"

#include <cwchar>

SC_HANDLE open_service_manager(DWORD access) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, SERVICES_ACTIVE_DATABASEW, access);
  if (manager) return manager;
  DWORD error = GetLastError();
  if (running_as_administrator) event_log_write(EVENTLOG_ERROR_TYPE, EVT_OPEN_MANAGER_FAILED, nullptr);
  // The caller may still want to know why.
  SetLastError(error);
  return nullptr;
}

SC_HANDLE open_service_manager_reported(DWORD access) {
  SC_HANDLE manager = open_service_manager(access);
  if (!manager) write_message(stderr, MSG_OPEN_MANAGER_FAILED);
  return manager;
}

// The service manager looks key names up without regard to case (its own comparison, not just
// ASCII), so the ordinal comparison that ignores case is the one that tells whether two key names
// are one service's.
static bool same_key_name(const wchar_t *a, const wchar_t *b) {
  return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

bool stored_case_key_name(SC_HANDLE manager, const wchar_t *name, const wchar_t *display, wchar_t *key,
                          size_t capacity) {
  wchar_t found[SERVICE_NAME_CAPACITY] = {};
  DWORD length = static_cast<DWORD>(std::size(found));
  if (!GetServiceKeyNameW(manager, display, found, &length)) return false;
  // A display name may equal another service's key name, or two services may share one display
  // name (the registry can hold what the service manager would refuse): the key name found for
  // it then belongs to another service, and taking it would act on that one.
  if (!same_key_name(found, name) || wcslen(found) >= capacity) return false;
  copy_text(key, capacity, found);
  return true;
}

// The key name in its stored case comes back by way of the display name. When a lookup fails or
// leads to another service, the name as typed stays, so the buffer never holds a half-written
// name or another service's.
static void fill_canonical_name(SC_HANDLE manager, const wchar_t *name, wchar_t *canonical, size_t capacity) {
  wchar_t display[SERVICE_NAME_CAPACITY] = {};
  DWORD display_length = static_cast<DWORD>(std::size(display));
  if (GetServiceDisplayNameW(manager, name, display, &display_length) &&
      stored_case_key_name(manager, name, display, canonical, capacity))
    return;
  copy_text(canonical, capacity, name);
}

// How often the enumeration starts over when a chunk moved nothing on.
constexpr int ENUMERATION_ATTEMPTS = 4;

// One pass over the service database. Results: 1 an entry matched (canonical holds its key
// name), 0 none matched, -1 failure (reported), -2 a chunk moved nothing on.
static int search_display_names(SC_HANDLE manager, const wchar_t *name, wchar_t *canonical, size_t canonical_length) {
  const DWORD types = SERVICE_WIN32 | SERVICE_DRIVER;
  DWORD needed = 0, count = 0, resume = 0;
  if (EnumServicesStatusW(manager, types, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume)) return 0;
  DWORD error = GetLastError();
  if (error != ERROR_MORE_DATA) {
    write_message(stderr, MSG_ENUM_SERVICES_FAILED, error_text(error));
    return -1;
  }
  // Sized once from the size query and reused for every chunk.
  DWORD bytes = needed;
  heap_ptr<ENUM_SERVICE_STATUSW> entries(static_cast<ENUM_SERVICE_STATUSW *>(heap_alloc_zero(bytes)));
  if (!entries) {
    write_message(stderr, MSG_OUT_OF_MEMORY, L"ENUM_SERVICE_STATUS", L"open_service()");
    return -1;
  }
  resume = 0;
  for (;;) {
    DWORD resume_before = resume;
    BOOL complete =
        EnumServicesStatusW(manager, types, SERVICE_STATE_ALL, entries.get(), bytes, &needed, &count, &resume);
    error = complete ? ERROR_SUCCESS : GetLastError();
    if (!complete && error != ERROR_MORE_DATA) {
      write_message(stderr, MSG_ENUM_SERVICES_FAILED, error_text(error));
      return -1;
    }
    for (DWORD i = 0; i < count; ++i) {
      const ENUM_SERVICE_STATUSW &entry = entries.get()[i];
      if (!entry.lpDisplayName || !entry.lpServiceName || !names_equal(entry.lpDisplayName, name)) continue;
      if (wcslen(entry.lpServiceName) >= canonical_length) {
        write_message(stderr, MSG_OUT_OF_MEMORY, L"canonical_name", L"open_service()");
        return -1;
      }
      copy_text(canonical, canonical_length, entry.lpServiceName);
      return 1;
    }
    if (complete) return 0;
    // Some service managers (Wine's) ignore the resume handle and hand out the same first
    // entries again: once services are created between the size query and the read, such a
    // chunk would repeat for ever.
    if (count == 0 || resume == resume_before) return -2;
  }
}

// Results as search_display_names; a pass that stalled starts over with a new size, a few times.
static int find_display_name(SC_HANDLE manager, const wchar_t *name, wchar_t *canonical, size_t canonical_length) {
  for (int attempt = 0; attempt < ENUMERATION_ATTEMPTS; ++attempt) {
    int found = search_display_names(manager, name, canonical, canonical_length);
    if (found != -2) return found;
  }
  write_message(stderr, MSG_ENUM_SERVICES_FAILED, error_text(ERROR_MORE_DATA));
  return -1;
}

SC_HANDLE open_service(SC_HANDLE manager, const wchar_t *name, DWORD access, wchar_t *canonical,
                       size_t canonical_length) {
  SC_HANDLE service = OpenServiceW(manager, name, access);
  if (service) {
    if (canonical && canonical != name) fill_canonical_name(manager, name, canonical, canonical_length);
    return service;
  }
  DWORD error = GetLastError();
  if (error != ERROR_SERVICE_DOES_NOT_EXIST || !canonical) {
    write_message(stderr, MSG_OPEN_SERVICE_FAILED, error_text(error));
    return nullptr;
  }
  int found = find_display_name(manager, name, canonical, canonical_length);
  if (found < 0) return nullptr;
  // A match opens the service by its key name; no match repeats the open by name, which fails
  // again and says that the service does not exist.
  return open_service(manager, found ? canonical : name, access, nullptr, 0);
}
