// The editor on a loaded service: every page filled from the record, the four-tab form of a
// service this program does not run, the warnings about what the pages cannot show, and what
// applying the edit changes (and keeps).
#include "gui_support.h"

#include "accounts.h"
#include "catalogue.h"
#include "harness/registry.h"
#include "harness/services.h"
#include "scm.h"

#include <cstring>

namespace {

// The zeroed buffer makes this an empty string if the call fails. Callers put ".\" in front to
// name an account on the local machine.
std::wstring user_name() {
  wchar_t name[256] = {};
  DWORD length = 256;
  GetUserNameW(name, &length);
  return name;
}

// The service manager's side of a throwaway service.
bool change_config(const std::wstring &name, DWORD start_type, const wchar_t *account, const wchar_t *password,
                   const wchar_t *display_name) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  owned_service service(manager ? OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS) : nullptr);
  return service &&
      ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, start_type, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                           nullptr, account, password, display_name);
}
bool set_description(const std::wstring &name, const wchar_t *text) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  owned_service service(manager ? OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS) : nullptr);
  SERVICE_DESCRIPTIONW description = {const_cast<wchar_t *>(text)};
  return service && ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description);
}

// The record the editor gets, loaded as `kovi edit` loads it.
test_record loaded(const std::wstring &name) {
  kovi_service_t *service = nullptr;
  EXPECT_EQ(load_service(name.c_str(), true, &service), service_load_result::loaded) << utf8(name);
  return test_record(service);
}

// 0xDEADBEEF comes back when the value is missing or is not exactly four bytes long, so comparing
// with it is how a test checks that a number is gone.
DWORD number_at(const std::wstring &path, const wchar_t *value) {
  std::vector<BYTE> data;
  DWORD type = 0, n = 0xDEADBEEF;
  if (read_value(path, value, &data, &type) && data.size() == 4) memcpy(&n, data.data(), 4);
  return n;
}

// A throwaway service set up to run the test application. The path, arguments and directory given
// here are the ones the first test expects on the application page. The checks are EXPECTs since a
// constructor cannot use ASSERT.
struct managed_service : test_service {
  managed_service() : test_service(L"koviguiedit") {
    EXPECT_TRUE(created);
    EXPECT_TRUE(set_application(testapp_exe(), L"--lines 3 40", module_directory()));
  }
};

}  // namespace

