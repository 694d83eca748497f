// The editor writes back the whole record, so whatever its pages cannot show must come from the
// loaded record, unchanged, unless the user changed the field that stands for it: a setting the
// window never showed must never be rewritten by it.
#include "gui.h"

#include <cwchar>

namespace {

HWND page_control(int tab, int control) { return tab_pages[tab] ? GetDlgItem(tab_pages[tab], control) : nullptr; }

bool page_checked(int tab, int check_box) {
  return tab_pages[tab] && IsDlgButtonChecked(tab_pages[tab], check_box) == BST_CHECKED;
}

// The field holds exactly `text` (null: nothing).
bool field_shows(HWND control, const wchar_t *text) {
  size_t expected = text ? wcslen(text) : 0;
  int length = control ? GetWindowTextLengthW(control) : 0;
  if (length < 0 || static_cast<size_t>(length) != expected) return false;
  if (!expected) return true;
  heap_ptr<wchar_t> shown(static_cast<wchar_t *>(heap_alloc_zero((expected + 1) * sizeof(wchar_t))));
  if (!shown || !GetWindowTextW(control, shown.get(), length + 1)) return false;
  return wcscmp(shown.get(), text) == 0;
}

// The CPUs selected in the list, of those it holds.
ULONGLONG selected_cpus(HWND list, ULONGLONG *listed) {
  ULONGLONG mask = 0;
  *listed = 0;
  LRESULT count = list ? SendMessageW(list, LB_GETCOUNT, 0, 0) : 0;
  for (LRESULT i = 0; i < count && i < 64; ++i) {
    *listed |= 1ULL << i;
    if (SendMessageW(list, LB_GETSEL, static_cast<WPARAM>(i), 0) > 0) mask |= 1ULL << i;
  }
  return mask;
}

// A copy of a null-separated list with the two nulls more that a loaded block has.
wchar_t *copy_list(const wchar_t *list, DWORD length) {
  auto *copy = static_cast<wchar_t *>(heap_alloc_zero((static_cast<size_t>(length) + 2) * sizeof(wchar_t)));
  if (copy) wmemcpy(copy, list, length);
  return copy;
}

// The field shows the block that filling the editor put in, and the "replace" box is as it was.
bool environment_unchanged(const kovi_service_t *loaded) {
  bool extra = loaded->app_environment_extra_length != 0;
  const wchar_t *list = extra ? loaded->app_environment_extra : loaded->app_environment;
  DWORD length = extra ? loaded->app_environment_extra_length : loaded->app_environment_length;
  if (page_checked(TAB_ENVIRONMENT, IDC_ENVIRONMENT_REPLACE) != (!extra && length)) return false;
  HWND field = page_control(TAB_ENVIRONMENT, IDC_ENVIRONMENT);
  if (!length) return field_shows(field, nullptr);
  wchar_t *text = nullptr;
  DWORD text_length = 0;
  if (list_to_text(list, length, &text, &text_length) != list_conversion::converted) return false;
  heap_ptr<wchar_t> owned_text(text);
  return field_shows(field, text);
}

}  // namespace

bool cpu_selection_unchanged(const kovi_service_t *loaded) {
  bool all = page_checked(TAB_PROCESS, IDC_AFFINITY_ALL);
  if (!loaded->app_affinity) return all;
  if (all) return false;
  ULONGLONG listed = 0;
  ULONGLONG selected = selected_cpus(page_control(TAB_PROCESS, IDC_AFFINITY), &listed);
  return selected == (loaded->app_affinity & listed);
}

keep_result keep_environment(kovi_service_t *service, const kovi_service_t *loaded) {
  if (!environment_unchanged(loaded)) return keep_result::changed;
  if (loaded->app_environment_length) {
    service->app_environment = copy_list(loaded->app_environment, loaded->app_environment_length);
    if (!service->app_environment) return keep_result::out_of_memory;
    service->app_environment_length = loaded->app_environment_length;
  }
  if (loaded->app_environment_extra_length) {
    service->app_environment_extra = copy_list(loaded->app_environment_extra, loaded->app_environment_extra_length);
    if (!service->app_environment_extra) return keep_result::out_of_memory;
    service->app_environment_extra_length = loaded->app_environment_extra_length;
  }
  return keep_result::kept;
}

void keep_unshown_settings(kovi_service_t *service, const kovi_service_t *loaded) {
  // No page shows the share modes and the flags, nor the disposition of standard input. A stream
  // without a path was loaded without them: it keeps the defaults.
  if (loaded->app_stdin[0]) {
    service->app_stdin_share_mode = loaded->app_stdin_share_mode;
    service->app_stdin_flags_and_attributes = loaded->app_stdin_flags_and_attributes;
    service->app_stdin_creation_disposition = loaded->app_stdin_creation_disposition;
  }
  if (loaded->app_stdout[0]) {
    service->app_stdout_share_mode = loaded->app_stdout_share_mode;
    service->app_stdout_flags_and_attributes = loaded->app_stdout_flags_and_attributes;
  }
  if (loaded->app_stderr[0]) {
    service->app_stderr_share_mode = loaded->app_stderr_share_mode;
    service->app_stderr_flags_and_attributes = loaded->app_stderr_flags_and_attributes;
  }
  // The one "replace" box stands for both dispositions only where it can show them.
  if (!io_settings_representable(loaded->app_stdout[0] != L'\0', loaded->app_stdout_creation_disposition,
                                 loaded->app_stderr[0] != L'\0', loaded->app_stderr_creation_disposition) &&
      page_checked(TAB_ROTATION, IDC_REPLACE_FILES) == replace_box_shown(loaded)) {
    service->app_stdout_creation_disposition = loaded->app_stdout_creation_disposition;
    service->app_stderr_creation_disposition = loaded->app_stderr_creation_disposition;
  }
  // A 64-bit threshold leaves its field empty; a number typed there replaces the whole threshold.
  if (loaded->app_rotate_bytes_high && field_shows(page_control(TAB_ROTATION, IDC_ROTATE_BYTES_LOW), nullptr)) {
    service->app_rotate_bytes_low = loaded->app_rotate_bytes_low;
    service->app_rotate_bytes_high = loaded->app_rotate_bytes_high;
  }
  // The page has a box for each of the four stop methods; other bits stay as they were.
  constexpr DWORD shown_methods = STOP_BY_CONSOLE | STOP_BY_WINDOW | STOP_BY_THREADS | STOP_BY_TERMINATE;
  service->stop_method = (loaded->stop_method & ~shown_methods) | (service->stop_method & shown_methods);
}
