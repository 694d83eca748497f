// kovi install and kovi remove as a user runs them: exit codes, the texts on standard output and
// error, and what the service manager and the registry hold afterwards. Every service a test
// makes is deleted at its end, also when the test fails half-way.
#include <gtest/gtest.h>

#include "harness/harness.h"
#include "harness/console.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <string>
#include <vector>

namespace {

// Runs the kovi executable with install and remove, then checks what the process returned (exit
// code, both streams) and what the service manager and the registry hold, read directly and not
// through kovi. A test that makes a service puts its name into a guard object before the first
// command, because the guard's destructor deletes the service and its key even when an ASSERT
// leaves the test early. Expected texts are built by expected_message with the name or the
// system's error text as insert, apart from one line spelled out in the last test, while exit
// codes are written as plain numbers.
std::wstring parameters_path(const std::wstring &name) { return service_key_path(name) + L"\\Parameters"; }

}  // namespace

TEST(kovi_install, creates_an_own_process_service_that_runs_kovi_with_the_application_settings) {
  removed_at_end service(unique_name(L"koviinst"));
  run_result run = run_kovi({L"install", service.name, testapp_exe(), L"-a", L"x y", L"-b"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, expected_message(MSG_INSTALL_SUCCEEDED, service.name.c_str()));
  // A notice on standard error would fail this too: a plain install must succeed without any
  // remark.
  EXPECT_EQ(run.err, L"");

  // read_config closes its handles before it returns, so the query can't hold up the deletion at
  // the end of the test.
  stored_config config = read_config(service.name);
  // Must stop here: when the service is not found the fields keep their zero and empty defaults,
  // and the checks below would all fail without showing the cause, which open_error does.
  ASSERT_TRUE(config.found) << config.open_error;
  EXPECT_EQ(config.binary_path, L"\"" + kovi_exe() + L"\"");
  // The cast makes both sides a DWORD; the constant alone is a signed int and would be compared
  // with an unsigned value.
  EXPECT_EQ(config.service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config.display_name, service.name);
  EXPECT_EQ(config.account, L"LocalSystem");

  const std::wstring parameters = parameters_path(service.name);
  EXPECT_EQ(read_text(parameters, L"Application"), testapp_exe());
  // Joined by single blanks; the word with a blank is quoted, so the application gets it whole.
  EXPECT_EQ(read_text(parameters, L"AppParameters"), L"-a \"x y\" -b");
  // testapp_exe lies in the test's own module directory, so that is the folder install must derive
  // from the path.
  EXPECT_EQ(read_text(parameters, L"AppDirectory"), module_directory());
  // A null value name reads the key's unnamed value, which holds the action for exit codes that
  // have none of their own.
  EXPECT_EQ(read_text(parameters + L"\\AppExit", nullptr), L"Restart");
}

TEST(kovi_install, under_a_name_that_exists_fails_and_deletes_nothing) {
  removed_at_end service(unique_name(L"koviinst"));
  // Without this first service the second install would simply succeed, so the test ends here if
  // it was not made.
  ASSERT_EQ(run_kovi({L"install", service.name, testapp_exe(), L"--wait"}).exit_code, 0u);

  // Another path and no arguments: if the refused install wrote anything into the existing
  // service's key, Application or AppParameters would no longer match the first install.
  run_result again = run_kovi({L"install", service.name, L"C:\\other\\app.exe"});
  EXPECT_EQ(again.exit_code, 5u);
  EXPECT_EQ(again.err, expected_message(MSG_CREATE_SERVICE_FAILED, error_text(ERROR_SERVICE_EXISTS)));
  EXPECT_EQ(again.out, L"");
  EXPECT_TRUE(read_config(service.name).found);
  EXPECT_EQ(read_text(parameters_path(service.name), L"Application"), testapp_exe());
  EXPECT_EQ(read_text(parameters_path(service.name), L"AppParameters"), L"--wait");
}

TEST(kovi_install, takes_arguments_of_up_to_16383_characters_with_their_blanks) {
  // Three words whose lengths plus one each add up to exactly 16383.
  const std::vector<std::wstring> fitting = {std::wstring(8190, L'a'), std::wstring(8189, L'b'), L"c"};
  removed_at_end fits(unique_name(L"koviinst"));
  std::vector<std::wstring> arguments = {L"install", fits.name, testapp_exe()};
  arguments.insert(arguments.end(), fitting.begin(), fitting.end());
  run_result run = run_kovi(arguments);
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  // The stored text has 8190 + 1 + 8189 + 1 + 1 = 16382 characters. The count of 16383 takes one
  // more for each word, also for the last, which has no blank after it.
  EXPECT_EQ(read_text(parameters_path(fits.name), L"AppParameters"), fitting[0] + L" " + fitting[1] + L" c");

  removed_at_end too_long(unique_name(L"koviinst"));
  // Element 1 is the service name. It needs a fresh one, or the second run would meet the service
  // that the first has just made.
  arguments[1] = too_long.name;
  // One character more in the last word gives 8191 + 8190 + 3 = 16384, one past the limit.
  arguments.back() = L"cc";
  run = run_kovi(arguments);
  EXPECT_EQ(run.exit_code, 2u);
  EXPECT_EQ(run.err, expected_message(MSG_FLAGS_TOO_LONG));
  EXPECT_EQ(run.out, L"");
  // The length must be checked before the service is created, or a service without usable settings
  // would stay behind.
  EXPECT_TRUE(service_gone(too_long.name));
}

TEST(kovi_install, the_startup_directory_is_the_applications_folder) {
  struct directory_case {
    std::wstring application, directory;
  };
  // In a drive's root the backslash stays, since "C:" alone means the current directory of that
  // drive. The last two paths have no folder text in front of the program, which gives an empty
  // directory. Install accepts a path without a file having to be there.
  const directory_case cases[] = {
      {testapp_exe(), module_directory()},
      {L"D:\\tools\\app.exe", L"D:\\tools"},
      {L"C:\\app.exe", L"C:\\"},
      {L"app.exe", L""},
      {L"/app.exe", L""},
  };
  for (const directory_case &c : cases) {
    // Each pass has its own service, deleted when the guard leaves scope at the end of the pass.
    removed_at_end service(unique_name(L"koviinst"));
    run_result run = run_kovi({L"install", service.name, c.application});
    EXPECT_EQ(run.exit_code, 0u) << utf8(c.application) << " " << utf8(run.err);
    // read_text tells a stored empty text ("") from a missing value ("<absent>"), so an empty
    // directory must really be written.
    EXPECT_EQ(read_text(parameters_path(service.name), L"AppDirectory"), c.directory) << utf8(c.application);
    EXPECT_EQ(read_text(parameters_path(service.name), L"AppParameters"), L"") << utf8(c.application);
  }
}

// An application path that names no program is refused before anything is created; one typed
// with its quotes kept names the program inside them.
TEST(kovi_install, refuses_an_empty_application_and_takes_a_quoted_one_without_its_quotes) {
  // The second text consists of two quote characters: with them taken off nothing is left, so it
  // counts as empty too.
  for (const wchar_t *application : {L"", L"\"\""}) {
    removed_at_end service(unique_name(L"koviinst"));
    // The extra word shows that a later argument does not move up into the place of the empty
    // application.
    run_result run = run_kovi({L"install", service.name, application, L"-x"});
    EXPECT_EQ(run.exit_code, 2u) << utf8(application);
    EXPECT_EQ(run.err, expected_message(MSG_NO_EXECUTABLE)) << utf8(application);
    EXPECT_EQ(run.out, L"");
    EXPECT_TRUE(service_gone(service.name)) << utf8(application);
  }

  struct quoted_case {
    const wchar_t *typed, *application, *directory;
  };
  // The quotes are characters of the argument itself. They have to go before the directory is
  // worked out, or the first row would give a folder that begins with a quote.
  const quoted_case cases[] = {
      {L"\"C:\\app\\x.exe\"", L"C:\\app\\x.exe", L"C:\\app"},
      {L"\"C:\\my app\\x.exe\"", L"C:\\my app\\x.exe", L"C:\\my app"},
      {L"\"C:\\x.exe\"", L"C:\\x.exe", L"C:\\"},
  };
  for (const quoted_case &c : cases) {
    removed_at_end service(unique_name(L"koviinst"));
    run_result run = run_kovi({L"install", service.name, c.typed});
    EXPECT_EQ(run.exit_code, 0u) << utf8(c.typed) << " " << utf8(run.err);
    EXPECT_EQ(read_text(parameters_path(service.name), L"Application"), c.application) << utf8(c.typed);
    EXPECT_EQ(read_text(parameters_path(service.name), L"AppDirectory"), c.directory) << utf8(c.typed);
  }
}

// A control character in a name would break each line that lists or dumps the service: the
// install refuses it and creates nothing.
TEST(kovi_install, refuses_a_service_name_with_a_control_character) {
  for (const wchar_t *control : {L"\t", L"\n", L"\r", L"\x01", L"\x1B", L"\x7F", L"\x85"}) {
    removed_at_end service(unique_name(L"koviinst") + control + L"x");
    const std::string label = "U+" + std::to_string(static_cast<unsigned>(control[0]));
    run_result run = run_kovi({L"install", service.name, testapp_exe()});
    EXPECT_EQ(run.exit_code, 2u) << label;
    EXPECT_EQ(run.err, expected_message(MSG_SERVICE_NAME_CONTROL)) << label;
    EXPECT_EQ(run.out, L"") << label;
    EXPECT_TRUE(service_gone(service.name)) << label;
    EXPECT_FALSE(key_exists(service_key_path(service.name))) << label;
  }
}

TEST(kovi_remove, removes_with_confirm_in_any_letter_case) {
  for (const wchar_t *confirm : {L"confirm", L"CONFIRM", L"Confirm"}) {
    removed_at_end service(unique_name(L"kovirm"));
    // Each spelling needs a service of its own, because a remove that works uses it up.
    ASSERT_EQ(run_kovi({L"install", service.name, testapp_exe()}).exit_code, 0u);
    run_result run = run_kovi({L"remove", service.name, confirm});
    EXPECT_EQ(run.exit_code, 0u) << utf8(confirm) << " " << utf8(run.err);
    EXPECT_EQ(run.out, expected_message(MSG_REMOVE_SUCCEEDED, service.name.c_str())) << utf8(confirm);
    EXPECT_EQ(run.err, L"");
    EXPECT_TRUE(service_gone(service.name)) << utf8(confirm);
  }
}

TEST(kovi_remove, without_confirm_removes_nothing) {
  removed_at_end service(unique_name(L"kovirm"));
  ASSERT_EQ(run_kovi({L"install", service.name, testapp_exe()}).exit_code, 0u);
  // One of these words extends the right one and one shortens it, so comparing only a common
  // beginning would delete the service. All three run on the same service, and the single check
  // after the loop covers them.
  for (const wchar_t *word : {L"yes", L"confirmed", L"conf"}) {
    run_result run = run_kovi({L"remove", service.name, word});
    EXPECT_EQ(run.exit_code, 100u) << utf8(word);
    EXPECT_EQ(run.err, expected_message(MSG_REMOVE_WITHOUT_CONFIRM)) << utf8(word);
    EXPECT_EQ(run.out, L"");
  }
  EXPECT_TRUE(read_config(service.name).found);
}

TEST(kovi_remove, by_display_name_reports_the_key_name) {
  // The capitals in the key name show that the message gives the registered spelling and not the
  // text that was typed.
  const std::wstring name = unique_name(L"KoviRm");
  const std::wstring display = L"Kovi Removal Display " + name;
  plain_service service(name, display);
  ASSERT_TRUE(service.created);
  // The display name typed in other ASCII letter case still matches.
  std::wstring typed = display;
  for (wchar_t &c : typed) c = static_cast<wchar_t>(towupper(c));
  run_result run = run_kovi({L"remove", typed, L"confirm"});
  EXPECT_EQ(run.exit_code, 0u) << utf8(run.err);
  EXPECT_EQ(run.out, expected_message(MSG_REMOVE_SUCCEEDED, service.name.c_str()));
  EXPECT_TRUE(service_gone(service.name));
}

TEST(kovi_remove, of_a_service_already_marked_for_deletion_fails_with_exit_code_4) {
  const std::wstring name = unique_name(L"kovirm");
  plain_service service(name, name);
  ASSERT_TRUE(service.created);
  // An open handle keeps the deleted service in the database, marked for deletion.
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE held = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  ASSERT_NE(held, nullptr);
  // This remove succeeds although the service stays listed. The next one can therefore still open
  // it and fails only at the deletion, which gives exit code 4 and not the 3 of a failed open.
  EXPECT_EQ(run_kovi({L"remove", name, L"confirm"}).exit_code, 0u);
  run_result again = run_kovi({L"remove", name, L"confirm"});
  // Closing the last open handle lets the service manager finish the deletion.
  CloseServiceHandle(held);
  CloseServiceHandle(manager);
  EXPECT_EQ(again.exit_code, 4u) << utf8(again.err);
  // The reason comes with the failure, as for every other service-manager call.
  EXPECT_EQ(again.err, expected_message(MSG_DELETE_SERVICE_FAILED, error_text(ERROR_SERVICE_MARKED_FOR_DELETE)));
  EXPECT_EQ(again.out, L"");
}

TEST(kovi_remove, of_a_service_that_does_not_exist_fails_with_exit_code_3) {
  const std::wstring name = unique_name(L"kovinone");
  // The name is only made up and never installed, so nothing has to be deleted afterwards.
  run_result run = run_kovi({L"remove", name, L"confirm"});
  EXPECT_EQ(run.exit_code, 3u);
  EXPECT_EQ(run.err, expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST)));
  EXPECT_EQ(run.out, L"");
}