// Stores a distinct value for nearly every setting, then compares each control with what was
// stored. The numbers differ from one another (3000, 4000 and 5000 for the stop delays), so a
// field filled from its neighbour's value fails.
TEST(gui_edit, fills_every_page_from_the_loaded_service) {
  managed_service service;
  // The test never starts the service, so the password does not have to be the account's real one.
  ASSERT_TRUE(change_config(service.name, SERVICE_DEMAND_START, (L".\\" + user_name()).c_str(), L"pw",
                            L"Le service \u00e9dit\u00e9"));
  ASSERT_TRUE(set_description(service.name, L"Une description"));
  service.set_number(L"AppPriority", BELOW_NORMAL_PRIORITY_CLASS);
  // The list of CPUs holds only CPU 0, which the process page must show as a single selected row
  // with "all" unchecked.
  service.set_string(L"AppAffinity", L"0");
  service.set_number(L"AppNoConsole", 1);
  // A mask of stop methods to skip. The value 2 takes out the window method alone, so its box is
  // unchecked while console, threads and terminate stay checked.
  service.set_number(L"AppStopMethodSkip", 2);
  service.set_number(L"AppStopMethodConsole", 3000);
  service.set_number(L"AppStopMethodWindow", 4000);
  service.set_number(L"AppStopMethodThreads", 5000);
  service.set_number(L"AppThrottle", 7000);
  service.set_exit_action(L"", L"Exit");
  service.set_number(L"AppRestartDelay", 250);
  service.set_string(L"AppStdin", L"C:\\in.txt", REG_EXPAND_SZ);
  service.set_string(L"AppStdout", L"%TEMP%\\out.log", REG_EXPAND_SZ);
  service.set_string(L"AppStderr", L"C:\\err.log", REG_EXPAND_SZ);
  // One "replace" box stands for both streams. Giving both the same CREATE_ALWAYS lets the page
  // show them without a warning.
  service.set_number(L"AppStdoutCreationDisposition", CREATE_ALWAYS);
  service.set_number(L"AppStderrCreationDisposition", CREATE_ALWAYS);
  service.set_number(L"AppRotateFiles", 1);
  service.set_number(L"AppRotateOnline", 1);
  service.set_number(L"AppRotateSeconds", 60);
  service.set_number(L"AppRotateBytes", 123456);
  // Using AppEnvironment rather than AppEnvironmentExtra is what checks the "replace" box on the
  // environment page. The entries appear one to a line, joined by CR LF.
  service.set_multi_string(L"AppEnvironment", {L"A=1", L"B=\u00e9"});

  // The script has to exist before the window, which may open message boxes while it is being
  // built. The declaration order also matters at the end of the test: the window is destroyed
  // before the record it uses, and the script goes last.
  modal_script script;
  // Loaded only after every setting is written, since the record is a snapshot that later registry
  // changes do not reach.
  test_record record = loaded(service.name);
  ASSERT_TRUE(record);
  test_window w(IDD_EDIT, record.get());
  ASSERT_NE(w.window, nullptr);
  EXPECT_TRUE(script.seen.empty()) << "no warning for settings the pages can show";
  EXPECT_EQ(w.tab_count(), TAB_COUNT);

  // The name sits on the main window and not on a page, so it is read directly. An existing
  // service cannot be renamed here: the field is disabled and the focus is on OK instead.
  wchar_t name[SERVICE_NAME_CAPACITY] = {};
  GetDlgItemTextW(w.window, IDC_NAME, name, SERVICE_NAME_CAPACITY);
  EXPECT_EQ(std::wstring(name), service.name);
  EXPECT_FALSE(IsWindowEnabled(w.main_control(IDC_NAME)));
  EXPECT_EQ(GetFocus(), w.main_control(IDOK));

  EXPECT_EQ(w.text(TAB_APPLICATION, IDC_PATH), testapp_exe());
  EXPECT_EQ(w.text(TAB_APPLICATION, IDC_DIR), module_directory());
  EXPECT_EQ(w.text(TAB_APPLICATION, IDC_ARGUMENTS), L"--lines 3 40");
  EXPECT_EQ(w.text(TAB_DETAILS, IDC_DISPLAYNAME), L"Le service \u00e9dit\u00e9");
  EXPECT_EQ(w.text(TAB_DETAILS, IDC_DESCRIPTION), L"Une description");
  EXPECT_EQ(w.selection(TAB_DETAILS, IDC_STARTUP), static_cast<int>(STARTUP_MANUAL));
  EXPECT_TRUE(w.checked(TAB_LOGON, IDC_ACCOUNT));
  EXPECT_FALSE(w.checked(TAB_LOGON, IDC_LOCALSYSTEM));
  // Compared with the loaded record rather than with the text passed to change_config, because the
  // service manager may store the account in another form.
  EXPECT_EQ(w.text(TAB_LOGON, IDC_USERNAME), std::wstring(record->username));
  // The service manager does not hand out stored passwords, so the field starts empty but stays
  // enabled for a new one.
  EXPECT_EQ(w.text(TAB_LOGON, IDC_PASSWORD1), L"");
  EXPECT_TRUE(w.enabled(TAB_LOGON, IDC_PASSWORD1));
  // Desktop interaction is for the LocalSystem account, so it is disabled once another account is
  // chosen.
  EXPECT_FALSE(w.enabled(TAB_LOGON, IDC_INTERACT));
  // BELOW_NORMAL_PRIORITY_CLASS is expected at position 4 of the list, counted from 0.
  EXPECT_EQ(w.selection(TAB_PROCESS, IDC_PRIORITY), 4);
  EXPECT_FALSE(w.checked(TAB_PROCESS, IDC_AFFINITY_ALL));
  EXPECT_TRUE(w.enabled(TAB_PROCESS, IDC_AFFINITY));
  HWND cpus = w.control(TAB_PROCESS, IDC_AFFINITY);
  // One selected row, together with row 0 being selected, proves that CPU 0 and no other is
  // chosen. LB_GETSEL gives a negative number on error, so "greater than 0" also rules out a
  // missing row.
  EXPECT_EQ(SendMessageW(cpus, LB_GETSELCOUNT, 0, 0), 1);
  EXPECT_GT(SendMessageW(cpus, LB_GETSEL, 0, 0), 0);
  // The setting and the box have opposite senses: AppNoConsole of 1 shows as an unchecked console
  // box.
  EXPECT_FALSE(w.checked(TAB_PROCESS, IDC_CONSOLE));
  EXPECT_TRUE(w.checked(TAB_SHUTDOWN, IDC_METHOD_CONSOLE));
  EXPECT_FALSE(w.checked(TAB_SHUTDOWN, IDC_METHOD_WINDOW));
  // The delay of a skipped method is disabled but still filled, as the 4000 checked below shows.
  EXPECT_FALSE(w.enabled(TAB_SHUTDOWN, IDC_KILL_WINDOW));
  EXPECT_TRUE(w.enabled(TAB_SHUTDOWN, IDC_KILL_CONSOLE));
  EXPECT_TRUE(w.checked(TAB_SHUTDOWN, IDC_METHOD_THREADS));
  EXPECT_TRUE(w.checked(TAB_SHUTDOWN, IDC_METHOD_TERMINATE));
  EXPECT_EQ(w.text(TAB_SHUTDOWN, IDC_KILL_CONSOLE), L"3000");
  EXPECT_EQ(w.text(TAB_SHUTDOWN, IDC_KILL_WINDOW), L"4000");
  EXPECT_EQ(w.text(TAB_SHUTDOWN, IDC_KILL_THREADS), L"5000");
  EXPECT_EQ(w.text(TAB_APPEXIT, IDC_THROTTLE), L"7000");
  EXPECT_EQ(w.selection(TAB_APPEXIT, IDC_APPEXIT), static_cast<int>(EXIT_ACTION_EXIT));
  EXPECT_EQ(w.text(TAB_APPEXIT, IDC_RESTART_DELAY), L"250");
  EXPECT_EQ(w.text(TAB_IO, IDC_STDIN), L"C:\\in.txt");
  // Shown and stored unexpanded.
  EXPECT_EQ(w.text(TAB_IO, IDC_STDOUT), L"%TEMP%\\out.log");
  EXPECT_EQ(w.text(TAB_IO, IDC_STDERR), L"C:\\err.log");
  EXPECT_TRUE(w.checked(TAB_ROTATION, IDC_REPLACE_FILES));
  EXPECT_TRUE(w.checked(TAB_ROTATION, IDC_ROTATE));
  EXPECT_TRUE(w.checked(TAB_ROTATION, IDC_ROTATE_ONLINE));
  EXPECT_TRUE(w.enabled(TAB_ROTATION, IDC_ROTATE_SECONDS));
  EXPECT_EQ(w.text(TAB_ROTATION, IDC_ROTATE_SECONDS), L"60");
  EXPECT_EQ(w.text(TAB_ROTATION, IDC_ROTATE_BYTES_LOW), L"123456");
  EXPECT_EQ(w.text(TAB_ENVIRONMENT, IDC_ENVIRONMENT), L"A=1\r\nB=\u00e9");
  EXPECT_TRUE(w.checked(TAB_ENVIRONMENT, IDC_ENVIRONMENT_REPLACE));
}

