#include "entry.h"
#include "catalogue.h"

static constexpr wchar_t KOVI_VERSION[] = L"0.0";
static constexpr wchar_t KOVI_BUILD[] = L"64-bit";
static constexpr wchar_t KOVI_DATE[] = L"29/09/2015";

int show_usage(int code) {
  if (has_console_window())
    write_message(stderr, MSG_USAGE, KOVI_VERSION, KOVI_BUILD, KOVI_DATE);
  else
    show_message_box(nullptr, 0, MSG_USAGE, KOVI_VERSION, KOVI_BUILD, KOVI_DATE);
  return code;
}
