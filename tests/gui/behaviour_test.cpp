// How the installer behaves before anything is applied: focus, tabs, the enabling rules, the CPU
// list, closing, the browse buttons, the language, and what happens to passwords.
#include "gui_support.h"

#include "catalogue.h"
#include "harness/console.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Fixture for the tests here: constructing it opens the installer dialog on a fresh record with an
// empty name. The member order matters, because w is initialised from record.get() and members are
// destroyed in reverse, so the window goes before the record it was given. Tests declare their
// modal_script first, so the script outlives the window.
struct installer_window {
  test_record record = named_record(L"");
  test_window w{IDD_INSTALL, record.get()};
};

bool visible(HWND window) { return IsWindowVisible(window) != FALSE; }

std::wstring message(DWORD id) {
  message_text text = load_message_text(id);
  return text ? text.get() : L"<none>";
}

}  // namespace

TEST(gui_window, opens_centred_with_the_focus_on_the_name_and_the_first_page_shown) {
  modal_script script;
  installer_window installer;
  test_window &w = installer.w;
  ASSERT_NE(w.window, nullptr);
  EXPECT_EQ(GetFocus(), w.main_control(IDC_NAME));
  EXPECT_EQ(GetWindowLongPtrW(w.window, GWLP_USERDATA), IDD_INSTALL);
  EXPECT_NE(SendMessageW(w.window, WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_NE(SendMessageW(w.window, WM_GETICON, ICON_BIG, 0), 0);
  RECT own, desktop;
  GetWindowRect(w.window, &own);
  GetWindowRect(GetDesktopWindow(), &desktop);
  EXPECT_LE(std::abs((own.left - desktop.left) - (desktop.right - own.right)), 1);
  EXPECT_LE(std::abs((own.top - desktop.top) - (desktop.bottom - own.bottom)), 1);

  const DWORD titles[] = {MSG_TAB_APPLICATION, MSG_TAB_DETAILS,    MSG_TAB_LOGON,        MSG_TAB_DEPENDENCIES,
                          MSG_TAB_PROCESS,     MSG_TAB_SHUTDOWN,   MSG_TAB_EXIT_ACTIONS, MSG_TAB_IO,
                          MSG_TAB_ROTATION,    MSG_TAB_ENVIRONMENT};
  ASSERT_EQ(w.tab_count(), TAB_COUNT);
  for (int tab = 0; tab < TAB_COUNT; ++tab) {
    EXPECT_EQ(w.tab_title(tab), message(titles[tab])) << tab;
    ASSERT_NE(w.page(tab), nullptr) << tab;
    EXPECT_EQ(visible(w.page(tab)), tab == 0) << tab;
  }
  EXPECT_EQ(current_tab, 0);
  // The initial states of the pages.
  EXPECT_EQ(w.selection(TAB_DETAILS, IDC_STARTUP), 0);
  EXPECT_TRUE(w.checked(TAB_LOGON, IDC_LOCALSYSTEM));
  EXPECT_EQ(w.selection(TAB_PROCESS, IDC_PRIORITY), static_cast<int>(NORMAL_PRIORITY_INDEX));
  EXPECT_TRUE(w.checked(TAB_PROCESS, IDC_CONSOLE));
  EXPECT_TRUE(w.checked(TAB_PROCESS, IDC_AFFINITY_ALL));
  for (int id : {IDC_METHOD_CONSOLE, IDC_METHOD_WINDOW, IDC_METHOD_THREADS, IDC_METHOD_TERMINATE})
    EXPECT_TRUE(w.checked(TAB_SHUTDOWN, id)) << id;
  for (int id : {IDC_KILL_CONSOLE, IDC_KILL_WINDOW, IDC_KILL_THREADS}) EXPECT_EQ(w.text(TAB_SHUTDOWN, id), L"1500");
  EXPECT_EQ(w.text(TAB_APPEXIT, IDC_THROTTLE), L"1500");
  EXPECT_EQ(w.selection(TAB_APPEXIT, IDC_APPEXIT), 0);
  EXPECT_EQ(w.text(TAB_APPEXIT, IDC_RESTART_DELAY), L"0");
  EXPECT_EQ(w.text(TAB_ROTATION, IDC_ROTATE_SECONDS), L"0");
  EXPECT_EQ(w.text(TAB_ROTATION, IDC_ROTATE_BYTES_LOW), L"0");
  EXPECT_TRUE(script.seen.empty());
}

TEST(gui_window, switching_tabs_shows_one_page_and_moves_the_focus_to_the_button) {
  modal_script script;
  installer_window installer;
  test_window &w = installer.w;
  w.show_tab(TAB_PROCESS);
  EXPECT_EQ(current_tab, TAB_PROCESS);
  for (int tab = 0; tab < TAB_COUNT; ++tab) EXPECT_EQ(visible(w.page(tab)), tab == TAB_PROCESS) << tab;
  // The focus leaves the name field, where it was on opening, and goes to the OK button of the
  // main window.
  EXPECT_EQ(GetFocus(), w.main_control(IDOK));
  // The tab already shown: nothing changes, not even the focus.
  SetFocus(w.main_control(IDC_NAME));
  w.show_tab(TAB_PROCESS);
  EXPECT_EQ(GetFocus(), w.main_control(IDC_NAME));
  EXPECT_TRUE(visible(w.page(TAB_PROCESS)));
  w.show_tab(TAB_ENVIRONMENT);
  EXPECT_FALSE(visible(w.page(TAB_PROCESS)));
  EXPECT_TRUE(visible(w.page(TAB_ENVIRONMENT)));
}

TEST(gui_window, enabling_rules_follow_the_boxes_and_keep_what_the_fields_hold) {
  modal_script script;
  installer_window installer;
  test_window &w = installer.w;
  // Log on: the account fields only for "This account:", the desktop box only for the system.
  EXPECT_TRUE(w.enabled(TAB_LOGON, IDC_INTERACT));
  for (int id : {IDC_USERNAME, IDC_PASSWORD1, IDC_PASSWORD2}) EXPECT_FALSE(w.enabled(TAB_LOGON, id)) << id;
  // The box is ticked while it is still enabled, so that the check after the switch to the account
  // can tell "disabled" from "cleared".
  w.click(TAB_LOGON, IDC_INTERACT);
  w.click(TAB_LOGON, IDC_ACCOUNT);
  EXPECT_FALSE(w.enabled(TAB_LOGON, IDC_INTERACT));
  EXPECT_TRUE(w.checked(TAB_LOGON, IDC_INTERACT));
  for (int id : {IDC_USERNAME, IDC_PASSWORD1, IDC_PASSWORD2}) EXPECT_TRUE(w.enabled(TAB_LOGON, id)) << id;
  // These values make the round trip through the system account below: disabling the fields must
  // not empty them, so switching back shows the same three texts.
  w.set(TAB_LOGON, IDC_USERNAME, L"someone");
  w.set(TAB_LOGON, IDC_PASSWORD1, L"pw");
  w.set(TAB_LOGON, IDC_PASSWORD2, L"pw");
  w.click(TAB_LOGON, IDC_LOCALSYSTEM);
  EXPECT_TRUE(w.enabled(TAB_LOGON, IDC_INTERACT));
  EXPECT_FALSE(w.enabled(TAB_LOGON, IDC_USERNAME));
  w.click(TAB_LOGON, IDC_ACCOUNT);
  EXPECT_EQ(w.text(TAB_LOGON, IDC_USERNAME), L"someone");
  EXPECT_EQ(w.text(TAB_LOGON, IDC_PASSWORD1), L"pw");
  EXPECT_EQ(w.text(TAB_LOGON, IDC_PASSWORD2), L"pw");

  // Process: the CPU list only without "All processors".
  EXPECT_FALSE(w.enabled(TAB_PROCESS, IDC_AFFINITY));
  // The box starts ticked, so the first click clears it and frees the list, and the second
  // restores the initial state.
  w.click(TAB_PROCESS, IDC_AFFINITY_ALL);
  EXPECT_TRUE(w.enabled(TAB_PROCESS, IDC_AFFINITY));
  w.click(TAB_PROCESS, IDC_AFFINITY_ALL);
  EXPECT_FALSE(w.enabled(TAB_PROCESS, IDC_AFFINITY));

  // Shutdown: each timeout with its method.
  struct method {
    int box, field;
  };
  // Each method box starts ticked. The first click disables its timeout but leaves "1500" in it,
  // and the second enables it again, so every pass leaves the page as it found it.
  for (method m : {method{IDC_METHOD_CONSOLE, IDC_KILL_CONSOLE}, method{IDC_METHOD_WINDOW, IDC_KILL_WINDOW},
                   method{IDC_METHOD_THREADS, IDC_KILL_THREADS}}) {
    EXPECT_TRUE(w.enabled(TAB_SHUTDOWN, m.field)) << m.field;
    w.click(TAB_SHUTDOWN, m.box);
    EXPECT_FALSE(w.enabled(TAB_SHUTDOWN, m.field)) << m.field;
    EXPECT_EQ(w.text(TAB_SHUTDOWN, m.field), L"1500");
    w.click(TAB_SHUTDOWN, m.box);
    EXPECT_TRUE(w.enabled(TAB_SHUTDOWN, m.field)) << m.field;
  }
  // The terminate box has no timeout paired with it in this test and stays usable whatever
  // happened to the other three.
  EXPECT_TRUE(w.enabled(TAB_SHUTDOWN, IDC_METHOD_TERMINATE));

  // File rotation: the online box and the limits only with rotation.
  for (int id : {IDC_ROTATE_ONLINE, IDC_ROTATE_SECONDS, IDC_ROTATE_BYTES_LOW})
    EXPECT_FALSE(w.enabled(TAB_ROTATION, id)) << id;
  // Replacing files doesn't depend on rotation, so this box is enabled even while the rotation box
  // is clear.
  EXPECT_TRUE(w.enabled(TAB_ROTATION, IDC_REPLACE_FILES));
  w.click(TAB_ROTATION, IDC_ROTATE);
  for (int id : {IDC_ROTATE_ONLINE, IDC_ROTATE_SECONDS, IDC_ROTATE_BYTES_LOW})
    EXPECT_TRUE(w.enabled(TAB_ROTATION, id)) << id;
  // Ticked while rotation is on, then rotation is switched off: the online box must be greyed but
  // keep its tick.
  w.click(TAB_ROTATION, IDC_ROTATE_ONLINE);
  w.click(TAB_ROTATION, IDC_ROTATE);
  EXPECT_FALSE(w.enabled(TAB_ROTATION, IDC_ROTATE_ONLINE));
  EXPECT_TRUE(w.checked(TAB_ROTATION, IDC_ROTATE_ONLINE));
}

TEST(gui_window, the_cpu_list_holds_every_processor_in_as_many_columns_as_needed) {
  modal_script script;
  installer_window installer;
  HWND list = installer.w.control(TAB_PROCESS, IDC_AFFINITY);
  int count = processor_count();
  ASSERT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), count);
  EXPECT_EQ(SendMessageW(list, LB_GETSELCOUNT, 0, 0), count);
  for (int i = 0; i < count; ++i) {
    wchar_t item[16] = {};
    SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
    EXPECT_EQ(std::wstring(item), std::to_wstring(i));
  }
  RECT place = {0, 0, 88, 48};
  MapDialogRect(installer.w.page(TAB_PROCESS), &place);
  RECT now;
  GetWindowRect(list, &now);
  LONG expected = count >= 32 ? place.right : place.right + 16 * ((count - 1) / 4) - 112;
  EXPECT_EQ(now.right - now.left, expected) << count << " processors";
}

