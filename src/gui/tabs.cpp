#include "catalogue.h"
#include "gui.h"

#include <commctrl.h>

namespace {

struct tab_t {
  DWORD title;
  int page;
};
constexpr tab_t tabs[TAB_COUNT] = {
    {MSG_TAB_APPLICATION, IDD_APPLICATION},   {MSG_TAB_DETAILS, IDD_DETAILS}, {MSG_TAB_LOGON, IDD_LOGON},
    {MSG_TAB_DEPENDENCIES, IDD_DEPENDENCIES}, {MSG_TAB_PROCESS, IDD_PROCESS}, {MSG_TAB_SHUTDOWN, IDD_SHUTDOWN},
    {MSG_TAB_EXIT_ACTIONS, IDD_APPEXIT},      {MSG_TAB_IO, IDD_IO},           {MSG_TAB_ROTATION, IDD_ROTATION},
    {MSG_TAB_ENVIRONMENT, IDD_ENVIRONMENT},
};
constexpr tab_t unmanaged_first_tab = {MSG_TAB_SERVICE, IDD_NATIVE};

// The most characters each text field takes, so that what the user types always fits the
// record's buffer whole. Texts put in by other means are checked when they are read.
struct field_limit {
  int tab, control;
  // Includes the final null; build_tabs therefore allows one character less.
  size_t capacity;
};
constexpr field_limit field_limits[] = {
    {TAB_APPLICATION, IDC_PATH, APPLICATION_CAPACITY},
    {TAB_APPLICATION, IDC_DIR, APP_DIRECTORY_CAPACITY},
    {TAB_APPLICATION, IDC_ARGUMENTS, APP_PARAMETERS_CAPACITY},
    {TAB_DETAILS, IDC_DISPLAYNAME, SERVICE_NAME_CAPACITY},
    {TAB_DETAILS, IDC_DESCRIPTION, DESCRIPTION_CAPACITY},
    {TAB_SHUTDOWN, IDC_KILL_CONSOLE, NUMBER_CAPACITY},
    {TAB_SHUTDOWN, IDC_KILL_WINDOW, NUMBER_CAPACITY},
    {TAB_SHUTDOWN, IDC_KILL_THREADS, NUMBER_CAPACITY},
    {TAB_APPEXIT, IDC_THROTTLE, NUMBER_CAPACITY},
    {TAB_APPEXIT, IDC_RESTART_DELAY, NUMBER_CAPACITY},
    {TAB_IO, IDC_STDIN, STREAM_PATH_CAPACITY},
    {TAB_IO, IDC_STDOUT, STREAM_PATH_CAPACITY},
    {TAB_IO, IDC_STDERR, STREAM_PATH_CAPACITY},
    {TAB_ROTATION, IDC_ROTATE_SECONDS, NUMBER_CAPACITY},
    {TAB_ROTATION, IDC_ROTATE_BYTES_LOW, NUMBER_CAPACITY},
};

void add_list_texts(HWND page, int control, const DWORD *messages, size_t count, UINT add_message) {
  for (size_t i = 0; i < count; ++i) {
    message_text text = load_message_text(messages[i]);
    // A text that fails to load is added as an empty one, since skipping it would shift the later
    // entries and change what their positions mean.
    SendDlgItemMessageW(page, control, add_message, 0, reinterpret_cast<LPARAM>(text ? text.get() : L""));
  }
}

// A column of the CPU list at 96 dpi: two digits of the dialog's font and a margin.
constexpr int CPU_COLUMN_WIDTH = 16;

void fill_cpu_list(HWND page) {
  HWND list = GetDlgItem(page, IDC_AFFINITY);
  if (!list) return;
  int count = processor_count();
  int column_width = scale_to_dpi(CPU_COLUMN_WIDTH, window_dpi(page));
  SendMessageW(list, LB_SETCOLUMNWIDTH, static_cast<WPARAM>(column_width), 0);
  for (int i = 0; i < count; ++i) {
    SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(number_text(static_cast<DWORD>(i)).text));
  }
  RECT rectangle, client;
  GetWindowRect(list, &rectangle);
  GetClientRect(list, &client);
  SIZE size = {rectangle.right - rectangle.left, rectangle.bottom - rectangle.top};
  int item_height = static_cast<int>(SendMessageW(list, LB_GETITEMHEIGHT, 0, 0));
  // The font grows with the DPI but not always in step with the dialog units: the rows a column
  // holds are what the list's own height holds (four at 96 dpi, five at 144 under Wine).
  int rows = item_height > 0 ? client.bottom / item_height : 0;
  if (rows > 0 && cpu_list_size(count, rows, column_width, item_height, &size))
    SetWindowPos(list, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOOWNERZORDER);
  SendMessageW(list, LB_SELITEMRANGE, TRUE, MAKELPARAM(0, count));
}

