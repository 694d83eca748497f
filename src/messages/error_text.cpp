#include "base.h"
#include "catalogue.h"

#include <cwchar>

static constexpr wchar_t NO_MEMORY_FOR_ERROR_TEXT[] = L"<out of memory for error message>";

// Each thread gets one buffer, kept in its TLS slot and reused by every later call on that thread,
// so a text stays valid until the same thread asks for another one.
const wchar_t *error_text(DWORD error) {
  auto *buffer = static_cast<wchar_t *>(TlsGetValue(error_text_slot));
  if (!buffer) {
    buffer = static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, PATH_CAPACITY * sizeof(wchar_t)));
    if (!buffer) return NO_MEMORY_FOR_ERROR_TEXT;
    // Without a slot of its own the buffer could never be found again: give it back rather
    // than lose it on every call.
    if (!TlsSetValue(error_text_slot, buffer)) {
      HeapFree(GetProcessHeap(), 0, buffer);
      return NO_MEMORY_FOR_ERROR_TEXT;
    }
  }
  const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (FormatMessageW(flags, nullptr, error, GetUserDefaultLangID(), buffer, PATH_CAPACITY, nullptr)) return buffer;
  if (FormatMessageW(flags, nullptr, error, 0, buffer, PATH_CAPACITY, nullptr)) return buffer;
  if (_snwprintf(buffer, PATH_CAPACITY - 1, L"system error %lu", error) < 0) return nullptr;
  return buffer;
}
