// The installer window inside the test process: what it installs, and every rejection with its
// box, after which the window stays open and nothing is installed.
#include "gui_support.h"

#include "accounts.h"
#include "catalogue.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// The path carries no hive; the tests open it under HKEY_LOCAL_MACHINE. Append L"\\AppExit" to
// reach the subkey that holds the exit action.
std::wstring parameters_of(const std::wstring &name) { return service_key_path(name) + L"\\Parameters"; }

// A DWORD value, or 0xDEADBEEF when it is absent or of another size.
DWORD number_at(const std::wstring &path, const wchar_t *value) {
  // The marker stays in n unless exactly four bytes were read, so a stored 0 and an absent value
  // give different results. A test that expects 0xDEADBEEF is therefore asserting that nothing was
  // written.
  std::vector<BYTE> data;
  DWORD type = 0, n = 0xDEADBEEF;
  if (read_value(path, value, &data, &type) && data.size() == 4) memcpy(&n, data.data(), 4);
  return n;
}

// The account running the tests, without a domain. Callers put L".\\" in front to name it as an
// account of this machine. The buffer starts zeroed, so a failed call gives an empty string.
std::wstring user_name() {
  wchar_t name[256] = {};
  DWORD length = 256;
  GetUserNameW(name, &length);
  return name;
}

// The installer on a fresh name with the application filled in.
struct installer {
  // Member order matters. The record must exist before the window that is opened on it, and
  // destruction runs backwards: the window goes first, then its record, then service.
  removed_at_end service;
  test_record record;
  test_window window;
  explicit installer(const wchar_t *prefix = L"koviguiins")
      : service(fresh_name(prefix)), record(named_record(L"")), window(IDD_INSTALL, record.get()) {
    // The record was opened without a name, so the name reaches the installer through the window's
    // field, as a typed one would. Tests that need a bad name or path overwrite these two fields
    // afterwards.
    window.set_name(service.name);
    window.set(TAB_APPLICATION, IDC_PATH, testapp_exe());
  }
};

}  // namespace

