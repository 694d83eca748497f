#include "settings.h"
#include "owned.h"
#include "catalogue.h"

#include <cwchar>

bool is_default_word(const wchar_t *text) {
  return !text || !*text || names_equal(text, L"default") || names_equal(text, L"*");
}

setting_result value_from_string(const wchar_t *what, value_t *value, const wchar_t *text) {
  value->string = nullptr;
  if (!text || !*text) return SETTING_DEFAULT;
  wchar_t *copy = heap_copy_text(text);
  if (!copy) {
    write_message(stderr, MSG_OUT_OF_MEMORY, what, L"value_from_string()");
    return SETTING_FAILED;
  }
  value->string = copy;
  return SETTING_VALUE;
}

setting_result remove_setting_value(const wchar_t *service_name, HKEY key, const wchar_t *value_name) {
  LONG error = RegDeleteValueW(key, value_name);
  if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) return SETTING_DEFAULT;
  write_message(stderr, MSG_DELETE_VALUE_FAILED, value_name, service_name, error_text(static_cast<DWORD>(error)));
  return SETTING_FAILED;
}

wchar_t *join_value_words(int count, wchar_t *const *words, bool multiline) {
  const wchar_t *separator = multiline ? L"\r\n" : L" ";
  size_t separator_length = wcslen(separator);
  size_t total = 1;
  // Counts a separator for the last word too, which gets none: "a" and "b" with CR LF reserve 1 +
  // 3 + 3 = 7 characters and use 5. The zeroed block supplies the terminator.
  for (int i = 0; i < count; ++i) total += wcslen(words[i]) + separator_length;
  auto *text = static_cast<wchar_t *>(heap_alloc_zero(total * sizeof(wchar_t)));
  if (!text) return nullptr;
  wchar_t *out = text;
  for (int i = 0; i < count; ++i) {
    size_t length = wcslen(words[i]);
    wmemcpy(out, words[i], length);
    out += length;
    if (i + 1 < count) {
      wmemcpy(out, separator, separator_length);
      out += separator_length;
    }
  }
  return text;
}

void wipe_and_free(wchar_t *text) {
  if (!text) return;
  // Must come before the release; unlike a plain memset, this call is not optimised away.
  SecureZeroMemory(text, wcslen(text) * sizeof(wchar_t));
  heap_free(text);
}

bool value_given(const wchar_t *setting_name, const value_t *value) {
  if (value->string) return true;
  write_message(stderr, MSG_NO_DEFAULT_VALUE, setting_name);
  return false;
}

bool read_setting_number(const wchar_t *text, DWORD *number) {
  unsigned long value = 0;
  if (parse_unsigned(text, &value) != number_parse::parsed) return false;
  *number = static_cast<DWORD>(value);
  return true;
}
