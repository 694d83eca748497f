// The installer and the editor without a mouse: Ctrl+Tab and Ctrl+Page Down/Up switch tabs,
// Tab walks the fields in reading order, and one button at a time looks like the default.
#include "gui_support.h"

#include "harness/harness.h"
#include "harness/services.h"
#include "scm.h"

#include <algorithm>

namespace {

struct installer_window {
  test_record record = named_record(L"");
  test_window w{IDD_INSTALL, record.get()};
};

int focused_id() {
  HWND focus = GetFocus();
  return focus ? GetDlgCtrlID(focus) : 0;
}

int shown_tab(const test_window &w) {
  int shown = -1;
  for (int tab = 0; tab < TAB_COUNT; ++tab)
    if (w.page(tab) && IsWindowVisible(w.page(tab))) shown = shown == -1 ? tab : -2;
  return shown;
}

// The record the editor gets, loaded as `kovi edit` loads it.
test_record loaded_record(const std::wstring &name) {
  kovi_service_t *service = nullptr;
  EXPECT_EQ(load_service(name.c_str(), true, &service), service_load_result::loaded) << utf8(name);
  return test_record(service);
}

// Under Wine every program of the session shares one desktop, and the windows that the other
// tests' programs open there now and then take the activation away: keys typed meanwhile reach
// them, and no control here has the focus. These tests type some hundred keys, on a desktop of
// their own under Wine.
class gui_keyboard : public testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!under_wine()) return;
    shared = GetThreadDesktop(GetCurrentThreadId());
    own = CreateDesktopW(unique_name(L"kovikeys").c_str(), nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    moved = own && SetThreadDesktop(own);
  }
  static void TearDownTestSuite() {
    if (moved) SetThreadDesktop(shared);
    if (own) CloseDesktop(own);
    own = nullptr;
    moved = false;
  }
  void SetUp() override {
    if (under_wine()) { ASSERT_TRUE(moved) << "no desktop of their own: " << GetLastError(); }
  }
  static HDESK shared, own;
  static bool moved;
};
HDESK gui_keyboard::shared = nullptr, gui_keyboard::own = nullptr;
bool gui_keyboard::moved = false;

// Where the focus goes after a click on a tab's title.
int focus_after_a_click() {
  installer_window installer;
  installer.w.click_tab(TAB_LOGON);
  EXPECT_EQ(current_tab, TAB_LOGON) << "the click did not switch";
  return focused_id();
}

}  // namespace

TEST_F(gui_keyboard, ctrl_tab_and_ctrl_page_keys_switch_tabs_with_the_focus_where_a_click_puts_it) {
  modal_script script;
  const int click_focus = focus_after_a_click();
  struct row {
    WORD key;
    bool shift;
    int from, to;
  };
  const row rows[] = {
      {VK_TAB, false, 0, 1},
      {VK_TAB, false, TAB_ENVIRONMENT, 0},
      {VK_TAB, true, 0, TAB_ENVIRONMENT},
      {VK_TAB, true, 5, 4},
      {VK_NEXT, false, 3, 4},
      {VK_NEXT, false, TAB_ENVIRONMENT, 0},
      {VK_PRIOR, false, 0, TAB_ENVIRONMENT},
      {VK_PRIOR, false, 7, 6},
  };
  for (const row &r : rows) {
    installer_window installer;
    test_window &w = installer.w;
    if (r.from) w.show_tab(r.from);
    SetFocus(w.main_control(IDC_NAME));
    if (r.shift)
      w.type(r.key, {VK_CONTROL, VK_SHIFT});
    else
      w.type(r.key, {VK_CONTROL});
    SCOPED_TRACE(testing::Message() << "key " << r.key << (r.shift ? " with shift" : "") << " from " << r.from);
    EXPECT_EQ(current_tab, r.to);
    EXPECT_EQ(SendMessageW(w.main_control(IDC_TABS), TCM_GETCURSEL, 0, 0), r.to);
    EXPECT_EQ(shown_tab(w), r.to);
    EXPECT_EQ(focused_id(), click_focus);
  }
}