// The registry limits each key name to 255 characters, not a whole key path: a service whose name
// has up to 255 characters gets its Parameters and AppExit keys like any other.
TEST(kovi_install_and_remove, take_service_names_of_up_to_255_characters) {
  for (size_t length : {202u, 209u, 210u, 255u}) {
    std::wstring name = unique_name(L"kovilong");
    removed_at_end service(name + std::wstring(length - name.size(), L'n'));
    SCOPED_TRACE(length);
    run_result install = run_kovi({L"install", service.name, testapp_exe(), L"--wait"});
    EXPECT_EQ(install.exit_code, 0u) << utf8(install.err);
    EXPECT_EQ(install.out, expected_message(MSG_INSTALL_SUCCEEDED, service.name.c_str()));
    const std::wstring parameters = parameters_path(service.name);
    EXPECT_EQ(read_text(parameters, L"Application"), testapp_exe());
    EXPECT_EQ(read_text(parameters + L"\\AppExit", nullptr), L"Restart");

    run_result remove = run_kovi({L"remove", service.name, L"confirm"});
    EXPECT_EQ(remove.exit_code, 0u) << utf8(remove.err);
    EXPECT_TRUE(service_gone(service.name));
  }
}

// No service can have a name of more than 255 characters: one cut to fit would name another
// service, which install would create and remove would delete.
TEST(kovi_install_and_remove, refuse_a_service_name_longer_than_255_characters) {
  std::wstring name = unique_name(L"kovilong");
  std::wstring too_long = name + std::wstring(256 - name.size(), L'x');
  // The first 255 characters form a name that install would accept, so a silent cut would go
  // through without an error.
  std::wstring cut = too_long.substr(0, 255);
  for (const std::vector<std::wstring> &command :
       {std::vector<std::wstring>{L"install", too_long, testapp_exe()}, {L"remove", too_long, L"confirm"}}) {
    run_result run = run_kovi(command);
    EXPECT_EQ(run.exit_code, 1u) << utf8(command[0]);
    EXPECT_EQ(run.err, L"No valid service name was specified!\r\n") << utf8(command[0]);
    EXPECT_EQ(run.out, L"");
  }
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE service = OpenServiceW(manager, cut.c_str(), SERVICE_QUERY_STATUS);
  EXPECT_EQ(service, nullptr) << "a service was installed under the cut name";
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// A service that runs as an account which can't write under HKLM never registers the event source
// itself, so installing and pointing a service at another executable register it for the kovi.exe
// that did so. The registration is deleted before each step; a service started by another test at
// the same moment could write it back, never a different one.
TEST(kovi_install, and_a_changed_image_path_register_the_event_source_for_this_kovi_exe) {
  const std::wstring source = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\KOVI";
  removed_at_end service(unique_name(L"koviinst"));
  struct step {
    const char *what;
    std::vector<std::wstring> arguments;
  };
  const step steps[] = {
      {"install", {L"install", service.name, testapp_exe()}},
      {"set ImagePath", {L"set", service.name, L"ImagePath", L"\"" + kovi_exe() + L"\""}},
  };
  for (const step &s : steps) {
    LONG deleted = RegDeleteKeyW(HKEY_LOCAL_MACHINE, source.c_str());
    ASSERT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << s.what << " " << deleted;
    run_result run = run_kovi(s.arguments);
    EXPECT_EQ(run.exit_code, 0u) << s.what << " " << utf8(run.err);
    EXPECT_EQ(read_text(source, L"EventMessageFile"), kovi_exe()) << s.what;
    std::vector<BYTE> data;
    DWORD type = 0;
    ASSERT_TRUE(read_value(source, L"TypesSupported", &data, &type)) << s.what;
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD)) << s.what;
    DWORD types = 0;
    ASSERT_EQ(data.size(), sizeof types) << s.what;
    std::memcpy(&types, data.data(), sizeof types);
    EXPECT_EQ(types, 7u) << s.what;
  }
}
