#include "accounts.h"
#include "catalogue.h"
#include "gui.h"
#include "owned.h"
#include "settings.h"

#include <cwchar>

// Optional hook that release_secret calls between wiping a block and freeing it, so it sees zeros,
// not the secret. The length is in characters.
void (*secret_released)(const wchar_t *secret, size_t length) = nullptr;

namespace {

constexpr UINT ERROR_BOX = MB_ICONEXCLAMATION;

// What reading a text field gave.
enum field_read : int { FIELD_READ = 0, FIELD_TOO_LONG = 1, FIELD_UNREADABLE = 2 };

// Null for a page that was not made, as with the later tabs of an unmanaged service; text_length
// takes that null as an empty field.
HWND page_control(int tab, int control) { return tab_pages[tab] ? GetDlgItem(tab_pages[tab], control) : nullptr; }

bool page_checked(int tab, int check_box) {
  return tab_pages[tab] && IsDlgButtonChecked(tab_pages[tab], check_box) == BST_CHECKED;
}

int text_length(HWND control) { return control ? GetWindowTextLengthW(control) : 0; }

// Reads a field into a buffer of `capacity` characters. A text that does not fit whole is not
// read at all: a cut name or path would name something else than what the user typed.
field_read read_field(HWND control, wchar_t *buffer, size_t capacity) {
  // Set before anything can fail, so that the early returns leave an empty string and not old
  // content.
  buffer[0] = L'\0';
  int length = text_length(control);
  // An empty or missing field counts as read; callers that need a text test the first character
  // themselves.
  if (!length) return FIELD_READ;
  // The capacity includes the final null: a buffer of 256 takes 255 characters, and a length of
  // 256 is refused.
  if (static_cast<size_t>(length) >= capacity) return FIELD_TOO_LONG;
  // The length was not zero, so zero characters copied can only mean that the read failed.
  if (!GetWindowTextW(control, buffer, static_cast<int>(capacity))) return FIELD_UNREADABLE;
  return FIELD_READ;
}

// A multi-line field in a new zero-filled block of its length + 2 characters, so that the text
// becomes a list with room for its final nulls. Results: 0 read (an empty field gives no block),
// 1 out of memory, 2 unreadable.
int read_lines(HWND control, wchar_t **text, DWORD *length) {
  *text = nullptr;
  *length = static_cast<DWORD>(text_length(control));
  if (!*length) return 0;
  // For a text of 4 characters the block has 6: the read below may fill 5 with its null, and the
  // sixth stays zero as the list's second null.
  auto *block = static_cast<wchar_t *>(heap_alloc_zero((static_cast<size_t>(*length) + 2) * sizeof(wchar_t)));
  if (!block) return 1;
  DWORD read = static_cast<DWORD>(GetWindowTextW(control, block, static_cast<int>(*length + 1)));
  if (!read) {
    heap_free(block);
    return 2;
  }
  *length = read;
  *text = block;
  return 0;
}

// A number field as `kovi set` takes the setting it stands for: digits, or hexadecimal digits
// after 0x, within the row's limits. An empty field keeps the record's default; anything else is
// refused with the setting's own message, and the field is shown.
bool read_number(HWND window, int tab, int control, const wchar_t *setting_name, DWORD *value) {
  HWND field = page_control(tab, control);
  int length = text_length(field);
  if (!length) return true;
  heap_ptr<wchar_t> text(static_cast<wchar_t *>(heap_alloc_zero((static_cast<size_t>(length) + 1) * sizeof(wchar_t))));
  if (!text) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, setting_name, L"install()");
    return false;
  }
  GetWindowTextW(field, text.get(), length + 1);
  const settings_t *setting = find_setting(setting_name);
  DWORD minimum = setting ? setting->limits.minimum : 0, maximum = setting ? setting->limits.maximum : 0xFFFFFFFF;
  DWORD number = 0;
  if (read_setting_number(text.get(), &number) && number >= minimum && number <= maximum) {
    *value = number;
    return true;
  }
  show_message_box(window, ERROR_BOX, MSG_NUMBER_WANTED, setting_name, static_cast<unsigned>(minimum),
                   static_cast<unsigned>(maximum), text.get());
  show_field(window, tab, control);
  return false;
}

int selected_position(int tab, int control) {
  LRESULT position = tab_pages[tab] ? SendDlgItemMessageW(tab_pages[tab], control, CB_GETCURSEL, 0, 0) : CB_ERR;
  // No selection and a missing page both end as position 0, the first entry of the list.
  return position == CB_ERR ? 0 : static_cast<int>(position);
}

