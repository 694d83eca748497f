#include "catalogue.h"
#include "gui.h"

namespace {

constexpr UINT WARNING_BOX = MB_ICONEXCLAMATION;
// What the pages cannot show is kept as stored: the boxes about it only inform.
constexpr UINT NOTICE_BOX = MB_ICONINFORMATION;

// No range check: `tab` must be one of the TAB_ positions. The result is null for a page that was
// not built, which the setters below turn into doing nothing.
HWND page_of(int tab) { return tab_pages[tab]; }

void set_text(int tab, int control, const wchar_t *text) {
  if (page_of(tab)) SetDlgItemTextW(page_of(tab), control, text);
}
void set_number(int tab, int control, DWORD value) {
  // FALSE asks for unsigned text, so 4294967295 appears as itself and not as -1.
  if (page_of(tab)) SetDlgItemInt(page_of(tab), control, value, FALSE);
}
void set_check(int tab, int control, bool checked) {
  if (page_of(tab)) CheckDlgButton(page_of(tab), control, checked ? BST_CHECKED : BST_UNCHECKED);
}
void set_enabled(int tab, int control, bool enabled) {
  if (page_of(tab)) EnableWindow(GetDlgItem(page_of(tab), control), enabled);
}
void select_position(int tab, int control, DWORD position) {
  // Positions count from 0; one past the last item clears the selection.
  if (page_of(tab)) SendDlgItemMessageW(page_of(tab), control, CB_SETCURSEL, position, 0);
}

// A null-separated list shown one entry per line.
void set_list_text(HWND window, int tab, int control, const wchar_t *list, DWORD length, const wchar_t *what) {
  wchar_t *text = nullptr;
  DWORD text_length = 0;
  if (list_to_text(list, length, &text, &text_length) != list_conversion::converted) {
    show_message_box(window, WARNING_BOX, MSG_OUT_OF_MEMORY, what, L"kovi_dlg()");
    return;
  }
  set_text(tab, control, text ? text : L"");
  heap_free(text);
}

void fill_account(const kovi_service_t *service) {
  if (service->username) {
    // CheckRadioButton clears each button whose identifier lies between the first two given, so
    // the logon radio buttons need adjacent identifiers.
    if (page_of(TAB_LOGON)) CheckRadioButton(page_of(TAB_LOGON), IDC_LOCALSYSTEM, IDC_ACCOUNT, IDC_ACCOUNT);
    set_text(TAB_LOGON, IDC_USERNAME, service->username);
    // Checking a button from code sends no click, so the page's command handler does not run and
    // the fields must be enabled here.
    enable_account_fields(true);
    return;
  }
  if (page_of(TAB_LOGON)) CheckRadioButton(page_of(TAB_LOGON), IDC_LOCALSYSTEM, IDC_ACCOUNT, IDC_LOCALSYSTEM);
  // Looked at only without an account name, because Windows allows interactive services only under
  // LocalSystem.
  if (service->service_type & SERVICE_INTERACTIVE_PROCESS) set_check(TAB_LOGON, IDC_INTERACT, true);
}

void fill_affinity(HWND window, const kovi_service_t *service) {
  if (service->app_affinity_invalid) show_message_box(window, NOTICE_BOX, MSG_AFFINITY_UNREADABLE);
  if (!service->app_affinity) return;
  set_check(TAB_PROCESS, IDC_AFFINITY_ALL, false);
  set_enabled(TAB_PROCESS, IDC_AFFINITY, true);
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) &&
      (service->app_affinity & ~static_cast<ULONGLONG>(system_mask)))
    show_message_box(window, NOTICE_BOX, MSG_AFFINITY_EXTRA_CPUS);
  HWND list = page_of(TAB_PROCESS) ? GetDlgItem(page_of(TAB_PROCESS), IDC_AFFINITY) : nullptr;
  int count = processor_count();
  for (int i = 0; i < count && i < 64; ++i)
    if (!(service->app_affinity & (1ULL << i))) SendMessageW(list, LB_SETSEL, FALSE, i);
}

void fill_shutdown(const kovi_service_t *service) {
  // Ties a stop method's bit to its check box and the timeout field that the box governs.
  struct method_fields {
    DWORD method;
    int check_box, field;
  };
  static constexpr method_fields methods[] = {
      {STOP_BY_CONSOLE, IDC_METHOD_CONSOLE, IDC_KILL_CONSOLE},
      {STOP_BY_WINDOW, IDC_METHOD_WINDOW, IDC_KILL_WINDOW},
      {STOP_BY_THREADS, IDC_METHOD_THREADS, IDC_KILL_THREADS},
  };
  // Only absent methods are touched: the boxes are expected to start checked and their fields
  // enabled. The field is disabled directly, as clearing the box from code sends no click.
  for (const method_fields &m : methods) {
    if (service->stop_method & m.method) continue;
    set_check(TAB_SHUTDOWN, m.check_box, false);
    set_enabled(TAB_SHUTDOWN, m.field, false);
  }
  // Timeouts are filled in even for methods that are off, so the stored value reappears if the
  // user checks the box again.
  set_number(TAB_SHUTDOWN, IDC_KILL_CONSOLE, service->app_stop_method_console);
  set_number(TAB_SHUTDOWN, IDC_KILL_WINDOW, service->app_stop_method_window);
  set_number(TAB_SHUTDOWN, IDC_KILL_THREADS, service->app_stop_method_threads);
  // Terminating has no timeout field, so it stays out of the table.
  if (!(service->stop_method & STOP_BY_TERMINATE)) set_check(TAB_SHUTDOWN, IDC_METHOD_TERMINATE, false);
}

