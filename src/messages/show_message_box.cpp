/*
 * Expands a message-table text with the caller's inserts and shows it in a modal box, or shows a
 * fixed English warning when the text cannot be prepared.
 */
#include "owned.h"
#include "catalogue.h"
#include "resource.h"

#include <cstdarg>
#include <cwchar>

static constexpr wchar_t MESSAGE_BOX_CAPTION[] = L"KOVI";

int format_message(wchar_t *buffer, size_t capacity, DWORD message_id, va_list inserts) {
  message_text text = load_message_text(message_id);
  if (!text) return 1;
  // _vsnwprintf reports a text that does not fit with its terminator as -1 or as the full count.
  int written = _vsnwprintf(buffer, capacity, text.get(), inserts);
  // With capacity 4, a 4-character text returns 4 and leaves no terminator, so 3 characters is the
  // longest that passes.
  if (written < 0 || static_cast<size_t>(written) >= capacity) {
    buffer[0] = L'\0';
    return 2;
  }
  return 0;
}

int show_message_box(HWND owner, UINT style, DWORD message_id, ...) {
  heap_ptr<wchar_t> buffer(static_cast<wchar_t *>(heap_alloc_zero(MESSAGE_BOX_CAPACITY * sizeof(wchar_t))));
  // Starting at 1 sends a failed allocation to the missing-message box, whose literal text needs
  // no buffer.
  int result = 1;
  if (buffer) {
    va_list inserts;
    va_start(inserts, message_id);
    result = format_message(buffer.get(), MESSAGE_BOX_CAPACITY, message_id, inserts);
    va_end(inserts);
  }
  // Both warning boxes ignore the requested style and offer only OK, so a caller asking a yes/no
  // question can get IDOK.
  if (result == 1)
    return MessageBoxW(nullptr, L"The message which was supposed to go here is missing!", MESSAGE_BOX_CAPTION,
                       MB_ICONWARNING);
  if (result == 2)
    return MessageBoxW(nullptr, L"The message which was supposed to go here is too big!", MESSAGE_BOX_CAPTION,
                       MB_ICONWARNING);

  MSGBOXPARAMSW params = {};
  params.cbSize = sizeof params;
  params.hwndOwner = owner;
  params.hInstance = GetModuleHandleW(nullptr);
  params.lpszText = buffer.get();
  params.lpszCaption = MESSAGE_BOX_CAPTION;
  params.dwStyle = style;
  // Style 0 is a plain OK box that shows the program's own icon.
  if (style == 0) {
    // Without MB_USERICON the lpszIcon below would be ignored.
    params.dwStyle = MB_USERICON;
    params.lpszIcon = MAKEINTRESOURCEW(IDI_KOVI);
  }
  return MessageBoxIndirectW(&params);
}
