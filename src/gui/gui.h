// The graphical installer, editor and remover: modeless dialogs from the templates of
// res/dialogs, run by the program's own message loop on the main thread, one window per process.
#pragma once

#include <windows.h>
#include <commdlg.h>
#include <cstddef>

#include "config.h"
#include "owned.h"
#include "resource.h"
#include "settings.h"

// The installer and editor show their pages on ten tabs; an unmanaged service gets the first four.
constexpr int TAB_COUNT = 10;
constexpr int UNMANAGED_TAB_COUNT = 4;
// Positions of the pages that the enabling rules and the readers address.
enum : int {
  TAB_APPLICATION = 0,
  TAB_DETAILS = 1,
  TAB_LOGON = 2,
  TAB_DEPENDENCIES = 3,
  TAB_PROCESS = 4,
  TAB_SHUTDOWN = 5,
  TAB_APPEXIT = 6,
  TAB_IO = 7,
  TAB_ROTATION = 8,
  TAB_ENVIRONMENT = 9,
};

// The DPI that the layout's pixel amounts are given for.
constexpr UINT BASE_DPI = 96;

// Characters a number field takes (4294967295) with the terminator.
constexpr size_t NUMBER_CAPACITY = 11;

// Process-wide dialog state: the page windows by tab position (null where a page was not
// built; pages.cpp) and the position of the page shown (select_tab.cpp). Set when the installer or
// editor builds its tabs.
extern HWND tab_pages[TAB_COUNT];
extern int current_tab;

// --- dialog.cpp
// Runs the installer (IDD_INSTALL), remover (IDD_REMOVE) or editor (IDD_EDIT) until it closes.
// The window takes the record (for the installer and remover at most a name, for the editor the
// loaded service) and releases it once it has closed. Returns the exit code: the quit message's
// value (EXIT_CODE_SUCCESS), or EXIT_CODE_FAILURE when the window could not be created (the record
// has been released too).
int kovi_dlg(int dialog, kovi_service_t *service);
// The two halves of kovi_dlg. Opening creates, decorates, centres and shows the window, puts the
// name in, presses the remover's button and fills the editor; the record stays the caller's and
// must outlive the window. Null when the window could not be created (reported on standard error
// and, when a box can be shown, in a box).
HWND open_service_dialog(int dialog, kovi_service_t *service);
// Runs the thread's messages through the window's keyboard handling until the quit message.
// Returns its value, or EXIT_CODE_FAILURE when the messages can no longer be read.
int run_dialog_loop(HWND window);
// The window's keyboard handling: the keys that switch tabs, then the dialog manager's. True when
// it took the message, which is then neither translated nor dispatched.
bool handle_dialog_key(HWND window, MSG *message);
void centre_window(HWND window);

// The verbs: `install` and `remove` with at most a service name, `edit <servicename>` once the
// service has been loaded. Each takes the record as kovi_dlg does; the result is the exit code.
int gui_install_service(kovi_service_t *service);
int gui_remove_service(kovi_service_t *service);
// A service whose description is longer than the editor holds gets a box instead of the window
// (EXIT_CODE_DESCRIPTION_NOT_READ), and nothing is changed.
int gui_edit_service(kovi_service_t *service);

// --- templates.cpp
// A modeless dialog from the program's own template in the user's language (see
// template_language). Null on failure, with the error in GetLastError.
HWND create_dialog(int template_id, HWND parent, DLGPROC procedure, LPARAM parameter);
// The language whose template to load, of those a template exists in: the user's own, else one
// of the same primary language (its default sublanguage first), else the language-neutral one,
// else US English, else the first there is. Pure.
LANGID template_language(LANGID user, const LANGID *available, size_t count);

// --- tabs.cpp
INT_PTR CALLBACK service_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// The tab that Ctrl with a key leads to from `current` of `count` tabs, round the end: Tab and
// Page Down the next, Shift+Tab and Page Up the previous. -1 for another key. Pure.
int tab_after_key(int current, int count, WPARAM key, bool shift);
// Ctrl with Tab, Shift+Tab, Page Down or Page Up typed anywhere in the installer or editor shows
// the tab they lead to, as a click on its title would. True when the message was such a key.
bool switch_tab_by_key(HWND window, const MSG &message);
// The CPU list's new size for `count` processors, from its template size in pixels: the template
// holds eight columns of `rows` items, and the list keeps a column for every `rows` processors and,
// below `rows`, a row for each. Returns false when the list keeps its size. Pure.
bool cpu_list_size(int count, int rows, int column_width, int item_height, SIZE *size);
// --- select_tab.cpp
// Shows the page of the tab control's selected tab in place of the one shown, the focus on the
// window's button.
void select_tab(HWND window);
// Shows the field at fault after a refusal: its tab (a negative tab: a field of the window
// itself), the focus in it and, in an edit, its text selected.
void show_field(HWND window, int tab, int control);
// The window's dots per inch: the manifest says kovi is DPI-aware, so the system scales none of
// its pixels and each pixel amount of the layout is scaled by this. 96 when it cannot be read.
UINT window_dpi(HWND window);
// A pixel amount of the layout at 96 dpi, at `dpi`. Pure.
int scale_to_dpi(int pixels, UINT dpi);