// Installs one service through the window and a second through the command line, both with nothing
// but a name and an application, then compares what each left in the registry. The script is
// declared before the window in these tests, so its hook is in place first and is removed last.
TEST(gui_install, with_defaults_writes_what_the_command_line_install_writes) {
  modal_script script;
  installer gui;
  ASSERT_NE(gui.window.window, nullptr);
  // The answer has to be queued before the button is pressed: press does not return until the box
  // has been closed, so there is no later moment to answer it.
  script.box(IDOK);
  gui.window.press(IDOK);
  // Comparing the whole list also proves that no second box appeared.
  EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_INSTALL_SUCCEEDED, gui.service.name.c_str())});
  EXPECT_TRUE(script.seen.at(0).has_icon);
  // A successful action ends the loop.
  EXPECT_TRUE(gui.window.quit);

  removed_at_end by_command(fresh_name(L"koviguicmd"));
  ASSERT_EQ(run_kovi({L"install", by_command.name, testapp_exe()}).exit_code, 0u);
  // Lists a service's parameters as sorted "name=text" strings. Sorting is needed because the
  // registry promises no enumeration order, and the two services may have had their values written
  // in different sequences.
  auto values = [](const std::wstring &name) {
    std::vector<std::wstring> names;
    owned_key key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, parameters_of(name).c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
      return names;
    for (DWORD i = 0;; ++i) {
      wchar_t value[256] = {};
      // RegEnumValueW overwrites length with the length of the name it found, so it must be set
      // back to the full capacity for each value.
      DWORD length = 256;
      // Running out of values is what normally ends the loop; another error ends it too, and the
      // names gathered so far are returned.
      if (RegEnumValueW(key.get(), i, value, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.push_back(std::wstring(value) + L"=" + read_text(parameters_of(name), value));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  // The enumeration covers values directly under Parameters and not its subkeys, so AppExit is
  // checked separately below. The AppDirectory check also rules out a match between two empty
  // lists.
  EXPECT_EQ(values(gui.service.name), values(by_command.name));
  EXPECT_EQ(read_text(parameters_of(gui.service.name), L"AppDirectory"), module_directory());
  // An empty value name reads the key's default value, which is where the action for exit codes
  // without an entry of their own is kept.
  EXPECT_EQ(read_text(parameters_of(gui.service.name) + L"\\AppExit", L""), L"Restart");

  stored_config config = read_config(gui.service.name);
  ASSERT_TRUE(config.found);
  EXPECT_EQ(config.service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config.display_name, gui.service.name);
  EXPECT_EQ(config.account, L"LocalSystem");
}

TEST(gui_install, with_every_page_filled_stores_every_setting) {
  plain_service dependency(fresh_name(L"koviguidep"), L"kovi gui dependency");
  ASSERT_TRUE(dependency.created);
  std::wstring folder = scratch_directory(L"koviguiio");
  modal_script script;
  installer gui;
  test_window &w = gui.window;
  w.set(TAB_APPLICATION, IDC_DIR, folder);
  w.set(TAB_APPLICATION, IDC_ARGUMENTS, L"--lines 3 40 \"x y\"");
  w.set(TAB_DETAILS, IDC_DISPLAYNAME, L"Caf\u00e9 \u00e0 la cr\u00e8me");
  w.set(TAB_DETAILS, IDC_DESCRIPTION, L"Une description accentu\u00e9e");
  w.select(TAB_DETAILS, IDC_STARTUP, STARTUP_MANUAL);
  w.click(TAB_LOGON, IDC_ACCOUNT);
  w.set(TAB_LOGON, IDC_USERNAME, L".\\" + user_name());
  w.set(TAB_LOGON, IDC_PASSWORD1, L"s3cr\u00e9t");
  w.set(TAB_LOGON, IDC_PASSWORD2, L"s3cr\u00e9t");
  w.set(TAB_DEPENDENCIES, IDC_DEPENDENCIES, dependency.name);
  w.select(TAB_PROCESS, IDC_PRIORITY, 1);
  w.click(TAB_PROCESS, IDC_AFFINITY_ALL);
  HWND cpus = w.control(TAB_PROCESS, IDC_AFFINITY);
  SendMessageW(cpus, LB_SETSEL, FALSE, -1);
  SendMessageW(cpus, LB_SETSEL, TRUE, 0);
  w.click(TAB_PROCESS, IDC_CONSOLE);
  w.click(TAB_SHUTDOWN, IDC_METHOD_THREADS);
  w.set(TAB_SHUTDOWN, IDC_KILL_CONSOLE, L"3000");
  w.set(TAB_SHUTDOWN, IDC_KILL_WINDOW, L"2500");
  w.set(TAB_APPEXIT, IDC_THROTTLE, L"2000");
  w.select(TAB_APPEXIT, IDC_APPEXIT, EXIT_ACTION_IGNORE);
  w.set(TAB_APPEXIT, IDC_RESTART_DELAY, L"500");
  w.set(TAB_IO, IDC_STDIN, folder + L"\\in.txt");
  w.set(TAB_IO, IDC_STDOUT, folder + L"\\out.log");
  w.set(TAB_IO, IDC_STDERR, folder + L"\\err.log");
  w.click(TAB_ROTATION, IDC_REPLACE_FILES);
  w.click(TAB_ROTATION, IDC_ROTATE);
  w.click(TAB_ROTATION, IDC_ROTATE_ONLINE);
  w.set(TAB_ROTATION, IDC_ROTATE_SECONDS, L"60");
  w.set(TAB_ROTATION, IDC_ROTATE_BYTES_LOW, L"1000000");
  w.set(TAB_ENVIRONMENT, IDC_ENVIRONMENT, L"A=1\r\nB=deux \u00e9");
  const std::wstring success =
      success_box(MSG_INSTALL_SUCCEEDED, MSG_GUI_INSTALL_SUCCEEDED_NOTE, gui.service.name, L".\\" + user_name());
  script.box(IDOK);
  w.press(IDOK);
  ASSERT_EQ(script.box_texts(), std::vector<std::wstring>{success});

  std::wstring p = parameters_of(gui.service.name);
  EXPECT_EQ(read_text(p, L"Application"), testapp_exe());
  EXPECT_EQ(read_text(p, L"AppDirectory"), folder);
  EXPECT_EQ(read_text(p, L"AppParameters"), L"--lines 3 40 \"x y\"");
  auto number = [&](const wchar_t *value) { return number_at(p, value); };
  EXPECT_EQ(number(L"AppPriority"), static_cast<DWORD>(HIGH_PRIORITY_CLASS));
  EXPECT_EQ(read_text(p, L"AppAffinity"), L"0");
  EXPECT_EQ(number(L"AppNoConsole"), 1u);
  EXPECT_EQ(number(L"AppStopMethodSkip"), 4u);
  EXPECT_EQ(number(L"AppStopMethodConsole"), 3000u);
  EXPECT_EQ(number(L"AppStopMethodWindow"), 2500u);
  EXPECT_EQ(read_text(p, L"AppStopMethodThreads"), L"<absent>");
  EXPECT_EQ(number(L"AppThrottle"), 2000u);
  EXPECT_EQ(number(L"AppRestartDelay"), 500u);
  EXPECT_EQ(read_text(p + L"\\AppExit", L""), L"Ignore");
  EXPECT_EQ(read_text(p, L"AppStdin"), folder + L"\\in.txt");
  EXPECT_EQ(read_text(p, L"AppStdout"), folder + L"\\out.log");
  EXPECT_EQ(read_text(p, L"AppStderr"), folder + L"\\err.log");
  EXPECT_EQ(number(L"AppStdoutCreationDisposition"), static_cast<DWORD>(CREATE_ALWAYS));
  EXPECT_EQ(number(L"AppStderrCreationDisposition"), static_cast<DWORD>(CREATE_ALWAYS));
  EXPECT_EQ(read_text(p, L"AppStdinCreationDisposition"), L"<absent>");
  EXPECT_EQ(number(L"AppRotateFiles"), 1u);
  EXPECT_EQ(number(L"AppRotateOnline"), 1u);
  EXPECT_EQ(number(L"AppRotateSeconds"), 60u);
  EXPECT_EQ(number(L"AppRotateBytes"), 1000000u);
  EXPECT_EQ(read_list(p, L"AppEnvironmentExtra"), (std::vector<std::wstring>{L"A=1", L"B=deux \u00e9"}));
  EXPECT_EQ(read_text(p, L"AppEnvironment"), L"<absent>");

  stored_config config = read_config(gui.service.name);
  EXPECT_EQ(config.start_type, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(config.display_name, L"Caf\u00e9 \u00e0 la cr\u00e8me");
  EXPECT_EQ(description_of(gui.service.name), L"Une description accentu\u00e9e");
  wchar_t *canonical = nullptr;
  ASSERT_EQ(canonical_username((L".\\" + user_name()).c_str(), &canonical), canonical_result::found);
  EXPECT_EQ(config.account, canonical);
  heap_free(canonical);
  // Wine's service manager writes dependencies but never reads them back.
  EXPECT_EQ(read_list(service_key_path(gui.service.name), L"DependOnService"),
            std::vector<std::wstring>{dependency.name});
}

// The logon page starts on LocalSystem, so checking the interaction box is enough. Windows accepts
// SERVICE_INTERACTIVE_PROCESS for that account alone, and the flag is added to the own-process
// type rather than replacing it.
TEST(gui_install, local_system_with_desktop_interaction_installs_an_interactive_service) {
  modal_script script;
  installer gui;
  gui.window.click(TAB_LOGON, IDC_INTERACT);
  script.box(IDOK);
  gui.window.press(IDOK);
  EXPECT_EQ(read_config(gui.service.name).service_type,
            static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS));
}

TEST(gui_install, a_well_known_account_needs_no_password_and_local_system_is_never_interactive) {
  struct row {
    const wchar_t *typed;
    const wchar_t *account;  // as the service manager is given it, before its canonical form
  };
  const row rows[] = {
      {L"localsystem", LOCAL_SYSTEM_ACCOUNT},
      {L"NT AUTHORITY\\LocalService", LOCAL_SERVICE_ACCOUNT},
      {L"nt authority\\networkservice", NETWORK_SERVICE_ACCOUNT},
  };
  for (const row &r : rows) {
    modal_script script;
    installer gui;
    // Checked before switching radios; "This account:" does not consult it.
    gui.window.click(TAB_LOGON, IDC_INTERACT);
    gui.window.click(TAB_LOGON, IDC_ACCOUNT);
    gui.window.set(TAB_LOGON, IDC_USERNAME, r.typed);
    script.box(IDOK);
    gui.window.press(IDOK);
    EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_INSTALL_SUCCEEDED, gui.service.name.c_str())})
        << utf8(r.typed);
    // The service manager takes these accounts by their English names alone, whatever the
    // language of the system.
    stored_config config = read_config(gui.service.name);
    EXPECT_TRUE(names_equal(config.account.c_str(), r.account)) << utf8(config.account);
    EXPECT_EQ(config.service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS)) << utf8(r.typed);
  }
}