// Read, or the account rejected.
dialog_read_result read_account(HWND window, kovi_service_t *service, const kovi_service_t *loaded) {
  if (page_checked(TAB_LOGON, IDC_LOCALSYSTEM) || !page_checked(TAB_LOGON, IDC_ACCOUNT)) {
    if (page_checked(TAB_LOGON, IDC_INTERACT)) service->service_type |= SERVICE_INTERACTIVE_PROCESS;
    return dialog_read_result::read;
  }
  HWND name_field = page_control(TAB_LOGON, IDC_USERNAME);
  int name_length = text_length(name_field);
  if (!name_length) {
    show_message_box(window, ERROR_BOX, MSG_MISSING_ACCOUNT);
    show_field(window, TAB_LOGON, IDC_USERNAME);
    return dialog_read_result::account_rejected;
  }
  heap_ptr<wchar_t> username(
      static_cast<wchar_t *>(heap_alloc_zero((static_cast<size_t>(name_length) + 1) * sizeof(wchar_t))));
  if (!username) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"account name", L"install()");
    return dialog_read_result::account_rejected;
  }
  if (!GetWindowTextW(name_field, username.get(), name_length + 1)) {
    show_message_box(window, ERROR_BOX, MSG_INVALID_ACCOUNT);
    show_field(window, TAB_LOGON, IDC_USERNAME);
    return dialog_read_result::account_rejected;
  }

  // The service's own virtual account and a managed service account take no password.
  virtual_account_use use = virtual_account_of(username.get(), service->name);
  if (use == virtual_account_use::other_service) {
    show_message_box(window, ERROR_BOX, MSG_VIRTUAL_ACCOUNT_OTHER_SERVICE, username.get(), service->name,
                     service->name);
    show_field(window, TAB_LOGON, IDC_USERNAME);
    return dialog_read_result::account_rejected;
  }
  if (use == virtual_account_use::own || is_managed_account(username.get())) {
    service->username_length = static_cast<uint64_t>(name_length) + 1;
    service->username = username.release();
    return dialog_read_result::read;
  }
  const wchar_t *well_known = well_known_username(username.get());
  if (well_known && names_equal(well_known, LOCAL_SYSTEM_ACCOUNT)) return dialog_read_result::read;
  if (well_known) {
    wchar_t *canonical = heap_copy_text(well_known);
    if (!canonical) {
      write_message(stderr, MSG_OUT_OF_MEMORY, L"canon", L"install()");
      return dialog_read_result::account_rejected;
    }
    service->username = canonical;
    service->username_length = wcslen(canonical) + 1;
    return dialog_read_result::read;
  }

  HWND password_field = page_control(TAB_LOGON, IDC_PASSWORD1);
  HWND confirmation_field = page_control(TAB_LOGON, IDC_PASSWORD2);
  int password_length = text_length(password_field);
  int confirmation_length = text_length(confirmation_field);
  // An account left as it was keeps its stored password.
  if (loaded && loaded->username && names_equal(loaded->username, username.get()) && !password_length &&
      !confirmation_length) {
    service->username_length = static_cast<uint64_t>(name_length) + 1;
    service->username = username.release();
    return dialog_read_result::read;
  }
  if (!password_length || password_length != confirmation_length) {
    show_message_box(window, ERROR_BOX, MSG_PASSWORD_MISMATCH);
    show_field(window, TAB_LOGON, IDC_PASSWORD1);
    return dialog_read_result::account_rejected;
  }

  size_t secret_length = static_cast<size_t>(password_length) + 1;
  auto *confirmation = static_cast<wchar_t *>(heap_alloc_zero(secret_length * sizeof(wchar_t)));
  if (!confirmation) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"password confirmation", L"install()");
    return dialog_read_result::account_rejected;
  }
  auto *password = static_cast<wchar_t *>(heap_alloc_zero(secret_length * sizeof(wchar_t)));
  if (!password) {
    release_secret(confirmation, secret_length);
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"password", L"install()");
    return dialog_read_result::account_rejected;
  }
  dialog_read_result result = dialog_read_result::read;
  if (!GetWindowTextW(password_field, password, static_cast<int>(secret_length)) ||
      !GetWindowTextW(confirmation_field, confirmation, static_cast<int>(secret_length))) {
    show_message_box(window, ERROR_BOX, MSG_INVALID_PASSWORD);
    show_field(window, TAB_LOGON, IDC_PASSWORD1);
    result = dialog_read_result::account_rejected;
  } else if (wmemcmp(password, confirmation, secret_length)) {
    show_message_box(window, ERROR_BOX, MSG_PASSWORD_MISMATCH);
    show_field(window, TAB_LOGON, IDC_PASSWORD1);
    result = dialog_read_result::account_rejected;
  }
  release_secret(confirmation, secret_length);
  if (result != dialog_read_result::read) {
    release_secret(password, secret_length);
    return result;
  }
  service->username_length = static_cast<uint64_t>(name_length) + 1;
  service->username = username.release();
  service->password = password;
  service->password_length = secret_length;
  return dialog_read_result::read;
}

