#include "base.h"
#include "owned.h"
#include "catalogue.h"

#include <cstdarg>
#include <cwchar>

WORD collect_event_inserts(va_list inserts, const wchar_t **strings) {
  WORD count = 0;
  while (count < EVENT_INSERTS_MAX) {
    const wchar_t *s = va_arg(inserts, const wchar_t *);
    if (!s) break;
    strings[count++] = s;
  }
  return count;
}

// The source is registered once and kept for the life of the process: a registration stays valid
// on every thread, and registering and releasing it around every entry cost several calls to the
// event log on each start and stop. Threads that write their first entries at once wait for the
// one registration instead of making one each. A registration that fails is tried again with the
// next entry: a one-time initialisation whose function fails is not complete.
// The handle is kept beside the one-time initialisation, not in its context, whose low two bits
// belong to the system: an event source handle need not have them clear.
static HANDLE registered_source = nullptr;

static BOOL CALLBACK register_event_source(PINIT_ONCE, void *, void **) {
  registered_source = RegisterEventSourceW(nullptr, EVENT_SOURCE);
  return registered_source != nullptr;
}

static HANDLE event_source() {
  static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
  if (!InitOnceExecuteOnce(&once, register_event_source, nullptr, nullptr)) return nullptr;
  return registered_source;
}

void event_log_write(WORD type, DWORD message_id, ...) {
  HANDLE source = event_source();
  if (!source) return;
  const wchar_t *strings[EVENT_INSERTS_MAX] = {};
  va_list inserts;
  va_start(inserts, message_id);
  WORD count = collect_event_inserts(inserts, strings);
  va_end(inserts);
  ReportEventW(source, type, 0, message_id, nullptr, count, 0, count ? strings : nullptr, nullptr);
}

event_source_registration create_messages() {
  wchar_t key_path[255] = {};
  // _snwprintf gives -1 when the text and its terminator do not fit.
  if (_snwprintf(key_path, std::size(key_path) - 1, L"%s", EVENT_SOURCE_KEY) < 0) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"eventlog registry", L"create_messages()", nullptr);
    return event_source_registration::path_too_long;
  }
  owned_key key;
  LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                               key.put(), nullptr);
  if (error != ERROR_SUCCESS) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OPEN_KEY_FAILED, key_path, error_text(static_cast<DWORD>(error)), nullptr);
    return event_source_registration::key_not_opened;
  }
  // Written again on every service start, so that moving the executable repairs the rendering of
  // the entries in the event viewer.
  heap_ptr<wchar_t> path(static_cast<wchar_t *>(heap_alloc_zero(PATH_CAPACITY * sizeof(wchar_t))));
  if (path) {
    DWORD length = GetModuleFileNameW(nullptr, path.get(), PATH_CAPACITY);
    if (length && length < PATH_CAPACITY)
      RegSetValueExW(key.get(), L"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE *>(path.get()),
                     (length + 1) * sizeof(wchar_t));
  }
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(key.get(), L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&types), sizeof types);
  return event_source_registration::registered;
}