TEST(gui_edit, applies_the_pages_and_deletes_what_went_back_to_its_default) {
  managed_service service;
  service.set_number(L"AppThrottle", 7000);
  service.set_string(L"AppStdout", L"C:\\out.log", REG_EXPAND_SZ);
  // The settings that no page shows stay as they are.
  const std::pair<const wchar_t *, DWORD> unseen[] = {
      {L"AppRotateKeep", 4},     {L"AppRotateKeepDays", 30},     {L"AppRotateCompress", 1},
      {L"AppTimestampLines", 2}, {L"AppHealthInterval", 2000},   {L"AppHealthTimeout", 700},
      {L"AppHealthRetries", 5},  {L"AppHealthStartPeriod", 900}, {L"AppOutputTimeout", 60000},
      {L"AppReadiness", 1},      {L"AppRestartEvery", 3600}};
  const std::pair<const wchar_t *, const wchar_t *> unseen_texts[] = {
      {L"AppHealthCheck", L"http://127.0.0.1:8080/health"}, {L"AppRestartAt", L"04:30"}, {L"AppRotateEvery", L"daily"}};
  for (const auto &[name, number] : unseen) service.set_number(name, number);
  for (const auto &[name, text] : unseen_texts) service.set_string(name, text, REG_EXPAND_SZ);
  modal_script script;
  test_record record = loaded(service.name);
  test_window w(IDD_EDIT, record.get());
  w.set(TAB_DETAILS, IDC_DISPLAYNAME, L"Renamed display");
  w.set(TAB_APPEXIT, IDC_THROTTLE, L"1500");
  w.set(TAB_IO, IDC_STDOUT, L"");
  w.set(TAB_APPLICATION, IDC_ARGUMENTS, L"--wait");
  script.box(IDOK);
  w.press(IDOK);
  EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_EDIT_SUCCEEDED, service.name.c_str())});
  EXPECT_TRUE(w.quit);
  EXPECT_EQ(read_config(service.name).display_name, L"Renamed display");
  std::wstring p = service.parameters_key();
  EXPECT_EQ(read_text(p, L"AppThrottle"), L"<absent>");
  EXPECT_EQ(read_text(p, L"AppStdout"), L"<absent>");
  EXPECT_EQ(read_text(p, L"AppParameters"), L"--wait");
  for (const auto &[name, number] : unseen) EXPECT_EQ(number_at(p, name), number) << utf8(name);
  for (const auto &[name, text] : unseen_texts) EXPECT_EQ(read_text(p, name), text) << utf8(name);
  // The loaded record is itself unchanged.
  EXPECT_EQ(record->app_throttle, 7000u);
}

