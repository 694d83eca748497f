#include "config.h"
#include "owned.h"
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

void paint_cells(WORD attribute, SHORT column, SHORT row, DWORD length) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  COORD at = {column, row};
  DWORD done = 0;
  FillConsoleOutputAttribute(output, attribute, length, at, &done);
  FillConsoleOutputCharacterW(output, L' ', length, at, &done);
}

void console_title(const wchar_t *display_name, const wchar_t *service_name, wchar_t *title, size_t capacity) {
  if (!capacity) return;
  const wchar_t *shown = display_name && display_name[0] ? display_name : service_name;
  format_text(title, capacity, L"[%s] %s", L"KOVI", shown);
}

// One row: black over the whole width first, then each run of equal cells of the picture.
static void paint_banner_row(SHORT row) {
  paint_cells(0, 0, row, BANNER_WIDTH);
  if (row < BANNER_TOP || row >= BANNER_TOP + BANNER_PICTURE_ROWS) return;
  const char *cells = banner_picture[row - BANNER_TOP];
  for (SHORT start = 0; start < BANNER_PICTURE_COLUMNS;) {
    SHORT end = start;
    while (end < BANNER_PICTURE_COLUMNS && cells[end] == cells[start]) ++end;
    WORD attribute = banner_attribute(cells[start]);
    if (attribute) paint_cells(attribute, static_cast<SHORT>(BANNER_LEFT + start), row, static_cast<DWORD>(end - start));
    start = end;
  }
}

// Nothing here is reported: a console without title, colours or menu change still serves the
// application, and the title falls back to the service's key name.
void create_service_console(kovi_service_t *service) {
  if (service->app_no_console) return;
  // A process that already has a console keeps it.
  AllocConsole();
  // Closing the window by hand would end the application behind the service's back.
  if (HWND window = GetConsoleWindow()) {
    if (HMENU menu = GetSystemMenu(window, FALSE)) EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_GRAYED);
  }
  wchar_t display_name[SERVICE_NAME_CAPACITY] = {};
  if (owned_service manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)}) {
    DWORD size = static_cast<DWORD>(std::size(display_name));
    if (!GetServiceDisplayNameW(manager.get(), service->name, display_name, &size)) display_name[0] = L'\0';
  }
  wchar_t title[SERVICE_NAME_CAPACITY + 8] = {};
  console_title(display_name, service->name, title, std::size(title));
  SetConsoleTitleW(title);
  for (SHORT row = 0; row < BANNER_ROWS; ++row) paint_banner_row(row);
}