// Each rejection shows its box and leaves the window open with nothing installed, on the tab of
// the field at fault with the focus in it and, in an edit, its text selected.
TEST(gui_install, rejects_each_bad_field_with_its_box_and_shows_the_field) {
  struct row {
    const char *what;
    std::function<void(test_window &)> fill;
    std::wstring box;
    int tab, field;  // the field shown; a negative tab for the name
  };
  std::wstring too_long_name(SERVICE_NAME_CAPACITY, L'n');
  auto number_wanted = [](const wchar_t *setting, const wchar_t *typed) {
    return box_text(MSG_NUMBER_WANTED, setting, 0u, 0xFFFFFFFFu, typed);
  };
  const std::vector<row> rows = {
      {"empty name", [](test_window &w) { w.set_name(L""); }, box_text(MSG_NO_SERVICE_NAME), -1, IDC_NAME},
      {"name too long", [&](test_window &w) { w.set_name(too_long_name); }, box_text(MSG_NO_SERVICE_NAME), -1,
       IDC_NAME},
      {"empty application", [](test_window &w) { w.set(TAB_APPLICATION, IDC_PATH, L""); }, box_text(MSG_NO_EXECUTABLE),
       TAB_APPLICATION, IDC_PATH},
      {"application too long",
       [](test_window &w) { w.set(TAB_APPLICATION, IDC_PATH, std::wstring(APPLICATION_CAPACITY, L'a')); },
       box_text(MSG_NO_EXECUTABLE), TAB_APPLICATION, IDC_PATH},
      {"arguments too long",
       [](test_window &w) { w.set(TAB_APPLICATION, IDC_ARGUMENTS, std::wstring(APP_PARAMETERS_CAPACITY, L'x')); },
       box_text(MSG_NO_ARGUMENTS), TAB_APPLICATION, IDC_ARGUMENTS},
      {"display name too long",
       [](test_window &w) { w.set(TAB_DETAILS, IDC_DISPLAYNAME, std::wstring(SERVICE_NAME_CAPACITY, L'd')); },
       box_text(MSG_INVALID_DISPLAYNAME, static_cast<int>(SERVICE_NAME_CAPACITY - 1)), TAB_DETAILS, IDC_DISPLAYNAME},
      {"description too long",
       [](test_window &w) { w.set(TAB_DETAILS, IDC_DESCRIPTION, std::wstring(DESCRIPTION_CAPACITY, L'd')); },
       box_text(MSG_INVALID_DESCRIPTION, static_cast<int>(DESCRIPTION_CAPACITY - 1)), TAB_DETAILS, IDC_DESCRIPTION},
      {"no CPU",
       [](test_window &w) {
         w.click(TAB_PROCESS, IDC_AFFINITY_ALL);
         SendMessageW(w.control(TAB_PROCESS, IDC_AFFINITY), LB_SETSEL, FALSE, -1);
       },
       box_text(MSG_NO_CPUS_SELECTED), TAB_PROCESS, IDC_AFFINITY},
      {"environment line without =",
       [](test_window &w) { w.set(TAB_ENVIRONMENT, IDC_ENVIRONMENT, L"A=1\r\nNOEQUALS\r\nB=2"); },
       box_text(MSG_INVALID_ENVIRONMENT), TAB_ENVIRONMENT, IDC_ENVIRONMENT},
      {"environment line with a name missing", [](test_window &w) { w.set(TAB_ENVIRONMENT, IDC_ENVIRONMENT, L"=1"); },
       box_text(MSG_INVALID_ENVIRONMENT), TAB_ENVIRONMENT, IDC_ENVIRONMENT},
      {"account without a name", [](test_window &w) { w.click(TAB_LOGON, IDC_ACCOUNT); }, box_text(MSG_MISSING_ACCOUNT),
       TAB_LOGON, IDC_USERNAME},
      {"account without a password",
       [](test_window &w) {
         w.click(TAB_LOGON, IDC_ACCOUNT);
         w.set(TAB_LOGON, IDC_USERNAME, L".\\" + user_name());
       },
       box_text(MSG_PASSWORD_MISMATCH), TAB_LOGON, IDC_PASSWORD1},
      {"passwords of different lengths",
       [](test_window &w) {
         w.click(TAB_LOGON, IDC_ACCOUNT);
         w.set(TAB_LOGON, IDC_USERNAME, L".\\" + user_name());
         w.set(TAB_LOGON, IDC_PASSWORD1, L"secret");
         w.set(TAB_LOGON, IDC_PASSWORD2, L"secrets");
       },
       box_text(MSG_PASSWORD_MISMATCH), TAB_LOGON, IDC_PASSWORD1},
      {"passwords differing in letter case",
       [](test_window &w) {
         w.click(TAB_LOGON, IDC_ACCOUNT);
         w.set(TAB_LOGON, IDC_USERNAME, L".\\" + user_name());
         w.set(TAB_LOGON, IDC_PASSWORD1, L"Secret");
         w.set(TAB_LOGON, IDC_PASSWORD2, L"secret");
       },
       box_text(MSG_PASSWORD_MISMATCH), TAB_LOGON, IDC_PASSWORD1},
      {"directory too long",
       [](test_window &w) { w.set(TAB_APPLICATION, IDC_DIR, std::wstring(APP_DIRECTORY_CAPACITY, L'd')); },
       box_text(MSG_PATH_TOO_LONG, VALUE_APP_DIRECTORY), TAB_APPLICATION, IDC_DIR},
      // A paste or WM_SETTEXT gets past ES_NUMBER; the field's length limit too.
      {"throttle beyond 32 bits", [](test_window &w) { w.set(TAB_APPEXIT, IDC_THROTTLE, L"99999999999"); },
       number_wanted(L"AppThrottle", L"99999999999"), TAB_APPEXIT, IDC_THROTTLE},
      {"negative restart delay", [](test_window &w) { w.set(TAB_APPEXIT, IDC_RESTART_DELAY, L"-5"); },
       number_wanted(L"AppRestartDelay", L"-5"), TAB_APPEXIT, IDC_RESTART_DELAY},
      {"console timeout with a letter", [](test_window &w) { w.set(TAB_SHUTDOWN, IDC_KILL_CONSOLE, L"12a"); },
       number_wanted(L"AppStopMethodConsole", L"12a"), TAB_SHUTDOWN, IDC_KILL_CONSOLE},
      {"window timeout with blanks", [](test_window &w) { w.set(TAB_SHUTDOWN, IDC_KILL_WINDOW, L" 42"); },
       number_wanted(L"AppStopMethodWindow", L" 42"), TAB_SHUTDOWN, IDC_KILL_WINDOW},
      {"threads timeout just past 32 bits",
       [](test_window &w) { w.set(TAB_SHUTDOWN, IDC_KILL_THREADS, L"4294967296"); },
       number_wanted(L"AppStopMethodThreads", L"4294967296"), TAB_SHUTDOWN, IDC_KILL_THREADS},
      {"rotation age with a sign",
       [](test_window &w) {
         w.click(TAB_ROTATION, IDC_ROTATE);
         w.set(TAB_ROTATION, IDC_ROTATE_SECONDS, L"+3");
       },
       number_wanted(L"AppRotateSeconds", L"+3"), TAB_ROTATION, IDC_ROTATE_SECONDS},
      {"rotation size in other digits",
       [](test_window &w) {
         w.click(TAB_ROTATION, IDC_ROTATE);
         w.set(TAB_ROTATION, IDC_ROTATE_BYTES_LOW, L"\x0663");
       },
       number_wanted(L"AppRotateBytes", L"\x0663"), TAB_ROTATION, IDC_ROTATE_BYTES_LOW},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    modal_script script;
    installer gui;
    r.fill(gui.window);
    // From another tab than the field's, with the focus on the button.
    gui.window.show_tab(r.tab == TAB_DETAILS ? TAB_IO : TAB_DETAILS);
    SetFocus(gui.window.main_control(IDOK));
    script.box(IDOK);
    gui.window.press(IDOK);
    EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{r.box});
    EXPECT_FALSE(gui.window.quit);
    EXPECT_TRUE(IsWindow(gui.window.window));
    EXPECT_TRUE(service_gone(gui.service.name));
    EXPECT_FALSE(key_exists(parameters_of(gui.service.name)));
    HWND field = r.tab < 0 ? gui.window.main_control(r.field) : gui.window.control(r.tab, r.field);
    if (r.tab >= 0) {
      EXPECT_EQ(current_tab, r.tab);
      EXPECT_TRUE(IsWindowVisible(gui.window.page(r.tab)));
    }
    EXPECT_EQ(GetFocus(), field);
    wchar_t window_class[8] = {};
    GetClassNameW(field, window_class, 8);
    if (!lstrcmpiW(window_class, L"Edit")) {
      DWORD start = 1, end = 0;
      SendMessageW(field, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
      EXPECT_EQ(start, 0u);
      EXPECT_EQ(end, static_cast<DWORD>(GetWindowTextLengthW(field)));
    }
  }
}

