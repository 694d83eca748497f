#include "catalogue.h"
#include "gui.h"

HWND tab_pages[TAB_COUNT];

namespace {

void enable(HWND page, int control, bool enabled) {
  // A page that was not built is null in tab_pages, and the request is then ignored.
  if (page) EnableWindow(GetDlgItem(page, control), enabled);
}

bool checked(HWND page, int check_box) { return IsDlgButtonChecked(page, check_box) == BST_CHECKED; }

// The field's text in a buffer of PATH_CAPACITY + 1 characters.
heap_ptr<wchar_t> field_text(HWND page, int control) {
  heap_ptr<wchar_t> text(static_cast<wchar_t *>(heap_alloc_zero((PATH_CAPACITY + 1) * sizeof(wchar_t))));
  // The count includes the terminator, so up to PATH_CAPACITY characters arrive and longer text is
  // cut. The result is null if the allocation failed, which callers must check.
  if (text) GetDlgItemTextW(page, control, text.get(), static_cast<int>(PATH_CAPACITY + 1));
  return text;
}

// An empty second field takes what the first one holds, cut to its folder when asked.
void fill_empty_field(HWND page, int from, int to, bool folder) {
  // Text already in the field is kept, so browsing never overwrites a choice made earlier.
  if (GetWindowTextLengthW(GetDlgItem(page, to))) return;
  heap_ptr<wchar_t> text = field_text(page, from);
  if (!text) return;
  if (folder) cut_to_directory(text.get());
  SetDlgItemTextW(page, to, text.get());
}

void browse_field(HWND page, int control, DWORD flags, const DWORD *filters) {
  browse(GetDlgItem(page, control), flags, filters);
}

void run_page_command(HWND page, int control) {
  static constexpr DWORD application_filters[] = {MSG_FILTER_APPLICATIONS, MSG_FILTER_ALL_FILES, 0};
  static constexpr DWORD directory_filters[] = {MSG_FILTER_DIRECTORIES, 0};
  static constexpr DWORD file_filters[] = {MSG_FILTER_ALL_FILES, 0};
  switch (control) {
    case IDC_BROWSE:
      browse_field(page, IDC_PATH, OFN_FILEMUSTEXIST, application_filters);
      fill_empty_field(page, IDC_PATH, IDC_DIR, true);
      break;
    case IDC_BROWSE_DIR: browse_field(page, IDC_DIR, BROWSE_DIRECTORY, directory_filters); break;
    case IDC_BROWSE_STDIN: browse_field(page, IDC_STDIN, 0, file_filters); break;
    case IDC_BROWSE_STDOUT:
      browse_field(page, IDC_STDOUT, 0, file_filters);
      fill_empty_field(page, IDC_STDOUT, IDC_STDERR, false);
      break;
    case IDC_BROWSE_STDERR: browse_field(page, IDC_STDERR, 0, file_filters); break;
    case IDC_LOCALSYSTEM: enable_account_fields(false); break;
    case IDC_ACCOUNT: enable_account_fields(true); break;
    case IDC_AFFINITY_ALL: enable(page, IDC_AFFINITY, !checked(page, IDC_AFFINITY_ALL)); break;
    case IDC_METHOD_CONSOLE: enable_timeout_field(IDC_METHOD_CONSOLE, IDC_KILL_CONSOLE); break;
    case IDC_METHOD_WINDOW: enable_timeout_field(IDC_METHOD_WINDOW, IDC_KILL_WINDOW); break;
    case IDC_METHOD_THREADS: enable_timeout_field(IDC_METHOD_THREADS, IDC_KILL_THREADS); break;
    case IDC_ROTATE: enable_rotation_fields(checked(page, IDC_ROTATE)); break;
    default: break;
  }
}

}  // namespace

// Enabling never touches what a field holds or whether a box is checked: the reader decides
// from the radios and check boxes which fields count.
void enable_account_fields(bool account) {
  HWND page = tab_pages[TAB_LOGON];
  // Desktop interaction goes with LocalSystem, so it is enabled exactly when the account fields
  // are not.
  enable(page, IDC_INTERACT, !account);
  for (int field : {IDC_USERNAME, IDC_PASSWORD1, IDC_PASSWORD2}) enable(page, field, account);
}

void enable_rotation_fields(bool enabled) {
  HWND page = tab_pages[TAB_ROTATION];
  for (int field : {IDC_ROTATE_ONLINE, IDC_ROTATE_SECONDS, IDC_ROTATE_BYTES_LOW}) enable(page, field, enabled);
}

void enable_timeout_field(int check_box, int field) {
  HWND page = tab_pages[TAB_SHUTDOWN];
  // The page is tested here because `checked`, unlike `enable`, does not guard against null.
  if (page) enable(page, field, checked(page, check_box));
}

INT_PTR CALLBACK tab_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: return TRUE;
    case WM_COMMAND: run_page_command(page, LOWORD(wparam)); return TRUE;
    case WM_NEXTDLGCTL:
      // A multi-line edit asks its parent for the next field when Tab is typed in it. The page's
      // own order would keep the focus inside the page; the window's runs on to the buttons.
      SendMessageW(GetParent(page), WM_NEXTDLGCTL, wparam, lparam);
      return TRUE;
    default: return FALSE;
  }
}