// The CPU list at the window's DPI (96, or the one tests/CMakeLists.txt runs it again at): every
// number fits its column, and the list is only as big as the columns and rows it fills.
TEST(gui_dpi, the_cpu_list_fits_its_numbers_and_leaves_no_empty_column) {
  const char *expected_text = std::getenv("KOVI_EXPECT_DPI");
  UINT expected = expected_text ? static_cast<UINT>(std::atoi(expected_text)) : 96;
  modal_script script;
  installer_window installer;
  ASSERT_EQ(window_dpi(installer.w.window), expected);
  HWND list = installer.w.control(TAB_PROCESS, IDC_AFFINITY);
  int count = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
  ASSERT_GT(count, 0);
  std::vector<RECT> items(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i)
    SendMessageW(list, LB_GETITEMRECT, static_cast<WPARAM>(i),
                 reinterpret_cast<LPARAM>(&items[static_cast<size_t>(i)]));
  HDC dc = GetDC(list);
  HGDIOBJ old_font = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(list, WM_GETFONT, 0, 0)));
  for (int i = 0; i < count; ++i) {
    std::wstring number = std::to_wstring(i);
    SIZE need = {};
    GetTextExtentPoint32W(dc, number.c_str(), static_cast<int>(number.size()), &need);
    const RECT &item = items[static_cast<size_t>(i)];
    EXPECT_LE(need.cx + 2, item.right - item.left) << "CPU " << i << " is cut at " << expected << " dpi";
  }
  SelectObject(dc, old_font);
  ReleaseDC(list, dc);
  int column = items[0].right - items[0].left, item_height = items[0].bottom - items[0].top;
  LONG right = 0, bottom = 0;
  for (const RECT &item : items) {
    right = std::max(right, item.right);
    bottom = std::max(bottom, item.bottom);
  }
  RECT client;
  GetClientRect(list, &client);
  // Unless the processors need every column of the template's list, it was cut to fit them.
  if (count < 8 * (client.bottom / item_height)) {
    EXPECT_LE(right, client.right);
    EXPECT_LT(client.right - right, column) << "an empty column at " << expected << " dpi";
    EXPECT_LT(client.bottom - bottom, item_height) << "an empty row at " << expected << " dpi";
  }
}