// --- pages.cpp
INT_PTR CALLBACK tab_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);
void enable_account_fields(bool account);
void enable_rotation_fields(bool enabled);
void enable_timeout_field(int check_box, int field);

// --- browse.cpp
// Flags the open-file dialog always gets, and the one that asks for a folder instead of a file.
constexpr DWORD BROWSE_FLAGS = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY;
constexpr DWORD BROWSE_DIRECTORY = OFN_NOVALIDATE;
constexpr size_t FILTER_CAPACITY = 256;
// Opens the open-file dialog for an edit control (nothing happens for none), starting from its
// text; a confirmed choice replaces the text. `filters` is a list of filter messages ended by 0.
void browse(HWND edit, DWORD flags, const DWORD *filters);
const wchar_t *filter_pattern(DWORD filter_message);
// The filter list of the open-file dialog: display text and pattern of each filter, each ended
// by a null, the list by one more. Filters that do not fit are left out. Returns the characters
// used, final null included.
size_t build_filter_list(const DWORD *filters, wchar_t *buffer, size_t capacity);
// The folder a directory-mode choice stands for, in place: the folder the dialog showed when it
// returned its placeholder name, or the folder itself when a folder was typed (`is_directory`:
// the returned path names an existing folder). Pure.
void directory_choice(wchar_t *path, bool is_directory);

// --- read_dialog.cpp
// What reading the controls gave. Each rejection has shown its box.
enum class dialog_read_result {
  read,
  no_record,
  no_name,
  no_application,
  arguments_unreadable,
  // The display name, the description, the CPU selection or the environment.
  details_rejected,
  // The account, the password or the dependencies.
  account_rejected,
  // A number field that is not a number the setting takes.
  number_rejected,
};
// Reads and checks every control into `service`, a new record; `loaded` is the editor's loaded
// record (null when installing). The caller keeps the record whatever the result.
[[nodiscard]] dialog_read_result dialog_to_service(HWND window, kovi_service_t *service, const kovi_service_t *loaded);
// The name field into `name` (SERVICE_NAME_CAPACITY characters). A name that is empty or does not
// fit whole (it would name another service) is refused with its box: false.
bool read_service_name(HWND window, wchar_t *name);
void read_io_path(HWND window, const wchar_t *label, wchar_t *buffer, size_t capacity, int control);
void read_stop_method(kovi_service_t *service, DWORD method, int check_box);
// Wipes a buffer that held a password over its whole length and releases it.
void release_secret(wchar_t *secret, size_t length);
// Called with every secret buffer after its wipe and before its release; null in the program.
// Tests put a function in to see that nothing of a password survives.
extern void (*secret_released)(const wchar_t *secret, size_t length);

// --- fill_editor.cpp
// Sets the pages from the loaded record and shows the warnings about what they cannot show.
void fill_editor(HWND window, const kovi_service_t *service);
// Whether the editor's one "replace" box can show the creation dispositions of the output
// streams that have a path: equal, and the default or CREATE_ALWAYS. A stream without a path
// does not count. Pure.
bool io_settings_representable(bool has_stdout, DWORD stdout_disposition, bool has_stderr, DWORD stderr_disposition);
// Whether the editor checks the "replace" box for the loaded record: the disposition of the
// output streams that have a path. Pure.
bool replace_box_shown(const kovi_service_t *loaded);

// --- keep_unshown.cpp
// What the editor cannot show stays as the loaded record has it, unless the user changed the
// field that stands for it. These compare the pages with what filling the editor put in.
// The CPU fields show what they were filled with.
bool cpu_selection_unchanged(const kovi_service_t *loaded);
enum class keep_result { kept, changed, out_of_memory };
// Both environment blocks copied from the loaded record when the user left the page as filled.
[[nodiscard]] keep_result keep_environment(kovi_service_t *service, const kovi_service_t *loaded);
// The stream parameters, a 64-bit rotation size and the unknown stop-method bits, after the pages
// have been read into `service`.
void keep_unshown_settings(kovi_service_t *service, const kovi_service_t *loaded);

// --- actions.cpp
// The buttons: once an action is done the window closes; after a failure, shown in its box, it
// stays open for the user to correct the fields.
enum class action_result { done, failed };
[[nodiscard]] action_result install(HWND window);
[[nodiscard]] action_result edit(HWND window, kovi_service_t *loaded);
[[nodiscard]] action_result remove(HWND window);