// A control character (C0, DEL or C1) in the name is refused as the command line refuses it:
// its box, the window open, nothing created under the name typed.
TEST(gui_install, refuses_a_service_name_with_a_control_character) {
  for (const wchar_t *control : {L"\t", L"\n", L"\x01", L"\x1B", L"\x7F", L"\x85", L"\x9F"}) {
    const std::string label = "U+" + std::to_string(static_cast<unsigned>(control[0]));
    modal_script script;
    installer gui;
    removed_at_end typed(gui.service.name + control + L"x");
    gui.window.set_name(typed.name);
    script.box(IDOK);
    gui.window.press(IDOK);
    EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_SERVICE_NAME_CONTROL)}) << label;
    EXPECT_FALSE(gui.window.quit) << label;
    EXPECT_TRUE(service_gone(typed.name)) << label;
    EXPECT_FALSE(key_exists(parameters_of(typed.name))) << label;
    EXPECT_TRUE(service_gone(gui.service.name)) << label;
  }
}

TEST(gui_install, an_unreadable_io_path_is_cleared_with_a_box_and_the_install_goes_on) {
  modal_script script;
  installer gui;
  gui.window.set(TAB_IO, IDC_STDOUT, std::wstring(STREAM_PATH_CAPACITY, L'o'));
  script.box(IDOK).box(IDOK);
  gui.window.press(IDOK);
  EXPECT_EQ(script.box_texts(),
            (std::vector<std::wstring>{box_text(MSG_PATH_TOO_LONG, L"stdout"),
                                       box_text(MSG_INSTALL_SUCCEEDED, gui.service.name.c_str())}));
  EXPECT_EQ(read_text(parameters_of(gui.service.name), L"AppStdout"), L"<absent>");
}