TEST(gui_window, cancel_and_close_end_the_loop_with_0) {
  for (bool cancel : {true, false}) {
    modal_script script;
    installer_window installer;
    if (cancel)
      PostMessageW(installer.w.window, WM_COMMAND, IDCANCEL,
                   reinterpret_cast<LPARAM>(installer.w.main_control(IDCANCEL)));
    else
      PostMessageW(installer.w.window, WM_CLOSE, 0, 0);
    EXPECT_EQ(run_dialog_loop(installer.w.window), 0) << cancel;
    EXPECT_FALSE(IsWindow(installer.w.window)) << cancel;
  }
}

namespace {
// Runs when a message loop on this thread dispatches the timer message, which here happens inside
// kovi_dlg. Killing the timer first makes it fire once only. "#32770" is the window class of
// standard dialogs, and the close is posted so that the running loop handles it after this
// callback has returned.
void CALLBACK close_the_window(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  HWND window = FindWindowW(L"#32770", nullptr);
  if (window) PostMessageW(window, WM_CLOSE, 0, 0);
}
}  // namespace

TEST(gui_window, kovi_dlg_runs_the_window_until_it_closes_and_releases_the_record) {
  modal_script script;
  SetTimer(nullptr, 0, 200, close_the_window);
  kovi_service_t *service = alloc_kovi_service();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(kovi_dlg(IDD_INSTALL, service), EXIT_CODE_SUCCESS);
}

