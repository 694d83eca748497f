#include "gui.h"

#include <commctrl.h>
#include <iterator>

// Showing a tab is what a click on its title, the keys that switch tabs and a refused field all
// lead to; it calls nothing of the window's actions.
int current_tab;

void select_tab(HWND window) {
  int selected = static_cast<int>(SendDlgItemMessageW(window, IDC_TABS, TCM_GETCURSEL, 0, 0));
  if (selected < 0 || selected >= TAB_COUNT || selected == current_tab) return;
  if (tab_pages[current_tab]) ShowWindow(tab_pages[current_tab], SW_HIDE);
  if (tab_pages[selected]) ShowWindow(tab_pages[selected], SW_SHOWDEFAULT);
  SetFocus(GetDlgItem(window, IDOK));
  current_tab = selected;
}

void show_field(HWND window, int tab, int control) {
  HWND field = tab < 0 ? GetDlgItem(window, control) : tab_pages[tab] ? GetDlgItem(tab_pages[tab], control) : nullptr;
  if (tab >= 0 && tab != current_tab) {
    SendDlgItemMessageW(window, IDC_TABS, TCM_SETCURSEL, static_cast<WPARAM>(tab), 0);
    select_tab(window);
  }
  if (!field) return;
  // The dialog manager's own way moves the default button along, as a Tab to the field would.
  SendMessageW(window, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(field), TRUE);
  wchar_t window_class[8] = {};
  GetClassNameW(field, window_class, static_cast<int>(std::size(window_class)));
  if (!lstrcmpiW(window_class, L"Edit")) SendMessageW(field, EM_SETSEL, 0, -1);
}