TEST_F(gui_keyboard, switching_by_key_works_in_the_editor_and_mixes_with_clicks) {
  modal_script script;
  {
    // The editor of a service this program does not run has four tabs.
    plain_service service(fresh_name(L"koviguikeys"), L"Keys", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          L"C:\\windows\\system32\\other.exe");
    ASSERT_TRUE(service.created);
    test_record record = loaded_record(service.name);
    test_window w(IDD_EDIT, record.get());
    w.type(VK_TAB, {VK_CONTROL, VK_SHIFT});
    EXPECT_EQ(current_tab, UNMANAGED_TAB_COUNT - 1);
    w.type(VK_NEXT, {VK_CONTROL});
    EXPECT_EQ(current_tab, 0);
    EXPECT_EQ(shown_tab(w), 0);
  }
  installer_window installer;
  test_window &w = installer.w;
  w.click_tab(2);
  w.type(VK_TAB, {VK_CONTROL});
  EXPECT_EQ(current_tab, 3);
  w.click_tab(1);
  EXPECT_EQ(current_tab, 1);
  EXPECT_EQ(shown_tab(w), 1);
  // A field that takes every key still lets the switch through, and gets no tab character.
  w.show_tab(TAB_DEPENDENCIES);
  SetFocus(w.control(TAB_DEPENDENCIES, IDC_DEPENDENCIES));
  w.type(VK_TAB, {VK_CONTROL});
  EXPECT_EQ(current_tab, TAB_PROCESS);
  EXPECT_EQ(w.text(TAB_DEPENDENCIES, IDC_DEPENDENCIES), L"");
}

