#include "config.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>
#include <iterator>

format_result registry_key_path(const wchar_t *service_name, const wchar_t *subkey, wchar_t *path, size_t capacity) {
  if (!capacity) return format_result::too_long;
  ZeroMemory(path, capacity * sizeof(wchar_t));
  format_result made = subkey
      ? format_text(path, capacity, L"SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters\\%s", service_name, subkey)
      : format_text(path, capacity, L"SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters", service_name);
  if (made != format_result::formatted) path[0] = L'\0';
  return made;
}

// Null on failure (logged). Reads create the key too, so a service without a Parameters key is
// left with an empty one.
HKEY open_registry(const wchar_t *service_name, const wchar_t *subkey, REGSAM access) {
  wchar_t path[REGISTRY_PATH_CAPACITY];
  if (registry_key_path(service_name, subkey, path, std::size(path)) != format_result::formatted) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"KOVI_REGISTRY", L"open_registry()", nullptr);
    return nullptr;
  }
  HKEY key = nullptr;
  LONG error =
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr);
  if (error != ERROR_SUCCESS) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OPEN_KEY_FAILED, path, error_text(static_cast<DWORD>(error)), nullptr);
    return nullptr;
  }
  return key;
}

// Null when the key is not there (*error ERROR_FILE_NOT_FOUND, not logged) or can't be opened
// (logged). Nothing is created: a read leaves the registry as it found it.
HKEY open_registry_existing(const wchar_t *service_name, const wchar_t *subkey, REGSAM access, LONG *error) {
  wchar_t path[REGISTRY_PATH_CAPACITY];
  *error = ERROR_FILE_NOT_FOUND;
  // A name too long for the path can't have a key of its own.
  if (registry_key_path(service_name, subkey, path, std::size(path)) != format_result::formatted) return nullptr;
  HKEY key = nullptr;
  *error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &key);
  if (*error == ERROR_SUCCESS) return key;
  if (*error != ERROR_FILE_NOT_FOUND)
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OPEN_KEY_FAILED, path, error_text(static_cast<DWORD>(*error)), nullptr);
  return nullptr;
}

// A text is taken whole or not at all.
string_read get_string(HKEY key, const wchar_t *value_name, wchar_t *buffer, size_t capacity, bool expand, bool unquote,
                       bool must_exist) {
  // Neither buffer is cleared beyond its first character: the record's text buffers are large and
  // mostly unused, and a page that is never written takes no memory. What the registry returns is
  // terminated below, whatever the scratch held before.
  heap_ptr<wchar_t> scratch(static_cast<wchar_t *>(HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(wchar_t))));
  if (!scratch) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, value_name, L"get_string()", nullptr);
    return string_read::out_of_memory;
  }
  if (capacity) buffer[0] = L'\0';
  DWORD type = REG_NONE;
  DWORD bytes = static_cast<DWORD>(capacity * sizeof(wchar_t));
  LONG error = RegQueryValueExW(key, value_name, nullptr, &type, reinterpret_cast<BYTE *>(scratch.get()), &bytes);
  if (error == ERROR_SUCCESS) {
    // The stored data need not end with a null (nor be of a string type): it counts as a text
    // only when a terminator is inside it or fits after it.
    size_t characters = bytes / sizeof(wchar_t);
    if (!wmemchr(scratch.get(), L'\0', characters)) {
      if (characters < capacity)
        scratch.get()[characters] = L'\0';
      else
        error = ERROR_MORE_DATA;
    }
  }
  if (error != ERROR_SUCCESS) {
    if (error == ERROR_FILE_NOT_FOUND && !must_exist) return string_read::read;
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_READ_VALUE_FAILED, value_name, error_text(static_cast<DWORD>(error)),
                    nullptr);
    return string_read::read_error;
  }
  if (unquote) unquote_text(scratch.get());
  if (expand && type == REG_EXPAND_SZ) {
    DWORD needed = ExpandEnvironmentStringsW(scratch.get(), buffer, static_cast<DWORD>(capacity));
    DWORD expand_error = needed ? ERROR_INSUFFICIENT_BUFFER : GetLastError();
    if (!needed || needed > capacity) {
      buffer[0] = L'\0';
      event_log_write(EVENTLOG_ERROR_TYPE, EVT_EXPAND_VALUE_FAILED, scratch.get(), error_text(expand_error), nullptr);
      return string_read::expansion_error;
    }
    return string_read::read;
  }
  wcscpy(buffer, scratch.get());
  return string_read::read;
}

// Returns the registry's error. A number is one to four bytes of any type; a shorter datum is
// read as the low bytes of zero. A value of no bytes holds no number at all: taken as 0 it would
// silently turn a timeout into none or a creation disposition into one CreateFile refuses, so it
// fails the read as any other datum that is not a number does.
LONG query_number(HKEY key, const wchar_t *value_name, DWORD *number, DWORD *type) {
  DWORD data = 0, bytes = sizeof data, stored = REGISTRY_TYPE_NOT_RETURNED;
  LONG error = RegQueryValueExW(key, value_name, nullptr, &stored, reinterpret_cast<BYTE *>(&data), &bytes);
  if (type) *type = stored;
  if (error == ERROR_SUCCESS && bytes == 0) error = ERROR_INVALID_DATA;
  if (error == ERROR_SUCCESS) *number = data;
  return error;
}

// NUMBER_UNREADABLE for example when more than four bytes are stored.
number_read get_number(HKEY key, const wchar_t *value_name, DWORD *number, bool must_exist) {
  LONG error = query_number(key, value_name, number, nullptr);
  if (error == ERROR_SUCCESS) return NUMBER_READ;
  if (error == ERROR_FILE_NOT_FOUND && !must_exist) return NUMBER_ABSENT;
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_READ_VALUE_FAILED, value_name, error_text(static_cast<DWORD>(error)),
                  nullptr);
  return error == ERROR_FILE_NOT_FOUND ? NUMBER_MISSING : NUMBER_UNREADABLE;
}