TEST(gui_install, under_a_taken_name_says_so_and_stays_open) {
  modal_script script;
  installer gui;
  ASSERT_EQ(run_kovi({L"install", gui.service.name, L"C:\\other\\app.exe"}).exit_code, 0u);
  script.box(IDOK);
  gui.window.press(IDOK);
  // The box says why, as the console does.
  std::wstring reason = box_text(MSG_CREATE_SERVICE_FAILED, error_text(ERROR_SERVICE_EXISTS));
  while (!reason.empty() && (reason.back() == L'\r' || reason.back() == L'\n')) reason.pop_back();
  EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_GUI_CREATE_FAILED, reason.c_str())});
  EXPECT_FALSE(gui.window.quit);
  EXPECT_EQ(read_text(parameters_of(gui.service.name), L"Application"), L"C:\\other\\app.exe");
  // Corrected, the same window installs.
  removed_at_end other(fresh_name(L"koviguiins"));
  gui.window.set_name(other.name);
  script.box(IDOK);
  gui.window.press(IDOK);
  EXPECT_EQ(script.box_texts().back(), box_text(MSG_INSTALL_SUCCEEDED, other.name.c_str()));
  EXPECT_TRUE(gui.window.quit);
}

// A step that the service manager or the accounts refuse is reported in the box with the reason
// the console gets, and nothing stays installed.
TEST(gui_install, a_refused_step_says_why_in_the_box) {
  struct row {
    const char *what;
    std::function<void(test_window &)> fill;
    std::wstring named;  // a part of the reason
  };
  const row rows[] = {
      {"unknown account",
       [](test_window &w) {
         w.click(TAB_LOGON, IDC_ACCOUNT);
         w.set(TAB_LOGON, IDC_USERNAME, L"nosuchuser");
         w.set(TAB_LOGON, IDC_PASSWORD1, L"pw");
         w.set(TAB_LOGON, IDC_PASSWORD2, L"pw");
       },
       L"nosuchuser"},
      {"unknown dependency", [](test_window &w) { w.set(TAB_DEPENDENCIES, IDC_DEPENDENCIES, L"kovi-no-such-service"); },
       error_text(ERROR_SERVICE_DOES_NOT_EXIST)},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    modal_script script;
    installer gui;
    r.fill(gui.window);
    script.box(IDOK);
    gui.window.press(IDOK);
    ASSERT_EQ(script.box_texts().size(), 1u);
    const std::wstring shown = script.box_texts()[0];
    std::wstring head = box_text(MSG_GUI_INSTALL_PARAMETERS_FAILED, L"");
    EXPECT_EQ(shown.substr(0, head.size() - 2), head.substr(0, head.size() - 2));
    EXPECT_GT(shown.size(), head.size()) << "a reason";
    std::wstring named = r.named;
    while (!named.empty() && (named.back() == L'\r' || named.back() == L'\n')) named.pop_back();
    EXPECT_NE(shown.find(named), std::wstring::npos) << utf8(shown);
    EXPECT_FALSE(gui.window.quit);
    EXPECT_TRUE(service_gone(gui.service.name));
  }
}