TEST(gui_window, escape_cancels_and_enter_in_a_field_applies) {
  {
    modal_script script;
    installer_window installer;
    // The key goes to the edit field, not to the dialog, so this passes only if the message loop
    // translates dialog keys before dispatching them.
    PostMessageW(installer.w.main_control(IDC_NAME), WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_TRUE(pump(installer.w.window));
    EXPECT_FALSE(IsWindow(installer.w.window));
  }
  modal_script script;
  installer_window installer;
  // The answer is queued before the key is sent, since the box is modal and would otherwise wait
  // for someone to press OK.
  script.box(IDOK);
  SetFocus(installer.w.control(TAB_APPLICATION, IDC_PATH));
  PostMessageW(installer.w.control(TAB_APPLICATION, IDC_PATH), WM_KEYDOWN, VK_RETURN, 0);
  pump(installer.w.window);
  // The name is still empty, so applying stops at its complaint about the missing name. That
  // single box proves that Enter in the path field reached the OK action.
  EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_NO_SERVICE_NAME)});
}

// The multi-line fields take every key for themselves; Esc still cancels from each of them, and
// Enter adds a line only where each line is an entry.
TEST(gui_window, escape_and_enter_in_the_multi_line_fields) {
  struct row {
    const char *what;
    int tab, field;
    bool enter_adds_a_line;
  };
  const row rows[] = {{"description", TAB_DETAILS, IDC_DESCRIPTION, false},
                      {"dependencies", TAB_DEPENDENCIES, IDC_DEPENDENCIES, true},
                      {"environment", TAB_ENVIRONMENT, IDC_ENVIRONMENT, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    {
      modal_script script;
      installer_window installer;
      installer.w.show_tab(r.tab);
      HWND field = installer.w.control(r.tab, r.field);
      SetFocus(field);
      PostMessageW(field, WM_KEYDOWN, VK_ESCAPE, 0);
      EXPECT_TRUE(pump(installer.w.window));
      EXPECT_FALSE(IsWindow(installer.w.window));
    }
    modal_script script;
    installer_window installer;
    installer.w.show_tab(r.tab);
    HWND field = installer.w.control(r.tab, r.field);
    installer.w.set(r.tab, r.field, L"A=1");
    SetFocus(field);
    SendMessageW(field, EM_SETSEL, 3, 3);
    script.box(IDOK);
    installer.w.type(VK_RETURN);
    if (r.enter_adds_a_line) {
      EXPECT_TRUE(script.seen.empty());
      EXPECT_EQ(installer.w.text(r.tab, r.field), L"A=1\r\n");
    } else {
      // The installer's button, which first asks for the name it lacks.
      EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_NO_SERVICE_NAME)});
      EXPECT_EQ(installer.w.text(r.tab, r.field), L"A=1");
    }
  }
}