// No result: the number is the stored one or the default. An absent value is no problem; a value
// of another type that cannot be a number gets the caller's warning, naming the default.
void get_number_or_default(const wchar_t *service_name, HKEY key, const wchar_t *value_name, DWORD *number,
                           DWORD default_value, DWORD warning_message) {
  DWORD type = REGISTRY_TYPE_NOT_RETURNED;
  LONG error = query_number(key, value_name, number, &type);
  if (error == ERROR_SUCCESS) return;
  *number = default_value;
  if (error == ERROR_FILE_NOT_FOUND) return;
  if (type == REG_DWORD || type == REGISTRY_TYPE_NOT_RETURNED) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_READ_VALUE_FAILED, value_name, error_text(static_cast<DWORD>(error)),
                    nullptr);
    return;
  }
  number_text text(default_value);
  event_log_write(EVENTLOG_WARNING_TYPE, warning_message, service_name, value_name, text.text, nullptr);
}

static value_write set_value(HKEY key, const wchar_t *value_name, DWORD type, const void *data, DWORD bytes) {
  LONG error = RegSetValueExW(key, value_name, 0, type, static_cast<const BYTE *>(data), bytes);
  if (error == ERROR_SUCCESS) return value_write::written;
  event_log_write(EVENTLOG_ERROR_TYPE, EVT_WRITE_VALUE_FAILED, value_name, error_text(static_cast<DWORD>(error)),
                  nullptr);
  return value_write::failed;
}

value_write set_number(HKEY key, const wchar_t *value_name, DWORD number) {
  return set_value(key, value_name, REG_DWORD, &number, sizeof number);
}

static value_write set_text(HKEY key, const wchar_t *value_name, DWORD type, const wchar_t *text) {
  if (!text) text = L"";
  return set_value(key, value_name, type, text, static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t)));
}

value_write set_expand_string(HKEY key, const wchar_t *value_name, const wchar_t *text) {
  return set_text(key, value_name, REG_EXPAND_SZ, text);
}

value_write set_string(HKEY key, const wchar_t *value_name, const wchar_t *text) {
  return set_text(key, value_name, REG_SZ, text);
}

value_write set_multi_string(HKEY key, const wchar_t *value_name, const wchar_t *list, DWORD length) {
  return set_value(key, value_name, REG_MULTI_SZ, list, static_cast<DWORD>(length * sizeof(wchar_t)));
}

void delete_value(HKEY key, const wchar_t *value_name) { RegDeleteValueW(key, value_name); }

// Only `length` characters of the list are looked at, and the text gets one null more than its
// reported size, so a list stored without its final nulls still gives a terminated text.
list_conversion list_to_text(const wchar_t *list, DWORD length, wchar_t **text, DWORD *text_length) {
  *text = nullptr;
  *text_length = 0;
  if (!length) return list_conversion::converted;
  DWORD separators = 0;
  for (DWORD i = 0; i + 1 < length; ++i)
    if (!list[i] && list[i + 1]) ++separators;
  DWORD size = length + separators;
  auto *out = static_cast<wchar_t *>(heap_alloc_zero((static_cast<size_t>(size) + 1) * sizeof(wchar_t)));
  if (!out) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"text", L"list_to_text()", nullptr);
    return list_conversion::out_of_memory;
  }
  DWORD k = 0;
  for (DWORD i = 0; i < length; ++i) {
    if (!list[i] && i + 1 < length && list[i + 1]) {
      out[k++] = L'\r';
      out[k++] = L'\n';
    } else {
      out[k++] = list[i];
    }
  }
  *text = out;
  *text_length = size;
  return list_conversion::converted;
}

static bool is_line_break(const wchar_t *text, DWORD length, DWORD at) {
  return at + 1 < length && text[at] == L'\r' && text[at + 1] == L'\n';
}

// Line breaks at the start and runs of CR LF collapse to
// one, except a break that ends the text; so blank lines between CR LF breaks vanish. With bare
// LF breaks a blank line stays, and its empty entry ends the list.
list_conversion text_to_list(wchar_t *text, DWORD length, wchar_t **list, DWORD *list_length) {
  *list = nullptr;
  *list_length = 0;
  if (!length) return list_conversion::converted;
  // One pass in place does what removing the pairs again and again would: a pair is dropped
  // when nothing has been kept yet or when another pair follows it, unless it ends the text.
  DWORD kept = 0;
  for (DWORD i = 0; i < length;) {
    if (is_line_break(text, length, i) && i + 2 < length && (kept == 0 || is_line_break(text, length, i + 2))) {
      i += 2;
      continue;
    }
    text[kept++] = text[i++];
  }
  DWORD characters = 0;
  for (DWORD i = 0; i < kept; ++i) {
    if (text[i] == L'\r') continue;
    text[characters++] = text[i] == L'\n' ? L'\0' : text[i];
  }
  DWORD size = characters + 2;
  auto *out = static_cast<wchar_t *>(heap_alloc_zero(static_cast<size_t>(size) * sizeof(wchar_t)));
  if (!out) {
    event_log_write(EVENTLOG_ERROR_TYPE, EVT_OUT_OF_MEMORY, L"list", L"text_to_list()", nullptr);
    return list_conversion::out_of_memory;
  }
  wmemcpy(out, text, characters);
  *list = out;
  *list_length = size;
  return list_conversion::converted;
}