// A program or startup folder that does not exist is asked about, No by default; No installs
// nothing and shows the field, Yes installs as typed. A bare name is left to the search path.
TEST(gui_install, asks_about_a_program_or_folder_that_does_not_exist) {
  struct row {
    const char *what;
    std::wstring application, directory;
    DWORD question;  // 0: none
    int field;
  };
  const std::wstring missing_program = L"C:\\nope\\missing.exe", missing_folder = L"C:\\nope\\folder";
  const row rows[] = {
      {"missing program", missing_program, module_directory(), MSG_GUI_APPLICATION_MISSING, IDC_PATH},
      {"missing folder", testapp_exe(), missing_folder, MSG_GUI_DIRECTORY_MISSING, IDC_DIR},
      {"a folder for a program", module_directory(), module_directory(), MSG_GUI_APPLICATION_MISSING, IDC_PATH},
      {"a program on the search path", L"cmd.exe", module_directory(), 0, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    for (int answer : {IDNO, IDYES}) {
      if (!r.question && answer == IDNO) continue;
      modal_script script;
      installer gui;
      gui.window.set(TAB_APPLICATION, IDC_PATH, r.application);
      gui.window.set(TAB_APPLICATION, IDC_DIR, r.directory);
      gui.window.show_tab(TAB_DETAILS);
      if (r.question) script.box(answer);
      script.box(IDOK);
      gui.window.press(IDOK);
      std::vector<std::wstring> expected;
      if (r.question)
        expected.push_back(
            box_text(r.question, (r.question == MSG_GUI_DIRECTORY_MISSING ? r.directory : r.application).c_str()));
      if (answer == IDYES) expected.push_back(box_text(MSG_INSTALL_SUCCEEDED, gui.service.name.c_str()));
      EXPECT_EQ(script.box_texts(), expected);
      if (r.question) { EXPECT_TRUE(script.seen.at(0).has_no_button); }
      if (answer == IDNO) {
        EXPECT_FALSE(gui.window.quit);
        EXPECT_TRUE(service_gone(gui.service.name));
        EXPECT_EQ(current_tab, TAB_APPLICATION);
        EXPECT_EQ(GetFocus(), gui.window.control(TAB_APPLICATION, r.field));
      } else {
        EXPECT_TRUE(gui.window.quit);
        EXPECT_EQ(read_text(parameters_of(gui.service.name), L"Application"), r.application);
      }
    }
  }
}

// The number fields take what `kovi set` takes for their settings; an empty one keeps its default.
TEST(gui_install, numbers_take_what_the_command_line_takes_and_empty_ones_their_defaults) {
  // Typed into the throttle and the console timeout (default 1500) and the restart delay (0).
  struct row {
    const wchar_t *typed;
    DWORD stored;  // what the fields then hold; their defaults are not written
  };
  const row rows[] = {{L"", 0xDEADBEEF}, {L"0x10", 16}, {L"0001234", 1234}, {L"4294967295", 4294967295u}};
  for (const row &r : rows) {
    modal_script script;
    installer gui;
    gui.window.set(TAB_APPEXIT, IDC_THROTTLE, r.typed);
    gui.window.set(TAB_APPEXIT, IDC_RESTART_DELAY, r.typed);
    gui.window.set(TAB_SHUTDOWN, IDC_KILL_CONSOLE, r.typed);
    script.box(IDOK);
    gui.window.press(IDOK);
    EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_INSTALL_SUCCEEDED, gui.service.name.c_str())});
    std::wstring p = parameters_of(gui.service.name);
    EXPECT_EQ(number_at(p, L"AppThrottle"), r.stored) << utf8(r.typed);
    EXPECT_EQ(number_at(p, L"AppRestartDelay"), r.stored) << utf8(r.typed);
    EXPECT_EQ(number_at(p, L"AppStopMethodConsole"), r.stored) << utf8(r.typed);
  }
}