void set_initial_state(int position, HWND page) {
  switch (position) {
    case TAB_DETAILS: {
      static constexpr DWORD startup[] = {MSG_START_AUTOMATIC, MSG_START_DELAYED, MSG_START_MANUAL, MSG_START_DISABLED};
      add_list_texts(page, IDC_STARTUP, startup, std::size(startup), CB_ADDSTRING);
      SendDlgItemMessageW(page, IDC_STARTUP, CB_SETCURSEL, 0, 0);
      break;
    }
    case TAB_LOGON:
      CheckRadioButton(page, IDC_LOCALSYSTEM, IDC_ACCOUNT, IDC_LOCALSYSTEM);
      enable_account_fields(false);
      break;
    case TAB_PROCESS: {
      static constexpr DWORD priorities[] = {MSG_PRIORITY_REALTIME,     MSG_PRIORITY_HIGH,
                                             MSG_PRIORITY_ABOVE_NORMAL, MSG_PRIORITY_NORMAL,
                                             MSG_PRIORITY_BELOW_NORMAL, MSG_PRIORITY_LOW};
      add_list_texts(page, IDC_PRIORITY, priorities, std::size(priorities), CB_ADDSTRING);
      SendDlgItemMessageW(page, IDC_PRIORITY, CB_SETCURSEL, NORMAL_PRIORITY_INDEX, 0);
      CheckDlgButton(page, IDC_CONSOLE, BST_CHECKED);
      fill_cpu_list(page);
      CheckDlgButton(page, IDC_AFFINITY_ALL, BST_CHECKED);
      EnableWindow(GetDlgItem(page, IDC_AFFINITY), FALSE);
      break;
    }
    case TAB_SHUTDOWN:
      for (int check_box : {IDC_METHOD_CONSOLE, IDC_METHOD_WINDOW, IDC_METHOD_THREADS, IDC_METHOD_TERMINATE})
        CheckDlgButton(page, check_box, BST_CHECKED);
      for (int field : {IDC_KILL_CONSOLE, IDC_KILL_WINDOW, IDC_KILL_THREADS})
        SetDlgItemInt(page, field, DEFAULT_STOP_METHOD_TIMEOUT, FALSE);
      break;
    case TAB_APPEXIT: {
      SetDlgItemInt(page, IDC_THROTTLE, DEFAULT_APP_THROTTLE, FALSE);
      static constexpr DWORD actions[] = {MSG_EXIT_RESTART, MSG_EXIT_IGNORE, MSG_EXIT_STOP, MSG_EXIT_SUICIDE};
      add_list_texts(page, IDC_APPEXIT, actions, std::size(actions), CB_ADDSTRING);
      SendDlgItemMessageW(page, IDC_APPEXIT, CB_SETCURSEL, EXIT_ACTION_RESTART, 0);
      SetDlgItemInt(page, IDC_RESTART_DELAY, 0, FALSE);
      break;
    }
    case TAB_ROTATION:
      CheckDlgButton(page, IDC_ROTATE_ONLINE, BST_UNCHECKED);
      SetDlgItemInt(page, IDC_ROTATE_SECONDS, 0, FALSE);
      SetDlgItemInt(page, IDC_ROTATE_BYTES_LOW, 0, FALSE);
      enable_rotation_fields(false);
      break;
    default: break;
  }
}

