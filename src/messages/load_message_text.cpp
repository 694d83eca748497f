#include "catalogue.h"

#include <cwchar>

// FormatMessage allocates at least this many characters, enough for any text of the table.
static constexpr DWORD MESSAGE_TEXT_MINIMUM = 65535;
static constexpr size_t UNKNOWN_MESSAGE_CAPACITY = 32;

message_text load_message_text_in(DWORD message_id, LANGID language) {
  wchar_t *text = nullptr;
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                     nullptr, message_id, language, reinterpret_cast<wchar_t *>(&text), MESSAGE_TEXT_MINIMUM, nullptr);
  if (!length) return message_text();
  return message_text(text);
}

// The user's own language first, then its primary language (a French-Canadian or Swiss-Italian
// user reads the French or Italian texts, as the dialogs show them); then the system's search
// order, which ends with US English, so a user language the table lacks gets English.
message_text load_message_text(DWORD message_id) {
  LANGID user = GetUserDefaultLangID();
  message_text text = load_message_text_in(message_id, user);
  LANGID primary = MAKELANGID(PRIMARYLANGID(user), SUBLANG_DEFAULT);
  if (!text && primary != user) text = load_message_text_in(message_id, primary);
  if (!text) text = load_message_text_in(message_id, 0);
  if (text) return text;
  auto *fallback = static_cast<wchar_t *>(LocalAlloc(LPTR, UNKNOWN_MESSAGE_CAPACITY * sizeof(wchar_t)));
  if (!fallback) return message_text();
  _snwprintf(fallback, UNKNOWN_MESSAGE_CAPACITY - 1, L"system error %lu", message_id);
  return message_text(fallback);
}