// The rotation box is left unchecked, so the 60 seconds and 1000 bytes typed below must not be
// stored. Replacing is checked but standard output alone has a path, so it gets CREATE_ALWAYS and
// standard error gets no disposition.
TEST(gui_install, rotation_limits_count_only_with_rotation_on_and_replace_only_the_paths_set) {
  modal_script script;
  installer gui;
  gui.window.set(TAB_IO, IDC_STDOUT, L"C:\\logs\\out.log");
  gui.window.click(TAB_ROTATION, IDC_REPLACE_FILES);
  gui.window.set(TAB_ROTATION, IDC_ROTATE_SECONDS, L"60");
  gui.window.set(TAB_ROTATION, IDC_ROTATE_BYTES_LOW, L"1000");
  script.box(IDOK);
  gui.window.press(IDOK);
  std::wstring p = parameters_of(gui.service.name);
  EXPECT_EQ(read_text(p, L"AppRotateSeconds"), L"<absent>");
  EXPECT_EQ(read_text(p, L"AppRotateBytes"), L"<absent>");
  EXPECT_EQ(number_at(p, L"AppStdoutCreationDisposition"), static_cast<DWORD>(CREATE_ALWAYS));
  EXPECT_EQ(read_text(p, L"AppStderrCreationDisposition"), L"<absent>");
}

