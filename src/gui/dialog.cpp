#include "catalogue.h"
#include "gui.h"

#include <commctrl.h>

namespace {

void set_icon(HWND window, WPARAM which, int width_metric, int height_metric) {
  // Shared icons of the module live as long as the process; a missing one is simply not set.
  auto icon =
      static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_KOVI), IMAGE_ICON,
                                    GetSystemMetrics(width_metric), GetSystemMetrics(height_metric), LR_SHARED));
  if (icon) SendMessageW(window, WM_SETICON, which, reinterpret_cast<LPARAM>(icon));
}

// Whoever started the verb reads why no window came: without a display or a desktop to show it
// on, no message box can open either.
void report_no_window(DWORD error) { write_message(stderr, MSG_WINDOW_NOT_CREATED, error_text(error)); }

// A quit message left in the queue would end the next modal loop of the thread at once.
void drop_quit_messages() {
  MSG message;
  while (PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {}
}

}  // namespace

// The templates put the window at the desktop's top-left corner, so halving the space left
// over on each side centres it.
void centre_window(HWND window) {
  RECT own, desktop;
  if (!GetWindowRect(window, &own) || !GetWindowRect(GetDesktopWindow(), &desktop)) return;
  SetWindowPos(window, nullptr, (desktop.right - own.right) / 2, (desktop.bottom - own.bottom) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOREDRAW | SWP_NOACTIVATE);
}

HWND open_service_dialog(int dialog, kovi_service_t *service) {
  // On a window station nobody sees the window and every box in it would wait for ever.
  if (!windows_visible()) {
    message_text reason = load_message_text(MSG_NO_VISIBLE_DESKTOP);
    write_message(stderr, MSG_WINDOW_NOT_CREATED, reason ? reason.get() : L"");
    return nullptr;
  }
  // Windows does not set up its window functions for a process on a desktop that it may not use:
  // the first of them would end the process in the delayed import, and no box could say why.
  if (!system_function(L"user32.dll", "CreateDialogIndirectParamW")) {
    report_no_window(GetLastError());
    return nullptr;
  }
  // The tab control's window class comes from the common controls.
  INITCOMMONCONTROLSEX classes = {sizeof classes, ICC_TAB_CLASSES | ICC_STANDARD_CLASSES};
  using init_fn = BOOL(WINAPI *)(const INITCOMMONCONTROLSEX *);
  // Without them the dialog cannot be created, which is reported below.
  if (auto init = system_function_as<init_fn>(L"comctl32.dll", "InitCommonControlsEx")) init(&classes);

  HWND window = create_dialog(dialog, nullptr, service_dialog_proc, reinterpret_cast<LPARAM>(service));
  if (!window) {
    DWORD error = GetLastError();
    report_no_window(error);
    show_message_box(nullptr, 0, MSG_CREATE_DIALOG_FAILED, error_text(error));
    return nullptr;
  }
  set_icon(window, ICON_SMALL, SM_CXSMICON, SM_CYSMICON);
  set_icon(window, ICON_BIG, SM_CXICON, SM_CYICON);
  SetWindowLongPtrW(window, GWLP_USERDATA, dialog);
  SendDlgItemMessageW(window, IDC_NAME, EM_LIMITTEXT, SERVICE_NAME_CAPACITY - 1, 0);
  centre_window(window);
  ShowWindow(window, SW_SHOW);

  if (service && service->name[0]) {
    SetDlgItemTextW(window, IDC_NAME, service->name);
    // A click reported by the button itself asks for the confirmation at once.
    if (dialog == IDD_REMOVE) {
      HWND button = GetDlgItem(window, IDC_REMOVE);
      SendMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, 0);
      SendMessageW(button, WM_LBUTTONUP, 0, 0);
    }
  }
  if (dialog == IDD_EDIT) {
    SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(service));
    // The editor never renames a service.
    EnableWindow(GetDlgItem(window, IDC_NAME), FALSE);
    SetFocus(GetDlgItem(window, IDOK));
    if (service) fill_editor(window, service);
  }
  return window;
}

namespace {

// A multi-line edit takes every key for itself (DLGC_WANTALLKEYS), so the dialog manager never
// sees Esc or Enter typed in one: Esc would do nothing, and Enter would only add a line where the
// field has no use for one. Esc cancels the window from any field; Enter adds a line only in the
// fields that take one line per entry (ES_WANTRETURN) and elsewhere presses the default button.
bool multiline_key(HWND window, const MSG &message) {
  if (message.message != WM_KEYDOWN || (message.wParam != VK_ESCAPE && message.wParam != VK_RETURN)) return false;
  if (!message.hwnd || !IsChild(window, message.hwnd)) return false;
  if (GetKeyState(VK_CONTROL) < 0 || GetKeyState(VK_MENU) < 0) return false;
  wchar_t window_class[8] = {};
  GetClassNameW(message.hwnd, window_class, static_cast<int>(std::size(window_class)));
  LONG_PTR style = GetWindowLongPtrW(message.hwnd, GWL_STYLE);
  if (lstrcmpiW(window_class, L"Edit") || !(style & ES_MULTILINE)) return false;
  if (message.wParam == VK_ESCAPE) {
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return true;
  }
  if (style & ES_WANTRETURN) return false;
  LRESULT default_id = SendMessageW(window, DM_GETDEFID, 0, 0);
  int button = HIWORD(default_id) == DC_HASDEFID ? LOWORD(default_id) : IDOK;
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(window, button)));
  return true;
}

}  // namespace

bool handle_dialog_key(HWND window, MSG *message) {
  return switch_tab_by_key(window, *message) || multiline_key(window, *message) || IsDialogMessageW(window, message);
}

int run_dialog_loop(HWND window) {
  MSG message;
  BOOL got;
  while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0) {
    if (got == -1) return EXIT_CODE_FAILURE;
    if (handle_dialog_key(window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return static_cast<int>(message.wParam);
}

int kovi_dlg(int dialog, kovi_service_t *service) {
  HWND window = open_service_dialog(dialog, service);
  int result = EXIT_CODE_FAILURE;
  if (window) {
    result = run_dialog_loop(window);
    // A successful action ends the loop with the window still there.
    if (IsWindow(window)) DestroyWindow(window);
    drop_quit_messages();
  }
  cleanup_kovi_service(service);
  return result;
}

int gui_install_service(kovi_service_t *service) { return kovi_dlg(IDD_INSTALL, service); }
int gui_remove_service(kovi_service_t *service) { return kovi_dlg(IDD_REMOVE, service); }
int gui_edit_service(kovi_service_t *service) {
  // The description field holds less than the service has: showing a cut copy would write the cut
  // text back on the first apply, so the editor does not open at all.
  if (service && service->description_too_long) {
    show_message_box(nullptr, MB_ICONEXCLAMATION, MSG_EDIT_DESCRIPTION_TOO_LONG, service->name,
                     static_cast<int>(DESCRIPTION_CAPACITY - 1), service->name);
    cleanup_kovi_service(service);
    return EXIT_CODE_DESCRIPTION_NOT_READ;
  }
  return kovi_dlg(IDD_EDIT, service);
}