// Read, or the dependencies rejected (as the account: the service manager takes both).
dialog_read_result read_dependencies(HWND window, kovi_service_t *service) {
  wchar_t *text = nullptr;
  DWORD length = 0;
  int read = read_lines(page_control(TAB_DEPENDENCIES, IDC_DEPENDENCIES), &text, &length);
  if (read == 1) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"dependencies", L"install()");
    return dialog_read_result::account_rejected;
  }
  if (read == 2) {
    show_message_box(window, ERROR_BOX, MSG_INVALID_DEPENDENCIES);
    show_field(window, TAB_DEPENDENCIES, IDC_DEPENDENCIES);
    return dialog_read_result::account_rejected;
  }
  if (!text) return dialog_read_result::read;
  list_conversion converted = text_to_list(text, length, &service->dependencies, &service->dependencies_length);
  heap_free(text);
  if (converted != list_conversion::converted) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"dependencies", L"install()");
    return dialog_read_result::account_rejected;
  }
  return dialog_read_result::read;
}

// Read, or the CPU selection rejected. An editor whose CPU fields are as filled keeps the stored
// affinity, also CPUs the list cannot show and a text that does not parse.
dialog_read_result read_affinity(HWND window, kovi_service_t *service, const kovi_service_t *loaded) {
  service->app_affinity = 0;
  if (loaded && cpu_selection_unchanged(loaded)) {
    service->app_affinity = loaded->app_affinity;
    service->app_affinity_invalid = loaded->app_affinity_invalid;
    return dialog_read_result::read;
  }
  if (page_checked(TAB_PROCESS, IDC_AFFINITY_ALL)) return dialog_read_result::read;
  HWND list = page_control(TAB_PROCESS, IDC_AFFINITY);
  LRESULT selected = list ? SendMessageW(list, LB_GETSELCOUNT, 0, 0) : 0;
  LRESULT count = list ? SendMessageW(list, LB_GETCOUNT, 0, 0) : 0;
  if (selected <= 0) {
    show_message_box(window, ERROR_BOX, MSG_NO_CPUS_SELECTED);
    show_field(window, TAB_PROCESS, IDC_AFFINITY);
    return dialog_read_result::details_rejected;
  }
  if (selected >= count) return dialog_read_result::read;
  for (LRESULT i = 0; i < count && i < 64; ++i)
    if (SendMessageW(list, LB_GETSEL, static_cast<WPARAM>(i), 0) > 0) service->app_affinity |= 1ULL << i;
  return dialog_read_result::read;
}

// Every entry names a variable before its first "=" after the first character (so that the
// hidden "=C:=C:\\" entries pass).
bool all_assignments(const wchar_t *block) {
  // An entry has at least one character here, so entry + 1 is at worst its final null. "A=1"
  // passes, "A" and "=A" do not, and an empty block passes.
  for (const wchar_t *entry = block; *entry; entry = next_list_entry(entry))
    if (!wcschr(entry + 1, L'=')) return false;
  return true;
}

// Read, or the environment rejected. An editor whose page is as filled keeps both stored blocks.
dialog_read_result read_environment(HWND window, kovi_service_t *service, const kovi_service_t *loaded) {
  if (loaded) switch (keep_environment(service, loaded)) {
      case keep_result::kept: return dialog_read_result::read;
      case keep_result::out_of_memory:
        show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"environment", L"edit()");
        return dialog_read_result::details_rejected;
      case keep_result::changed: break;
    }
  wchar_t *text = nullptr;
  DWORD length = 0;
  int read = read_lines(page_control(TAB_ENVIRONMENT, IDC_ENVIRONMENT), &text, &length);
  if (read == 1) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"environment", L"install()");
    return dialog_read_result::details_rejected;
  }
  if (read == 2) {
    show_message_box(window, ERROR_BOX, MSG_INVALID_ENVIRONMENT);
    show_field(window, TAB_ENVIRONMENT, IDC_ENVIRONMENT);
    return dialog_read_result::details_rejected;
  }
  if (!text) return dialog_read_result::read;
  wchar_t *block = nullptr;
  DWORD block_length = 0;
  list_conversion converted = text_to_list(text, length, &block, &block_length);
  heap_free(text);
  if (converted != list_conversion::converted) {
    show_message_box(window, ERROR_BOX, MSG_OUT_OF_MEMORY, L"environment", L"install()");
    return dialog_read_result::details_rejected;
  }
  if (!all_assignments(block) || test_environment_block(block) != environment_test::acceptable) {
    heap_free(block);
    show_message_box(window, ERROR_BOX, MSG_INVALID_ENVIRONMENT);
    show_field(window, TAB_ENVIRONMENT, IDC_ENVIRONMENT);
    return dialog_read_result::details_rejected;
  }
  if (page_checked(TAB_ENVIRONMENT, IDC_ENVIRONMENT_REPLACE)) {
    service->app_environment = block;
    service->app_environment_length = block_length;
  } else {
    service->app_environment_extra = block;
    service->app_environment_extra_length = block_length;
  }
  return dialog_read_result::read;
}