TEST(gui_browse, the_application_button_opens_the_file_dialog_and_fills_an_empty_directory) {
  modal_script script;
  installer_window installer;
  test_window &w = installer.w;
  // Queued before the click, because the click doesn't return until the file dialog has closed.
  script.choose(testapp_exe());
  w.click(TAB_APPLICATION, IDC_BROWSE);
  ASSERT_EQ(script.seen.size(), 1u);
  const modal_seen &dialog = script.seen[0];
  EXPECT_TRUE(dialog.file_dialog);
  // The stored message may end in line breaks, which the dialog title doesn't have, so they are
  // stripped before comparing.
  std::wstring title = message(MSG_LOCATE_APPLICATION);
  while (!title.empty() && (title.back() == L'\n' || title.back() == L'\r')) title.pop_back();
  EXPECT_EQ(dialog.text, title);
  EXPECT_TRUE(names_equal(w.text(TAB_APPLICATION, IDC_PATH).c_str(), testapp_exe().c_str()))
      << utf8(w.text(TAB_APPLICATION, IDC_PATH));
  // The directory is derived from the chosen file, so this relies on the test application lying in
  // module_directory().
  EXPECT_TRUE(names_equal(w.text(TAB_APPLICATION, IDC_DIR).c_str(), module_directory().c_str()))
      << utf8(w.text(TAB_APPLICATION, IDC_DIR));

  // Cancelled, the path stays; an existing directory stays too.
  w.set(TAB_APPLICATION, IDC_DIR, L"C:\\kept");
  script.cancel();
  w.click(TAB_APPLICATION, IDC_BROWSE);
  EXPECT_EQ(w.text(TAB_APPLICATION, IDC_DIR), L"C:\\kept");
  EXPECT_TRUE(names_equal(w.text(TAB_APPLICATION, IDC_PATH).c_str(), testapp_exe().c_str()));
}

TEST(gui_browse, cancelling_still_fills_an_empty_directory_from_the_typed_path) {
  modal_script script;
  installer_window installer;
  // The test creates no such file. Even after a cancel, the directory is the typed path without
  // its last part: "D:\tools\app.exe" gives "D:\tools".
  installer.w.set(TAB_APPLICATION, IDC_PATH, L"D:\\tools\\app.exe");
  script.cancel();
  installer.w.click(TAB_APPLICATION, IDC_BROWSE);
  EXPECT_EQ(script.seen.size(), 1u);
  EXPECT_EQ(installer.w.text(TAB_APPLICATION, IDC_DIR), L"D:\\tools");
}