namespace {

// What one press of Tab (or Shift+Tab) after another reaches, from the focus until it comes back
// to where it started, and at each stop the buttons of the whole window drawn as the default.
struct walk_step {
  int focus;
  std::vector<int> default_looking;
};

BOOL CALLBACK add_default_looking(HWND child, LPARAM parameter) {
  wchar_t name[16] = {};
  GetClassNameW(child, name, 16);
  if (!wcscmp(name, L"Button") && (GetWindowLongW(child, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
    reinterpret_cast<std::vector<int> *>(parameter)->push_back(GetDlgCtrlID(child));
  return TRUE;
}

std::vector<int> default_looking(HWND window) {
  std::vector<int> ids;
  EnumChildWindows(window, add_default_looking, reinterpret_cast<LPARAM>(&ids));
  return ids;
}

std::vector<walk_step> tab_walk(test_window &w, bool backwards) {
  std::vector<walk_step> steps;
  HWND start = GetFocus();
  for (int press = 0; press < 40; ++press) {
    steps.push_back({focused_id(), default_looking(w.window)});
    if (backwards)
      w.type(VK_TAB, {VK_SHIFT});
    else
      w.type(VK_TAB);
    if (GetFocus() == start) break;
  }
  return steps;
}

std::vector<int> focus_order(const std::vector<walk_step> &steps) {
  std::vector<int> ids;
  for (const walk_step &step : steps) ids.push_back(step.focus);
  return ids;
}

// The fields of each page that take the focus in a new installer, top to bottom; a page laid out
// in two columns is read one column after the other.
struct page_fields {
  int tab;
  std::vector<int> fields;
};
const page_fields pages[] = {
    {TAB_APPLICATION, {IDC_PATH, IDC_BROWSE, IDC_DIR, IDC_BROWSE_DIR, IDC_ARGUMENTS}},
    {TAB_DETAILS, {IDC_DISPLAYNAME, IDC_DESCRIPTION, IDC_STARTUP}},
    // The account fields are off while the system account is chosen.
    {TAB_LOGON, {IDC_LOCALSYSTEM, IDC_INTERACT}},
    {TAB_DEPENDENCIES, {IDC_DEPENDENCIES}},
    // The CPU list is off while "All processors" is checked.
    {TAB_PROCESS, {IDC_PRIORITY, IDC_CONSOLE, IDC_AFFINITY_ALL}},
    {TAB_SHUTDOWN,
     {IDC_METHOD_CONSOLE, IDC_KILL_CONSOLE, IDC_METHOD_WINDOW, IDC_KILL_WINDOW, IDC_METHOD_THREADS, IDC_KILL_THREADS,
      IDC_METHOD_TERMINATE}},
    {TAB_APPEXIT, {IDC_THROTTLE, IDC_APPEXIT, IDC_RESTART_DELAY}},
    {TAB_IO, {IDC_STDIN, IDC_BROWSE_STDIN, IDC_STDOUT, IDC_BROWSE_STDOUT, IDC_STDERR, IDC_BROWSE_STDERR}},
    // The rotation settings are off while "Rotate files" is unchecked.
    {TAB_ROTATION, {IDC_REPLACE_FILES, IDC_ROTATE}},
    {TAB_ENVIRONMENT, {IDC_ENVIRONMENT, IDC_ENVIRONMENT_REPLACE}},
};

bool is_push_button(int id) {
  return id == IDOK || id == IDCANCEL || id == IDC_BROWSE || id == IDC_BROWSE_DIR || id == IDC_BROWSE_STDIN ||
      id == IDC_BROWSE_STDOUT || id == IDC_BROWSE_STDERR;
}

}  // namespace

TEST_F(gui_keyboard, tab_walks_the_name_then_the_pages_fields_top_to_bottom_then_the_buttons) {
  modal_script script;
  for (const page_fields &page : pages) {
    installer_window installer;
    test_window &w = installer.w;
    if (page.tab) w.show_tab(page.tab);
    SetFocus(w.main_control(IDC_NAME));
    std::vector<int> expected = {IDC_NAME};
    expected.insert(expected.end(), page.fields.begin(), page.fields.end());
    expected.insert(expected.end(), {IDOK, IDCANCEL});
    EXPECT_EQ(focus_order(tab_walk(w, false)), expected) << "tab " << page.tab;
    // Shift+Tab walks the same way back.
    SetFocus(w.main_control(IDC_NAME));
    std::reverse(expected.begin() + 1, expected.end());
    EXPECT_EQ(focus_order(tab_walk(w, true)), expected) << "tab " << page.tab << " backwards";
    // Tab leaves a multi-line field without typing into it.
    for (int lines : {IDC_DESCRIPTION, IDC_DEPENDENCIES, IDC_ENVIRONMENT})
      if (w.control(page.tab, lines)) { EXPECT_EQ(w.text(page.tab, lines), L"") << lines; }
  }
  {
    // The editor's name cannot change: the walk starts on the button that has the focus.
    test_service service(L"koviguikeys");
    ASSERT_TRUE(service.created);
    ASSERT_TRUE(service.set_application(testapp_exe(), L"", module_directory()));
    test_record record = loaded_record(service.name);
    test_window w(IDD_EDIT, record.get());
    ASSERT_EQ(focused_id(), IDOK);
    std::vector<int> expected = {IDOK, IDCANCEL};
    expected.insert(expected.end(), pages[0].fields.begin(), pages[0].fields.end());
    EXPECT_EQ(focus_order(tab_walk(w, false)), expected) << "editor";
  }
  test_record record = named_record(L"");
  test_window remover(IDD_REMOVE, record.get());
  EXPECT_EQ(focus_order(tab_walk(remover, false)), (std::vector<int>{IDC_NAME, IDC_REMOVE}));
}

TEST_F(gui_keyboard, only_the_focused_push_button_or_else_the_windows_own_looks_like_the_default) {
  modal_script script;
  for (int tab : {TAB_APPLICATION, TAB_IO}) {
    installer_window installer;
    test_window &w = installer.w;
    if (tab) w.show_tab(tab);
    SetFocus(w.main_control(IDC_NAME));
    EXPECT_EQ(default_looking(w.window), std::vector<int>{IDOK}) << "tab " << tab;
    for (const walk_step &step : tab_walk(w, false)) {
      int expected = is_push_button(step.focus) ? step.focus : IDOK;
      EXPECT_EQ(step.default_looking, std::vector<int>{expected}) << "tab " << tab << ", focus on " << step.focus;
    }
  }
}