TEST(gui_edit, keeps_an_unchanged_account_and_its_password) {
  managed_service service;
  const std::wstring account = L".\\" + user_name();
  ASSERT_TRUE(change_config(service.name, SERVICE_NO_CHANGE, account.c_str(), L"pw", nullptr));
  modal_script script;
  test_record record = loaded(service.name);
  ASSERT_NE(record->username, nullptr);
  test_window w(IDD_EDIT, record.get());

  // What the apply action would pass on: the account without a password, so the stored one stays.
  test_record fresh(alloc_kovi_service());
  ASSERT_EQ(dialog_to_service(w.window, fresh.get(), record.get()), dialog_read_result::read);
  EXPECT_STREQ(fresh->username, record->username);
  EXPECT_EQ(fresh->password, nullptr);
  EXPECT_EQ(fresh->password_length, 0u);

  // The same name in other letter case is the same account.
  std::wstring other_case = record->username;
  for (wchar_t &c : other_case) c = static_cast<wchar_t>(towupper(c));
  w.set(TAB_LOGON, IDC_USERNAME, other_case);
  fresh.reset(alloc_kovi_service());
  ASSERT_EQ(dialog_to_service(w.window, fresh.get(), record.get()), dialog_read_result::read);
  EXPECT_EQ(fresh->password, nullptr);

  w.set(TAB_LOGON, IDC_USERNAME, record->username);
  const std::wstring success = success_box(MSG_EDIT_SUCCEEDED, MSG_GUI_EDIT_SUCCEEDED_NOTE, service.name, account);
  script.box(IDOK);
  w.press(IDOK);
  EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{success});
  // The service manager keeps the account in its canonical form.
  wchar_t *canonical = nullptr;
  ASSERT_EQ(canonical_username(record->username, &canonical), canonical_result::found);
  EXPECT_EQ(read_config(service.name).account, canonical);
  heap_free(canonical);
}