// Reads every page but the account, dependencies and environment.
dialog_read_result read_fields(HWND window, kovi_service_t *service, const kovi_service_t *loaded) {
  if (loaded) service->unmanaged = loaded->unmanaged;
  if (!read_service_name(window, service->name)) return dialog_read_result::no_name;
  if (!service->unmanaged) {
    if (read_field(page_control(TAB_APPLICATION, IDC_PATH), service->application, APPLICATION_CAPACITY) != FIELD_READ ||
        !service->application[0]) {
      show_message_box(window, ERROR_BOX, MSG_NO_EXECUTABLE);
      show_field(window, TAB_APPLICATION, IDC_PATH);
      return dialog_read_result::no_application;
    }
    field_read directory =
        read_field(page_control(TAB_APPLICATION, IDC_DIR), service->app_directory, APP_DIRECTORY_CAPACITY);
    if (directory == FIELD_TOO_LONG) {
      show_message_box(window, ERROR_BOX, MSG_PATH_TOO_LONG, VALUE_APP_DIRECTORY);
      show_field(window, TAB_APPLICATION, IDC_DIR);
      return dialog_read_result::no_application;
    }
    if (!service->app_directory[0]) {
      copy_text(service->app_directory, APP_DIRECTORY_CAPACITY, service->application);
      cut_to_directory(service->app_directory);
    }
    if (read_field(page_control(TAB_APPLICATION, IDC_ARGUMENTS), service->app_parameters, APP_PARAMETERS_CAPACITY) !=
        FIELD_READ) {
      show_message_box(window, ERROR_BOX, MSG_NO_ARGUMENTS);
      show_field(window, TAB_APPLICATION, IDC_ARGUMENTS);
      return dialog_read_result::arguments_unreadable;
    }
  }
  if (read_field(page_control(TAB_DETAILS, IDC_DISPLAYNAME), service->display_name, SERVICE_NAME_CAPACITY) !=
      FIELD_READ) {
    show_message_box(window, ERROR_BOX, MSG_INVALID_DISPLAYNAME, static_cast<int>(SERVICE_NAME_CAPACITY - 1));
    show_field(window, TAB_DETAILS, IDC_DISPLAYNAME);
    return dialog_read_result::details_rejected;
  }
  if (read_field(page_control(TAB_DETAILS, IDC_DESCRIPTION), service->description, DESCRIPTION_CAPACITY) !=
      FIELD_READ) {
    show_message_box(window, ERROR_BOX, MSG_INVALID_DESCRIPTION, static_cast<int>(DESCRIPTION_CAPACITY - 1));
    show_field(window, TAB_DETAILS, IDC_DESCRIPTION);
    return dialog_read_result::details_rejected;
  }
  service->startup = static_cast<DWORD>(selected_position(TAB_DETAILS, IDC_STARTUP));
  return dialog_read_result::read;
}