void build_tabs(HWND window, const kovi_service_t *service) {
  HWND tab_control = GetDlgItem(window, IDC_TABS);
  bool unmanaged = service && service->unmanaged;
  int count = unmanaged ? UNMANAGED_TAB_COUNT : TAB_COUNT;
  current_tab = 0;
  for (HWND &page : tab_pages) page = nullptr;
  // Tab walks the controls in z-order: each page goes after the name and before the buttons, so
  // that the keyboard reads the window as the eye does.
  HWND previous = GetDlgItem(window, IDC_NAME);
  for (int position = 0; position < count; ++position) {
    const tab_t &tab = (unmanaged && position == 0) ? unmanaged_first_tab : tabs[position];
    message_text title = load_message_text(tab.title);
    TCITEMW item = {};
    item.mask = TCIF_TEXT;
    item.pszText = title ? title.get() : const_cast<wchar_t *>(L"");
    SendMessageW(tab_control, TCM_INSERTITEMW, static_cast<WPARAM>(position), reinterpret_cast<LPARAM>(&item));
    HWND page = create_dialog(tab.page, window, tab_page_proc, 0);
    tab_pages[position] = page;
    if (!page) continue;
    SetWindowPos(page, previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    previous = page;
    if (position) ShowWindow(page, SW_HIDE);
    for (const field_limit &limit : field_limits)
      if (limit.tab == position)
        SendDlgItemMessageW(page, limit.control, EM_LIMITTEXT, static_cast<WPARAM>(limit.capacity - 1), 0);
    if (unmanaged && position == 0) {
      EnableWindow(page, FALSE);
      EnableWindow(GetDlgItem(page, IDC_PATH), FALSE);
    } else {
      set_initial_state(position, page);
    }
  }
  // Below the pages, the tab control's body cannot paint over them.
  SetWindowPos(tab_control, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// True when the command was an action that is done, and the window closes.
bool run_command(HWND window, WPARAM wparam, LPARAM lparam) {
  int control = LOWORD(wparam);
  switch (control) {
    case IDOK:
      if (GetWindowLongPtrW(window, GWLP_USERDATA) == IDD_EDIT)
        return edit(window, reinterpret_cast<kovi_service_t *>(GetWindowLongPtrW(window, DWLP_USER))) ==
            action_result::done;
      return install(window) == action_result::done;
    case IDC_REMOVE: return remove(window) == action_result::done;
    default: break;
  }
  // Enter on a page's focused push button reaches the main window, whose keyboard handling it
  // is; the page owns the button and acts on it.
  auto sender = reinterpret_cast<HWND>(lparam);
  if (sender && GetParent(sender) != window && IsChild(window, sender))
    SendMessageW(GetParent(sender), WM_COMMAND, wparam, lparam);
  return false;
}

}  // namespace

int tab_after_key(int current, int count, WPARAM key, bool shift) {
  if (count < 1) return -1;
  int step = 0;
  switch (key) {
    case VK_TAB: step = shift ? -1 : 1; break;
    case VK_NEXT: step = 1; break;
    case VK_PRIOR: step = -1; break;
    default: return -1;
  }
  return (current + step + count) % count;
}

// Before the dialog manager sees them: it would take Ctrl+Tab for a Tab, and a multi-line edit
// would take the key for itself. None of the fields has a use for these keys.
bool switch_tab_by_key(HWND window, const MSG &message) {
  if (message.message != WM_KEYDOWN || GetKeyState(VK_CONTROL) >= 0 || GetKeyState(VK_MENU) < 0) return false;
  HWND tab_control = GetDlgItem(window, IDC_TABS);
  if (!tab_control || (message.hwnd != window && !IsChild(window, message.hwnd))) return false;
  int count = static_cast<int>(SendMessageW(tab_control, TCM_GETITEMCOUNT, 0, 0));
  int next = tab_after_key(current_tab, count, message.wParam, GetKeyState(VK_SHIFT) < 0);
  if (next < 0) return false;
  // TCM_SETCURSEL, not TCM_SETCURFOCUS: the tab control then keeps its pressed item in step with
  // the selection, and the next click on a tab still switches.
  SendMessageW(tab_control, TCM_SETCURSEL, static_cast<WPARAM>(next), 0);
  select_tab(window);
  return true;
}

bool cpu_list_size(int count, int rows, int column_width, int item_height, SIZE *size) {
  constexpr int TEMPLATE_COLUMNS = 8;
  if (rows < 1 || count >= TEMPLATE_COLUMNS * rows) return false;
  int columns = count > 0 ? (count + rows - 1) / rows : 1;
  size->cx += column_width * (columns - TEMPLATE_COLUMNS);
  if (count < rows) size->cy -= (rows - count) * item_height;
  return true;
}

UINT window_dpi(HWND window) {
  // Windows 10 1607 and later know a DPI per window.
  using for_window_fn = UINT(WINAPI *)(HWND);
  if (auto for_window = system_function_as<for_window_fn>(L"user32.dll", "GetDpiForWindow"))
    if (UINT dpi = for_window(window)) return dpi;
  // Before them a DPI-aware program has the system's one DPI, the screen's.
  using caps_fn = int(WINAPI *)(HDC, int);
  auto caps = system_function_as<caps_fn>(L"gdi32.dll", "GetDeviceCaps");
  HDC screen = GetDC(nullptr);
  int dpi = caps && screen ? caps(screen, LOGPIXELSX) : 0;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : BASE_DPI;
}

int scale_to_dpi(int pixels, UINT dpi) { return MulDiv(pixels, static_cast<int>(dpi), static_cast<int>(BASE_DPI)); }

INT_PTR CALLBACK service_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      SetFocus(GetDlgItem(window, IDC_NAME));
      if (!GetDlgItem(window, IDC_TABS)) return FALSE;
      build_tabs(window, reinterpret_cast<const kovi_service_t *>(lparam));
      return TRUE;
    case WM_NOTIFY: {
      auto *header = reinterpret_cast<const NMHDR *>(lparam);
      if (!GetDlgItem(window, IDC_TABS) || header->code != TCN_SELCHANGE) return FALSE;
      select_tab(window);
      SetWindowLongPtrW(window, DWLP_MSGRESULT, 0);
      return TRUE;
    }
    case WM_COMMAND: {
      if (LOWORD(wparam) == IDCANCEL) {
        DestroyWindow(window);
        return TRUE;
      }
      if (run_command(window, wparam, lparam)) PostQuitMessage(0);
      return TRUE;
    }
    case WM_CLOSE: DestroyWindow(window); return FALSE;
    case WM_DESTROY:
      // The pages go with the window; nothing may reach them through the table afterwards.
      if (GetDlgItem(window, IDC_TABS))
        for (HWND &page : tab_pages) page = nullptr;
      PostQuitMessage(0);
      return FALSE;
    default: return FALSE;
  }
}