// A stored password belongs to the old account and cannot be carried over, so a different name
// with both password fields empty must be rejected.
TEST(gui_edit, another_account_without_a_password_is_refused) {
  managed_service service;
  ASSERT_TRUE(change_config(service.name, SERVICE_NO_CHANGE, (L".\\" + user_name()).c_str(), L"pw", nullptr));
  modal_script script;
  test_record record = loaded(service.name);
  test_window w(IDD_EDIT, record.get());
  w.set(TAB_LOGON, IDC_USERNAME, L".\\somebody_else");
  script.box(IDOK);
  w.press(IDOK);
  // Exactly one box and no success message. The form stays open afterwards, with quit still false,
  // so that the user can correct the entry.
  EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_PASSWORD_MISMATCH)});
  EXPECT_FALSE(w.quit);
  EXPECT_TRUE(IsWindow(w.window));
}

// The account field takes the service's own virtual account without a password, and stores it
// as NT SERVICE\<name>; another service's virtual account is refused with the reason.
TEST(gui_edit, the_services_own_virtual_account_needs_no_password) {
  managed_service service;
  modal_script script;
  test_record record = loaded(service.name);
  test_window w(IDD_EDIT, record.get());
  w.click(TAB_LOGON, IDC_ACCOUNT);
  const std::wstring other = L"NT SERVICE\\" + service.name + L"x";
  w.set(TAB_LOGON, IDC_USERNAME, other);
  script.box(IDOK);
  w.press(IDOK);
  EXPECT_EQ(script.box_texts(),
            std::vector<std::wstring>{box_text(MSG_VIRTUAL_ACCOUNT_OTHER_SERVICE, other.c_str(), service.name.c_str(),
                                               service.name.c_str())});
  EXPECT_FALSE(w.quit);

  w.set(TAB_LOGON, IDC_USERNAME, L"nt service\\" + service.name);
  script.box(IDOK);
  w.press(IDOK);
  EXPECT_EQ(script.box_texts().back(), box_text(MSG_EDIT_SUCCEEDED, service.name.c_str()));
  EXPECT_EQ(read_config(service.name).account, L"NT SERVICE\\" + service.name);
}

// The image path points at some other program, so the record is loaded as unmanaged and the form
// leaves out the pages that belong to this program's own parameters.
TEST(gui_edit, an_unmanaged_service_gets_four_tabs_and_its_image_path_read_only) {
  plain_service service(fresh_name(L"koviguinative"), L"Someone else's service", SERVICE_WIN32_OWN_PROCESS,
                        SERVICE_DEMAND_START, L"C:\\windows\\system32\\other.exe -k");
  ASSERT_TRUE(service.created);
  modal_script script;
  test_record record = loaded(service.name);
  ASSERT_TRUE(record->unmanaged);
  test_window w(IDD_EDIT, record.get());
  EXPECT_EQ(w.tab_count(), UNMANAGED_TAB_COUNT);
  EXPECT_EQ(w.tab_title(0), std::wstring(load_message_text(MSG_TAB_SERVICE).get()));
  EXPECT_EQ(w.tab_title(1), std::wstring(load_message_text(MSG_TAB_DETAILS).get()));
  // The application page is reused here: its path field shows the whole command line, arguments
  // included.
  EXPECT_EQ(w.text(TAB_APPLICATION, IDC_PATH), L"C:\\windows\\system32\\other.exe -k");
  EXPECT_FALSE(IsWindowEnabled(w.page(TAB_APPLICATION)));
  // IsWindowEnabled looks only at the window's own state, so the disabled page above would not
  // make this pass. The field has to be disabled itself.
  EXPECT_FALSE(w.enabled(TAB_APPLICATION, IDC_PATH));
  // These pages are never created, so code that walks the tabs of an unmanaged service has to
  // expect a null page.
  for (int tab = TAB_PROCESS; tab < TAB_COUNT; ++tab) EXPECT_EQ(w.page(tab), nullptr) << tab;
  EXPECT_EQ(w.text(TAB_DETAILS, IDC_DISPLAYNAME), L"Someone else's service");

  // Applying changes the service manager's settings only.
  w.set(TAB_DETAILS, IDC_DISPLAYNAME, L"Renamed");
  script.box(IDOK);
  w.press(IDOK);
  EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_EDIT_SUCCEEDED, service.name.c_str())});
  EXPECT_EQ(read_config(service.name).display_name, L"Renamed");
  // The display name changed while the image path kept its exact text, and no AppExit key was
  // added under the other program's Parameters.
  EXPECT_EQ(read_config(service.name).binary_path, L"C:\\windows\\system32\\other.exe -k");
  EXPECT_FALSE(key_exists(service_key_path(service.name) + L"\\Parameters\\AppExit"));
}