// The pages a managed service has beyond the first four: read, or the CPU selection rejected.
dialog_read_result read_process_pages(HWND window, kovi_service_t *service, const kovi_service_t *loaded) {
  service->app_priority = priority_constant(static_cast<DWORD>(selected_position(TAB_PROCESS, IDC_PRIORITY)));
  if (dialog_read_result result = read_affinity(window, service, loaded); result != dialog_read_result::read)
    return result;
  service->app_no_console = page_checked(TAB_PROCESS, IDC_CONSOLE) ? 0 : 1;

  read_stop_method(service, STOP_BY_CONSOLE, IDC_METHOD_CONSOLE);
  read_stop_method(service, STOP_BY_WINDOW, IDC_METHOD_WINDOW);
  read_stop_method(service, STOP_BY_THREADS, IDC_METHOD_THREADS);
  read_stop_method(service, STOP_BY_TERMINATE, IDC_METHOD_TERMINATE);
  service->default_exit_action = static_cast<DWORD>(selected_position(TAB_APPEXIT, IDC_APPEXIT));
  struct number_field {
    int tab, control;
    const wchar_t *setting;
    DWORD *value;
  };
  const number_field numbers[] = {
      {TAB_SHUTDOWN, IDC_KILL_CONSOLE, VALUE_APP_STOP_METHOD_CONSOLE, &service->app_stop_method_console},
      {TAB_SHUTDOWN, IDC_KILL_WINDOW, VALUE_APP_STOP_METHOD_WINDOW, &service->app_stop_method_window},
      {TAB_SHUTDOWN, IDC_KILL_THREADS, VALUE_APP_STOP_METHOD_THREADS, &service->app_stop_method_threads},
      {TAB_APPEXIT, IDC_THROTTLE, VALUE_APP_THROTTLE, &service->app_throttle},
      {TAB_APPEXIT, IDC_RESTART_DELAY, VALUE_APP_RESTART_DELAY, &service->app_restart_delay},
  };
  for (const number_field &n : numbers)
    if (!read_number(window, n.tab, n.control, n.setting, n.value)) return dialog_read_result::number_rejected;

  read_io_path(window, L"stdin", service->app_stdin, STREAM_PATH_CAPACITY, IDC_STDIN);
  read_io_path(window, L"stdout", service->app_stdout, STREAM_PATH_CAPACITY, IDC_STDOUT);
  read_io_path(window, L"stderr", service->app_stderr, STREAM_PATH_CAPACITY, IDC_STDERR);
  if (page_checked(TAB_ROTATION, IDC_REPLACE_FILES)) {
    if (service->app_stdout[0]) service->app_stdout_creation_disposition = CREATE_ALWAYS;
    if (service->app_stderr[0]) service->app_stderr_creation_disposition = CREATE_ALWAYS;
  }
  if (page_checked(TAB_ROTATION, IDC_ROTATE)) {
    service->app_rotate_files = true;
    if (page_checked(TAB_ROTATION, IDC_ROTATE_ONLINE)) service->app_rotate_online = true;
    if (!read_number(window, TAB_ROTATION, IDC_ROTATE_SECONDS, VALUE_APP_ROTATE_SECONDS,
                     &service->app_rotate_seconds) ||
        !read_number(window, TAB_ROTATION, IDC_ROTATE_BYTES_LOW, VALUE_APP_ROTATE_BYTES,
                     &service->app_rotate_bytes_low))
      return dialog_read_result::number_rejected;
  }
  if (loaded) keep_unshown_settings(service, loaded);
  return dialog_read_result::read;
}

}  // namespace

void release_secret(wchar_t *secret, size_t length) {
  if (!secret) return;
  // SecureZeroMemory is not optimised away, as a plain memset just before a free may be.
  SecureZeroMemory(secret, length * sizeof(wchar_t));
  if (secret_released) secret_released(secret, length);
  heap_free(secret);
}

void read_io_path(HWND window, const wchar_t *label, wchar_t *buffer, size_t capacity, int control) {
  if (read_field(page_control(TAB_IO, control), buffer, capacity) == FIELD_READ) return;
  show_message_box(window, ERROR_BOX, MSG_PATH_TOO_LONG, label);
  buffer[0] = L'\0';
}

// A missing page reads as unchecked and would clear the method, so this is meant for services that
// have the shutdown page.
void read_stop_method(kovi_service_t *service, DWORD method, int check_box) {
  if (!page_checked(TAB_SHUTDOWN, check_box)) service->stop_method &= ~method;
}

bool read_service_name(HWND window, wchar_t *name) {
  if (read_field(GetDlgItem(window, IDC_NAME), name, SERVICE_NAME_CAPACITY) == FIELD_READ && name[0]) return true;
  show_message_box(window, ERROR_BOX, MSG_NO_SERVICE_NAME);
  show_field(window, -1, IDC_NAME);
  return false;
}

dialog_read_result dialog_to_service(HWND window, kovi_service_t *service, const kovi_service_t *loaded) {
  if (!service) return dialog_read_result::no_record;
  set_service_defaults(service);
  dialog_read_result result = read_fields(window, service, loaded);
  if (result == dialog_read_result::read) result = read_account(window, service, loaded);
  if (result == dialog_read_result::read) result = read_dependencies(window, service);
  if (result == dialog_read_result::read && !service->unmanaged) result = read_process_pages(window, service, loaded);
  if (result == dialog_read_result::read && !service->unmanaged) result = read_environment(window, service, loaded);
  return result;
}