TEST(gui_browse, an_application_that_does_not_exist_cannot_be_chosen) {
  modal_script script;
  installer_window installer;
  std::wstring missing = scratch_directory(L"koviguibrowse") + L"\\missing.exe";
  // The file dialog refuses with a box of its own and stays open until cancelled.
  script.choose(missing).box(IDOK).cancel();
  installer.w.click(TAB_APPLICATION, IDC_BROWSE);
  // The rejected name must not reach the field, which still holds its initial empty text.
  EXPECT_EQ(installer.w.text(TAB_APPLICATION, IDC_PATH), L"");
  EXPECT_EQ(script.box_texts().size(), 1u);
}

TEST(gui_browse, output_files_need_only_an_existing_folder_and_stdout_fills_an_empty_stderr) {
  modal_script script;
  installer_window installer;
  test_window &w = installer.w;
  std::wstring folder = scratch_directory(L"koviguibrowse");
  // The folder exists but new.log is never created here, so accepting it shows that the file
  // itself isn't required.
  script.choose(folder + L"\\new.log");
  w.click(TAB_IO, IDC_BROWSE_STDOUT);
  ASSERT_EQ(script.seen.size(), 1u);
  EXPECT_TRUE(names_equal(w.text(TAB_IO, IDC_STDOUT).c_str(), (folder + L"\\new.log").c_str()));
  // Compared with the other field, not with the chosen name, so the two must match character for
  // character.
  EXPECT_EQ(w.text(TAB_IO, IDC_STDERR), w.text(TAB_IO, IDC_STDOUT));
  // A stderr path already set stays.
  w.set(TAB_IO, IDC_STDERR, L"C:\\err.log");
  script.choose(folder + L"\\other.log");
  w.click(TAB_IO, IDC_BROWSE_STDOUT);
  EXPECT_EQ(w.text(TAB_IO, IDC_STDERR), L"C:\\err.log");
  // Nothing creates in.txt either: the input file is held to the same rule as the output files.
  script.choose(folder + L"\\in.txt");
  w.click(TAB_IO, IDC_BROWSE_STDIN);
  EXPECT_TRUE(names_equal(w.text(TAB_IO, IDC_STDIN).c_str(), (folder + L"\\in.txt").c_str()));
  script.cancel();
  w.click(TAB_IO, IDC_BROWSE_STDERR);
  EXPECT_EQ(w.text(TAB_IO, IDC_STDERR), L"C:\\err.log");
}

TEST(gui_browse, the_directory_button_gives_the_chosen_folder) {
  modal_script script;
  installer_window installer;
  test_window &w = installer.w;
  std::wstring folder = scratch_directory(L"koviguidir");
  // The folder typed into the name box.
  script.choose(folder);
  w.click(TAB_APPLICATION, IDC_BROWSE_DIR);
  ASSERT_EQ(script.seen.size(), 1u);
  EXPECT_TRUE(names_equal(w.text(TAB_APPLICATION, IDC_DIR).c_str(), folder.c_str()))
      << utf8(w.text(TAB_APPLICATION, IDC_DIR));
  // OK on the placeholder in a folder gives that folder.
  script.choose(folder + L"\\:" + message(MSG_FILTER_DIRECTORIES) + L":");
  w.set(TAB_APPLICATION, IDC_DIR, L"");
  w.click(TAB_APPLICATION, IDC_BROWSE_DIR);
  EXPECT_TRUE(names_equal(w.text(TAB_APPLICATION, IDC_DIR).c_str(), folder.c_str()))
      << utf8(w.text(TAB_APPLICATION, IDC_DIR));
  // Cancelled, the field stays.
  script.cancel();
  w.click(TAB_APPLICATION, IDC_BROWSE_DIR);
  EXPECT_TRUE(names_equal(w.text(TAB_APPLICATION, IDC_DIR).c_str(), folder.c_str()));
}