// Only an install refuses a control character in a name: a service that another tool created
// with a tab in its name opens in the editor, and its pages are applied.
TEST(gui_edit, opens_and_applies_a_service_whose_name_holds_a_tab) {
  plain_service service(fresh_name(L"koviguitab") + L"\tx", L"kovi tab name");
  ASSERT_TRUE(service.created);
  const std::wstring application = testapp_exe();
  ASSERT_TRUE(write_value(service_key_path(service.name) + L"\\Parameters", L"Application", REG_EXPAND_SZ,
                          application.c_str(), static_cast<DWORD>((application.size() + 1) * sizeof(wchar_t))));
  modal_script script;
  test_record record = loaded(service.name);
  test_window w(IDD_EDIT, record.get());
  ASSERT_NE(w.window, nullptr);
  w.set(TAB_DETAILS, IDC_DISPLAYNAME, L"Renamed tab");
  script.box(IDOK);
  w.press(IDOK);
  EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_EDIT_SUCCEEDED, service.name.c_str())});
  EXPECT_EQ(read_config(service.name).display_name, L"Renamed tab");
}

// A description as long as the field holds is shown whole; a longer one, which another tool
// stored, gets a box instead of the window, so that no cut copy is written back.
TEST(gui_edit, shows_the_longest_description_whole_and_refuses_a_longer_one) {
  managed_service service;
  const std::wstring longest(DESCRIPTION_CAPACITY - 1, L'd');
  ASSERT_TRUE(set_description(service.name, longest.c_str()));
  {
    modal_script script;
    test_record record = loaded(service.name);
    test_window w(IDD_EDIT, record.get());
    EXPECT_TRUE(w.text(TAB_DETAILS, IDC_DESCRIPTION) == longest) << w.text(TAB_DETAILS, IDC_DESCRIPTION).size();
    script.box(IDOK);
    w.press(IDOK);
    EXPECT_EQ(script.box_texts(), std::vector<std::wstring>{box_text(MSG_EDIT_SUCCEEDED, service.name.c_str())});
    EXPECT_TRUE(description_of(service.name) == longest);
  }
  const std::wstring longer(20000, L'y');
  ASSERT_TRUE(set_description(service.name, longer.c_str()));
  modal_script script;
  script.box(IDOK);
  test_record record = loaded(service.name);
  ASSERT_TRUE(record);
  EXPECT_EQ(gui_edit_service(record.release()), EXIT_CODE_DESCRIPTION_NOT_READ);
  EXPECT_EQ(script.box_texts(),
            std::vector<std::wstring>{box_text(MSG_EDIT_DESCRIPTION_TOO_LONG, service.name.c_str(),
                                               static_cast<int>(DESCRIPTION_CAPACITY - 1), service.name.c_str())});
  EXPECT_TRUE(description_of(service.name) == longer) << description_of(service.name).size();
}

