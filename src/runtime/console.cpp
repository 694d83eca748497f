#include "config.h"
#include "owned.h"
#include "runtime.h"
#include "runtime_internal.h"

#include <cwchar>
#include <iterator>

// KOVI in block letters. The edges sit below and to the right of the faces, as a shadow would.
const char banner_picture[BANNER_PICTURE_ROWS][BANNER_PICTURE_COLUMNS + 1] = {
    "###         ###       #########       ###         ###    #########  ",
    "###+        ###+      #########+      ###+        ###+   #########+ ",
    "###+     ### +++   ### ++++++++###    ###+        ###+    ++###++++ ",
    "###+     ###+      ###+        ###+   ###+        ###+      ###+    ",
    "###+  ### +++      ###+        ###+   ###+        ###+      ###+    ",
    "###+  ###+         ###+        ###+   ###+        ###+      ###+    ",
    "###### +++         ###+        ###+   ###+        ###+      ###+    ",
    "######+            ###+        ###+   ###+        ###+      ###+    ",
    "######+            ###+        ###+    ++###   ### +++      ###+    ",
    "######+            ###+        ###+      ###+  ###+         ###+    ",
    "###+++###          ###+        ###+      ###+  ###+         ###+    ",
    "###+  ###+         ###+        ###+      ###+  ###+         ###+    ",
    "###+   ++###       ###+        ###+       ++### +++         ###+    ",
    "###+     ###+      ###+        ###+         ###+            ###+    ",
    "###+      ++###     ++######### +++         ###+         #########  ",
    "###+        ###+      #########+            ###+         #########+ ",
    " +++         +++       +++++++++             +++          +++++++++ ",
};

WORD banner_attribute(char cell) {
  if (cell == '#') return BANNER_FACE;
  if (cell == '+') return BANNER_EDGE;
  return 0;
}

void console_title(const wchar_t *display_name, const wchar_t *service_name, wchar_t *title, size_t capacity) {
  if (!capacity) return;
  const wchar_t *shown = display_name && display_name[0] ? display_name : service_name;
  // A title too long is cut.
  static_cast<void>(format_text(title, capacity, L"[%s] %s", L"KOVI", shown));
}

void banner_cells(CHAR_INFO *cells) {
  for (SHORT row = 0; row < BANNER_ROWS; ++row) {
    for (SHORT column = 0; column < BANNER_WIDTH; ++column) {
      CHAR_INFO &cell = cells[row * BANNER_WIDTH + column];
      cell.Char.UnicodeChar = L' ';
      bool in_picture = row >= BANNER_TOP && row < BANNER_TOP + BANNER_PICTURE_ROWS && column >= BANNER_LEFT &&
          column < BANNER_LEFT + BANNER_PICTURE_COLUMNS;
      cell.Attributes = in_picture ? banner_attribute(banner_picture[row - BANNER_TOP][column - BANNER_LEFT]) : 0;
    }
  }
}

// The whole banner in one call: each call to the console is a round trip to the console host,
// and filling it run by run took over four hundred of them.
void paint_banner() {
  CHAR_INFO cells[BANNER_ROWS * BANNER_WIDTH];
  banner_cells(cells);
  SMALL_RECT region = {0, 0, BANNER_WIDTH - 1, BANNER_ROWS - 1};
  WriteConsoleOutputW(GetStdHandle(STD_OUTPUT_HANDLE), cells, COORD{BANNER_WIDTH, BANNER_ROWS}, COORD{0, 0}, &region);
}

namespace {

// Set by open_service_console_early, cleared by the launch that takes the console over.
bool console_opened_early = false;
// The standard handles before AllocConsole replaced them with the console's.
HANDLE handles_before_console[3];
constexpr DWORD STANDARD_HANDLES[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

}  // namespace

// AllocConsole returns before the console host is ready, and the first request to the console
// waits for it, about a hundred milliseconds under some systems. Whether the application wants a
// console is only known once the parameters are loaded.
void open_service_console_early() {
  for (int i = 0; i < 3; ++i) handles_before_console[i] = GetStdHandle(STANDARD_HANDLES[i]);
  console_opened_early = AllocConsole() != FALSE;
}

void close_service_console_early() {
  if (!console_opened_early) return;
  FreeConsole();
  console_opened_early = false;
  for (int i = 0; i < 3; ++i) SetStdHandle(STANDARD_HANDLES[i], handles_before_console[i]);
}

// Nothing here is reported: a console without title, colours or menu change still serves the
// application, and the title falls back to the service's key name.
void create_service_console(const kovi_service_t *service, service_console *console) {
  *console = {};
  bool early = console_opened_early;
  console_opened_early = false;
  if (service->app_no_console) {
    if (early) FreeConsole();
    return;
  }
  // A process that already has a console keeps it.
  if (!early) AllocConsole();
  console->present = true;
  // Nothing here asks the console itself, whose host may still be starting.
  wchar_t display_name[SERVICE_NAME_CAPACITY] = {};
  if (owned_service manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)}) {
    DWORD size = static_cast<DWORD>(std::size(display_name));
    if (!GetServiceDisplayNameW(manager.get(), service->name, display_name, &size)) display_name[0] = L'\0';
  }
  console_title(display_name, service->name, console->title, std::size(console->title));
}

void dress_service_console(service_console *console) {
  if (!console->present) return;
  console->window = GetConsoleWindow();
  SetConsoleTitleW(console->title);
  paint_banner();
}

// Closing the window by hand would end the application behind the service's back.
void disable_console_close(const service_console *console) {
  if (!console->window) return;
  if (HMENU menu = GetSystemMenu(console->window, FALSE)) EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
}