TEST(gui_browse, enter_on_a_focused_browse_button_opens_the_file_dialog) {
  modal_script script;
  installer_window installer;
  script.cancel();
  // Tab from the name to the path's "..." (which then takes the default frame).
  HWND button = installer.w.control(TAB_APPLICATION, IDC_BROWSE);
  for (int press = 0; press < 10 && GetFocus() != button; ++press) {
    PostMessageW(GetFocus(), WM_KEYDOWN, VK_TAB, 0);
    pump(installer.w.window);
  }
  ASSERT_EQ(GetFocus(), button);
  PostMessageW(button, WM_KEYDOWN, VK_RETURN, 0);
  pump(installer.w.window);
  ASSERT_EQ(script.seen.size(), 1u);
  EXPECT_TRUE(script.seen[0].file_dialog);
  EXPECT_TRUE(IsWindow(installer.w.window));
}

namespace {
// Copies of the released buffers, in order of release. The content is copied during the call, so
// the tests see what each buffer held at that moment and never read released memory.
std::vector<std::vector<wchar_t>> released_secrets;
void remember_secret(const wchar_t *secret, size_t length) { released_secrets.emplace_back(secret, secret + length); }

// Installs the recorder for one scope. The destructor removes it even when a failed ASSERT leaves
// the test early, so later tests don't record into the list.
struct watched_secrets {
  watched_secrets() {
    released_secrets.clear();
    secret_released = remember_secret;
  }
  ~watched_secrets() { secret_released = nullptr; }
};

// An empty buffer counts as all zero, so where that matters the size has to be checked separately.
bool all_zero(const std::vector<wchar_t> &secret) {
  for (wchar_t c : secret)
    if (c) return false;
  return true;
}

// GetUserNameW takes the buffer size in characters, not bytes.
std::wstring user_name() {
  wchar_t name[256] = {};
  DWORD length = 256;
  GetUserNameW(name, &length);
  return name;
}
}  // namespace

TEST(gui_passwords, are_wiped_before_release_and_shown_nowhere) {
  const std::wstring password = L"Tr\u00e8s-s3cret!";
  {
    watched_secrets watch;
    modal_script script;
    removed_at_end service(fresh_name(L"koviguipw"));
    installer_window installer;
    test_window &w = installer.w;
    w.set_name(service.name);
    w.set(TAB_APPLICATION, IDC_PATH, testapp_exe());
    w.click(TAB_LOGON, IDC_ACCOUNT);
    w.set(TAB_LOGON, IDC_USERNAME, L".\\" + user_name());
    w.set(TAB_LOGON, IDC_PASSWORD1, password);
    w.set(TAB_LOGON, IDC_PASSWORD2, L"different!!!");
    script.box(IDOK);
    w.press(IDOK);
    // A mismatch releases both buffers, the confirmation first.
    ASSERT_EQ(released_secrets.size(), 2u);
    for (const std::vector<wchar_t> &secret : released_secrets) {
      EXPECT_EQ(secret.size(), password.size() + 1);
      EXPECT_TRUE(all_zero(secret));
    }
    w.set(TAB_LOGON, IDC_PASSWORD2, password);
    const std::wstring success =
        success_box(MSG_INSTALL_SUCCEEDED, MSG_GUI_INSTALL_SUCCEEDED_NOTE, service.name, L".\\" + user_name());
    script.box(IDOK);
    w.press(IDOK);
    EXPECT_EQ(script.box_texts().back(), success);
    // The confirmation is wiped at once; the password goes with the record, which wipes it too.
    ASSERT_EQ(released_secrets.size(), 3u);
    EXPECT_TRUE(all_zero(released_secrets[2]));
    for (const std::wstring &text : script.box_texts()) EXPECT_EQ(text.find(password), std::wstring::npos);
  }
}