TEST(gui_edit, informs_in_order_about_what_the_pages_cannot_show) {
  managed_service service;
  service.set_string(L"AppAffinity", L"0,63");
  service.set_string(L"AppStdout", L"C:\\out.log", REG_EXPAND_SZ);
  service.set_number(L"AppStdoutCreationDisposition", OPEN_EXISTING);
  service.set_number(L"AppRotateFiles", 1);
  service.set_number(L"AppRotateBytes", 5);
  service.set_number(L"AppRotateBytesHigh", 1);
  service.set_multi_string(L"AppEnvironment", {L"A=1"});
  service.set_multi_string(L"AppEnvironmentExtra", {L"EXTRA=2", L"MORE=3"});
  modal_script script;
  script.box().box().box().box();
  test_record record = loaded(service.name);
  test_window w(IDD_EDIT, record.get());
  EXPECT_EQ(script.box_texts(),
            (std::vector<std::wstring>{box_text(MSG_AFFINITY_EXTRA_CPUS), box_text(MSG_IO_NOT_REPRESENTABLE),
                                       box_text(MSG_ROTATE_SIZE_64BIT), box_text(MSG_TWO_ENVIRONMENT_BLOCKS)}));
  for (const modal_seen &box : script.seen) EXPECT_FALSE(box.has_no_button) << utf8(box.text);
  // The 64-bit threshold is not shown as a 32-bit one; the extra block is the one shown.
  EXPECT_EQ(w.text(TAB_ROTATION, IDC_ROTATE_BYTES_LOW), L"");
  EXPECT_EQ(w.text(TAB_ENVIRONMENT, IDC_ENVIRONMENT), L"EXTRA=2\r\nMORE=3");
  EXPECT_FALSE(w.checked(TAB_ENVIRONMENT, IDC_ENVIRONMENT_REPLACE));
  EXPECT_FALSE(w.checked(TAB_ROTATION, IDC_REPLACE_FILES));
  // CPU 63 is not in the list; CPU 0 is the one left selected.
  HWND cpus = w.control(TAB_PROCESS, IDC_AFFINITY);
  EXPECT_EQ(SendMessageW(cpus, LB_GETSELCOUNT, 0, 0), 1);

  // What the user changes is stored as the pages show it.
  SendMessageW(cpus, LB_SETSEL, TRUE, 1);
  w.set(TAB_ROTATION, IDC_ROTATE_BYTES_LOW, L"4096");
  w.set(TAB_ENVIRONMENT, IDC_ENVIRONMENT, L"EXTRA=2");
  w.click(TAB_ROTATION, IDC_REPLACE_FILES);
  script.box(IDOK);
  w.press(IDOK);
  std::wstring p = service.parameters_key();
  EXPECT_EQ(read_list(p, L"AppEnvironmentExtra"), (std::vector<std::wstring>{L"EXTRA=2"}));
  EXPECT_EQ(read_text(p, L"AppEnvironment"), L"<absent>");
  EXPECT_EQ(read_text(p, L"AppAffinity"), L"0,1");
  EXPECT_EQ(number_at(p, L"AppRotateBytes"), 4096u);
  EXPECT_EQ(number_at(p, L"AppRotateBytesHigh"), 0xDEADBEEFu);
  EXPECT_EQ(number_at(p, L"AppStdoutCreationDisposition"), static_cast<DWORD>(CREATE_ALWAYS));
}

