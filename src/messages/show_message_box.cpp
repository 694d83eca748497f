#include "owned.h"
#include "catalogue.h"
#include "resource.h"

#include <cstdarg>
#include <cwchar>

static constexpr wchar_t MESSAGE_BOX_CAPTION[] = L"KOVI";

message_format format_message(wchar_t *buffer, size_t capacity, DWORD message_id, va_list inserts) {
  message_text text = load_message_text(message_id);
  if (!text) return message_format::no_such_message;
  // _vsnwprintf reports a text that does not fit with its terminator as -1 or as the full count.
  int written = _vsnwprintf(buffer, capacity, text.get(), inserts);
  if (written < 0 || static_cast<size_t>(written) >= capacity) {
    buffer[0] = L'\0';
    return message_format::too_long;
  }
  return message_format::formatted;
}

bool window_station_visible(HWINSTA station) {
  USEROBJECTFLAGS flags = {};
  DWORD needed = 0;
  // A station whose flags cannot be read is taken as the interactive one, as before the check.
  if (!station || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

bool windows_visible() { return window_station_visible(GetProcessWindowStation()); }

// A box on a window station nobody sees would wait for ever for its answer: its text goes to
// standard error instead, and it is answered as closed (or No).
static int box_nobody_sees(UINT style, const wchar_t *text) {
  write_text(stderr, text);
  UINT buttons = style & MB_TYPEMASK;
  return buttons == MB_YESNO || buttons == MB_YESNOCANCEL ? IDNO : buttons == MB_OK ? IDOK : IDCANCEL;
}

int show_message_box(HWND owner, UINT style, DWORD message_id, ...) {
  heap_ptr<wchar_t> buffer(static_cast<wchar_t *>(heap_alloc_zero(MESSAGE_BOX_CAPACITY * sizeof(wchar_t))));
  // Without the buffer the box says that the message is missing, as for an unknown one.
  message_format result = message_format::no_such_message;
  if (buffer) {
    va_list inserts;
    va_start(inserts, message_id);
    result = format_message(buffer.get(), MESSAGE_BOX_CAPACITY, message_id, inserts);
    va_end(inserts);
  }
  if (result == message_format::no_such_message)
    return MessageBoxW(nullptr, L"The message which was supposed to go here is missing!", MESSAGE_BOX_CAPTION,
                       MB_ICONWARNING);
  if (result == message_format::too_long)
    return MessageBoxW(nullptr, L"The message which was supposed to go here is too big!", MESSAGE_BOX_CAPTION,
                       MB_ICONWARNING);

  if (!windows_visible()) return box_nobody_sees(style, buffer.get());

  MSGBOXPARAMSW params = {};
  params.cbSize = sizeof params;
  params.hwndOwner = owner;
  params.hInstance = GetModuleHandleW(nullptr);
  params.lpszText = buffer.get();
  params.lpszCaption = MESSAGE_BOX_CAPTION;
  params.dwStyle = style;
  // Style 0 is a plain OK box that shows the program's own icon.
  if (style == 0) {
    params.dwStyle = MB_USERICON;
    params.lpszIcon = MAKEINTRESOURCEW(IDI_KOVI);
  }
  return MessageBoxIndirectW(&params);
}