// The dialogs come in the user's language: its own templates, else those of its primary language,
// else the neutral ones. The test runs again under other locales (see tests/CMakeLists.txt).
TEST(gui_language, the_windows_and_pages_come_in_the_users_language) {
  const char *expected_text = std::getenv("KOVI_EXPECT_DIALOG_LANGID");
  LANGID expected = expected_text ? static_cast<LANGID>(std::atoi(expected_text)) : 1033;
  modal_script script;
  installer_window installer;
  dialog_template main_template = read_template(IDD_INSTALL, expected);
  ASSERT_TRUE(main_template.found) << expected;
  wchar_t caption[256] = {};
  GetWindowTextW(installer.w.window, caption, 256);
  EXPECT_EQ(std::wstring(caption), main_template.caption) << "user language " << GetUserDefaultLangID();
  // A page stored as neutral English for everybody else: a French or Italian user gets their own.
  LANGID page_language = expected == 1033 ? 0 : expected;
  dialog_template io = read_template(IDD_IO, page_language);
  ASSERT_TRUE(io.found);
  std::wstring group;
  for (const template_item &item : io.items)
    if (item.id == IDC_LABEL && group.empty()) group = item.text;
  // The tab titles and list entries come from the message table in the same language.
  message_text details = load_message_text_in(MSG_TAB_DETAILS, expected);
  ASSERT_TRUE(details);
  EXPECT_EQ(installer.w.tab_title(TAB_DETAILS), details.get());
  message_text manual = load_message_text_in(MSG_START_MANUAL, expected);
  wchar_t entry[64] = {};
  SendMessageW(installer.w.control(TAB_DETAILS, IDC_STARTUP), CB_GETLBTEXT, STARTUP_MANUAL,
               reinterpret_cast<LPARAM>(entry));
  EXPECT_STREQ(entry, manual.get());
  HWND first = GetWindow(installer.w.page(TAB_IO), GW_CHILD);
  wchar_t shown[256] = {};
  GetWindowTextW(first, shown, 256);
  EXPECT_EQ(std::wstring(shown), group);
}

TEST(gui_window, a_window_that_cannot_be_created_says_why_and_fails_with_1) {
  modal_script script;
  script.box(IDOK);
  kovi_service_t *service = alloc_kovi_service();
  ASSERT_NE(service, nullptr);
  constexpr int NO_SUCH_TEMPLATE = 199;
  captured_output output;
  EXPECT_EQ(kovi_dlg(NO_SUCH_TEMPLATE, service), EXIT_CODE_FAILURE);
  EXPECT_EQ(output.err(), expected_message(MSG_WINDOW_NOT_CREATED, error_text(ERROR_RESOURCE_NAME_NOT_FOUND)));
  EXPECT_EQ(output.out(), L"");
  EXPECT_EQ(script.box_texts(),
            std::vector<std::wstring>{box_text(MSG_CREATE_DIALOG_FAILED, error_text(ERROR_RESOURCE_NAME_NOT_FOUND))});
}

// Over a remote shell or in a task that runs whether the user is logged on or not, the process's
// window station is one nobody sees: the window and every box in it would wait for ever. The verbs
// say so on standard error and fail with 1; a box says its text there and counts as answered No.
TEST(gui_window, on_a_window_station_nobody_sees_nothing_waits_and_the_verbs_fail_with_1) {
  HWINSTA own = GetProcessWindowStation();
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(window_station_visible(own)) << "the session's own station is the one the user sees";
  // A station made by a program is not visible, as those of remote and batch log-ons are not.
  HWINSTA hidden = CreateWindowStationW(fresh_name(L"kovihidden").c_str(), 0, WINSTA_ALL_ACCESS, nullptr);
  ASSERT_NE(hidden, nullptr) << GetLastError();
  EXPECT_FALSE(window_station_visible(hidden));

  modal_script script;
  ASSERT_TRUE(SetProcessWindowStation(hidden)) << GetLastError();
  captured_output output;
  kovi_service_t *service = alloc_kovi_service();
  int installed = gui_install_service(service);
  int answer = show_message_box(nullptr, MB_YESNO, MSG_CONFIRM_REMOVE, L"svc");
  std::wstring err = output.err(), out = output.out();
  EXPECT_TRUE(SetProcessWindowStation(own));
  CloseWindowStation(hidden);

  EXPECT_EQ(installed, EXIT_CODE_FAILURE);
  EXPECT_EQ(answer, IDNO);
  message_text reason = load_message_text(MSG_NO_VISIBLE_DESKTOP);
  EXPECT_EQ(err, expected_message(MSG_WINDOW_NOT_CREATED, reason.get()) + expected_message(MSG_CONFIRM_REMOVE, L"svc"));
  EXPECT_EQ(out, L"");
  EXPECT_TRUE(script.seen.empty()) << "no window was opened";
}