void fill_rotation(HWND window, const kovi_service_t *service) {
  set_check(TAB_ROTATION, IDC_REPLACE_FILES, replace_box_shown(service));
  if (service->app_rotate_files) {
    set_check(TAB_ROTATION, IDC_ROTATE, true);
    enable_rotation_fields(true);
  }
  if (service->app_rotate_online) set_check(TAB_ROTATION, IDC_ROTATE_ONLINE, true);
  set_number(TAB_ROTATION, IDC_ROTATE_SECONDS, service->app_rotate_seconds);
  // A 64-bit threshold is not shown as a 32-bit one: the field stays empty, and the threshold
  // stays as stored unless a number is typed there.
  if (service->app_rotate_bytes_high)
    set_text(TAB_ROTATION, IDC_ROTATE_BYTES_LOW, L"");
  else
    set_number(TAB_ROTATION, IDC_ROTATE_BYTES_LOW, service->app_rotate_bytes_low);
  if (!io_settings_representable(service->app_stdout[0] != L'\0', service->app_stdout_creation_disposition,
                                 service->app_stderr[0] != L'\0', service->app_stderr_creation_disposition))
    show_message_box(window, NOTICE_BOX, MSG_IO_NOT_REPRESENTABLE);
  if (service->app_rotate_bytes_high) show_message_box(window, NOTICE_BOX, MSG_ROTATE_SIZE_64BIT);
}

// Only one block fits the page: the extra block is shown, and both stay unless the text changes.
void fill_environment(HWND window, const kovi_service_t *service) {
  if (service->app_environment_extra_length) {
    set_list_text(window, TAB_ENVIRONMENT, IDC_ENVIRONMENT, service->app_environment_extra,
                  service->app_environment_extra_length, L"environment");
  } else if (service->app_environment_length) {
    set_list_text(window, TAB_ENVIRONMENT, IDC_ENVIRONMENT, service->app_environment, service->app_environment_length,
                  L"environment");
    set_check(TAB_ENVIRONMENT, IDC_ENVIRONMENT_REPLACE, true);
  }
  if (service->app_environment_extra_length && service->app_environment_length)
    show_message_box(window, NOTICE_BOX, MSG_TWO_ENVIRONMENT_BLOCKS);
}

}  // namespace

bool io_settings_representable(bool has_stdout, DWORD stdout_disposition, bool has_stderr, DWORD stderr_disposition) {
  // With no path there is nothing to misrepresent, whatever the dispositions hold.
  if (!has_stdout && !has_stderr) return true;
  if (has_stdout && has_stderr && stdout_disposition != stderr_disposition) return false;
  // If both streams have a path, their values are equal by now, so either will do.
  DWORD disposition = has_stdout ? stdout_disposition : stderr_disposition;
  // 0 and OPEN_ALWAYS both show as an unchecked box. Another value, such as CREATE_NEW, has no
  // state of its own.
  return disposition == 0 || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
}

// A stream without a path keeps no disposition of its own: the box shows what the streams with a
// path do.
bool replace_box_shown(const kovi_service_t *loaded) {
  DWORD shown = loaded->app_stdout[0] || !loaded->app_stderr[0] ? loaded->app_stdout_creation_disposition
                                                                : loaded->app_stderr_creation_disposition;
  return shown == CREATE_ALWAYS;
}

void fill_editor(HWND window, const kovi_service_t *service) {
  set_text(TAB_APPLICATION, IDC_PATH, service->unmanaged ? service->image_path : service->application);
  set_text(TAB_APPLICATION, IDC_DIR, service->app_directory);
  set_text(TAB_APPLICATION, IDC_ARGUMENTS, service->app_parameters);

  set_text(TAB_DETAILS, IDC_DISPLAYNAME, service->display_name);
  set_text(TAB_DETAILS, IDC_DESCRIPTION, service->description);
  select_position(TAB_DETAILS, IDC_STARTUP, service->startup);

  fill_account(service);
  if (service->dependencies_length)
    set_list_text(window, TAB_DEPENDENCIES, IDC_DEPENDENCIES, service->dependencies, service->dependencies_length,
                  L"dependencies");
  if (service->unmanaged) return;

  if (service->app_priority) select_position(TAB_PROCESS, IDC_PRIORITY, priority_index(service->app_priority));
  fill_affinity(window, service);
  if (service->app_no_console) set_check(TAB_PROCESS, IDC_CONSOLE, false);

  fill_shutdown(service);

  set_number(TAB_APPEXIT, IDC_THROTTLE, service->app_throttle);
  select_position(TAB_APPEXIT, IDC_APPEXIT, service->default_exit_action);
  set_number(TAB_APPEXIT, IDC_RESTART_DELAY, service->app_restart_delay);

  set_text(TAB_IO, IDC_STDIN, service->app_stdin);
  set_text(TAB_IO, IDC_STDOUT, service->app_stdout);
  set_text(TAB_IO, IDC_STDERR, service->app_stderr);

  fill_rotation(window, service);
  fill_environment(window, service);
}