// Changing only the display name leaves every value the pages cannot show exactly as stored.
TEST(gui_edit, keeps_what_the_pages_cannot_show_exactly_as_stored) {
  struct stored_value {
    const wchar_t *name;
    DWORD type;
    std::wstring text;  // REG_SZ, REG_EXPAND_SZ; REG_MULTI_SZ entries separated by '|'
    DWORD number;
  };
  struct edit_case {
    const char *what;
    std::vector<stored_value> values;
    std::vector<DWORD> boxes;
  };
  const std::wstring out = L"C:\\out.log", err = L"C:\\err.log";
  const edit_case cases[] = {
      {"a 64-bit rotation size",
       {{L"AppRotateFiles", REG_DWORD, L"", 1},
        {L"AppRotateBytes", REG_DWORD, L"", 1048576},
        {L"AppRotateBytesHigh", REG_DWORD, L"", 1}},
       {MSG_ROTATE_SIZE_64BIT}},
      {"dispositions and a share mode the one box cannot show",
       {{L"AppStdout", REG_EXPAND_SZ, out, 0},
        {L"AppStderr", REG_EXPAND_SZ, err, 0},
        {L"AppStdoutCreationDisposition", REG_DWORD, L"", CREATE_ALWAYS},
        {L"AppStderrCreationDisposition", REG_DWORD, L"", OPEN_EXISTING},
        {L"AppStdoutShareMode", REG_DWORD, L"", 1}},
       {MSG_IO_NOT_REPRESENTABLE}},
      {"stream parameters no page shows",
       {{L"AppStdin", REG_EXPAND_SZ, L"C:\\in.txt", 0},
        {L"AppStdinShareMode", REG_DWORD, L"", 3},
        {L"AppStdinCreationDisposition", REG_DWORD, L"", OPEN_ALWAYS},
        {L"AppStdinFlagsAndAttributes", REG_DWORD, L"", FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN},
        {L"AppStdout", REG_EXPAND_SZ, out, 0},
        {L"AppStdoutFlagsAndAttributes", REG_DWORD, L"", 0x80 | 0x8000000}},
       {}},
      {"an affinity with empty entries", {{L"AppAffinity", REG_SZ, L"1,,2", 0}}, {MSG_AFFINITY_UNREADABLE}},
      {"an affinity that is no list", {{L"AppAffinity", REG_SZ, L"abc", 0}}, {MSG_AFFINITY_UNREADABLE}},
      {"an affinity with CPUs this system lacks", {{L"AppAffinity", REG_SZ, L"0,63", 0}}, {MSG_AFFINITY_EXTRA_CPUS}},
      {"an affinity naming every CPU in turn", {{L"AppAffinity", REG_SZ, L"0", 0}}, {}},
      {"both environment blocks",
       {{L"AppEnvironment", REG_MULTI_SZ, L"A=1|B=2", 0}, {L"AppEnvironmentExtra", REG_MULTI_SZ, L"EXTRA=3", 0}},
       {MSG_TWO_ENVIRONMENT_BLOCKS}},
      {"stop-method bits no box stands for", {{L"AppStopMethodSkip", REG_DWORD, L"", 0x12}}, {}},
  };
  for (const edit_case &c : cases) {
    SCOPED_TRACE(c.what);
    managed_service service;
    for (const stored_value &v : c.values) {
      if (v.type == REG_DWORD) {
        ASSERT_TRUE(service.set_number(v.name, v.number));
      } else if (v.type == REG_MULTI_SZ) {
        std::vector<std::wstring> entries;
        for (size_t at = 0;;) {
          size_t bar = v.text.find(L'|', at);
          entries.push_back(v.text.substr(at, bar - at));
          if (bar == std::wstring::npos) break;
          at = bar + 1;
        }
        ASSERT_TRUE(service.set_multi_string(v.name, entries));
      } else {
        ASSERT_TRUE(service.set_string(v.name, v.text, v.type));
      }
    }
    registry_values before = service_values(service.name);
    modal_script script;
    test_record record = loaded(service.name);
    test_window w(IDD_EDIT, record.get());
    std::vector<std::wstring> expected;
    for (DWORD box : c.boxes) expected.push_back(box_text(box));
    EXPECT_EQ(script.box_texts(), expected);
    w.set(TAB_DETAILS, IDC_DISPLAYNAME, L"Only the display name");
    script.box(IDOK);
    w.press(IDOK);
    EXPECT_TRUE(w.quit);
    EXPECT_EQ(read_config(service.name).display_name, L"Only the display name");
    registry_values after = service_values(service.name);
    before.erase(L"DisplayName");
    after.erase(L"DisplayName");
    EXPECT_TRUE(after == before) << "before:\n" << describe_values(before) << "after:\n" << describe_values(after);
  }
}

// The streams without a path have no disposition of their own: a service that writes only one
// stream is shown without a warning, and its "replace" setting survives the edit.
TEST(gui_edit, shows_the_replace_setting_of_the_one_stream_with_a_path) {
  managed_service service;
  service.set_string(L"AppStderr", L"C:\\err.log", REG_EXPAND_SZ);
  service.set_number(L"AppStderrCreationDisposition", CREATE_ALWAYS);
  modal_script script;
  test_record record = loaded(service.name);
  test_window w(IDD_EDIT, record.get());
  // Only stderr has a path, so the disposition missing for stdout must not count as a conflict
  // with CREATE_ALWAYS.
  EXPECT_TRUE(script.seen.empty());
  EXPECT_TRUE(w.checked(TAB_ROTATION, IDC_REPLACE_FILES));
  script.box(IDOK);
  w.press(IDOK);
  EXPECT_EQ(number_at(service.parameters_key(), L"AppStderrCreationDisposition"), static_cast<DWORD>(CREATE_ALWAYS));
  // Applying must not write anything for the stream that has no path.
  EXPECT_EQ(read_text(service.parameters_key(), L"AppStdout"), L"<absent>");
}