// Uses the longest texts the fields accept, one character below the lengths that the rejection
// test shows to be refused.
TEST(gui_install, keeps_huge_and_non_ascii_texts_whole) {
  modal_script script;
  installer gui;
  // Each of these characters is one UTF-16 unit, so the counts are exact, while a detour through
  // UTF-8 would lengthen the text and one through a single-byte code page could lose characters.
  std::wstring arguments(APP_PARAMETERS_CAPACITY - 1, L'\u00e9');
  std::wstring description(DESCRIPTION_CAPACITY - 1, L'\u4e2d');
  std::wstring display(SERVICE_NAME_CAPACITY - 1, L'\u00df');
  gui.window.set(TAB_APPLICATION, IDC_ARGUMENTS, arguments);
  gui.window.set(TAB_DETAILS, IDC_DESCRIPTION, description);
  gui.window.set(TAB_DETAILS, IDC_DISPLAYNAME, display);
  script.box(IDOK);
  gui.window.press(IDOK);
  // Stops here if the install failed, since the values read below would then not exist.
  ASSERT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_INSTALL_SUCCEEDED, gui.service.name.c_str())});
  EXPECT_EQ(read_text(parameters_of(gui.service.name), L"AppParameters"), arguments);
  EXPECT_EQ(read_config(gui.service.name).display_name, display);
  EXPECT_EQ(description_of(gui.service.name), description);
}
