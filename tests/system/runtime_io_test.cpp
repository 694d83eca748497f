// The application's standard handles, its console and the rotation of its output files at start,
// as a service sets them up.
#include <gtest/gtest.h>

#include "config.h"
#include "redirection.h"
#include "catalogue.h"
#include "runtime_internal.h"
#include "harness/application.h"

TEST(service_handles, stdout_and_stderr_naming_one_file_in_different_case_share_one_handle) {
  app_service app;
  std::wstring report = app.file(L"report.txt");
  ASSERT_TRUE(app.configure(L"--write out1\\n --write-stderr err1\\n --write out2\\n --report " +
                            quote_argument(report) + L" --wait"));
  std::wstring output = app.file(L"Output.log");
  std::wstring shouting = output;
  for (wchar_t &c : shouting) c = static_cast<wchar_t>(towupper(c));
  ASSERT_TRUE(app.service.set_string(L"AppStdout", output));
  ASSERT_TRUE(app.service.set_string(L"AppStderr", shouting));
  ASSERT_TRUE(app.start_and_wait_running());
  app_report facts;
  ASSERT_TRUE(read_report(report, &facts));
  EXPECT_EQ(facts.value("stdout"), "disk");
  EXPECT_EQ(facts.value("stderr"), "disk");
  // Two handles of their own would each write from where they opened the file, and the later
  // lines would overwrite the earlier ones; one shared handle keeps them all, in order.
  EXPECT_EQ(read_file_bytes(output), "out1\nerr1\nout2\n");
}

TEST(service_handles, a_missing_stdin_file_stops_the_service_with_exit_code_4) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--wait"));
  std::wstring input = app.file(L"missing-input.txt");
  // The file is never created, so opening it fails before any launch. The failure is logged at
  // three levels, from the file to the handle setup to the start itself, and the absence of start
  // lines proves that no process ran.
  ASSERT_TRUE(app.service.set_string(L"AppStdin", input));
  ASSERT_TRUE(app.start());
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 20000));
  SERVICE_STATUS_PROCESS status = app.service.status();
  // This value tells the reader of the status that the real code is in dwServiceSpecificExitCode;
  // without it the 4 would carry no meaning.
  EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(status.dwServiceSpecificExitCode, 4u);
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_CREATE_FILE_FAILED, &event));
  expect_event(event, EVT_CREATE_FILE_FAILED, {input, error_text(ERROR_FILE_NOT_FOUND)});
  ASSERT_TRUE(app.wait_event(EVT_IO_SETUP_FAILED, &event));
  expect_event(event, EVT_IO_SETUP_FAILED, {app.service.name});
  ASSERT_TRUE(app.wait_event(EVT_START_FAILED, &event));
  expect_event(event, EVT_START_FAILED, {testapp_exe(), app.service.name, L"4"});
  EXPECT_EQ(app.count_lines("start"), 0u);
}

TEST(service_handles, without_a_console_the_application_gets_no_console_and_no_control_c) {
  app_service app;
  std::wstring report = app.file(L"report.txt");
  // Each way of being stopped gets its own exit code, 11 for Control-C and 12 for the window
  // message, so the code in the exit line tells which one ended the application.
  ASSERT_TRUE(app.configure(L"--ctrl-c exit:11 --window close:12 --report " + quote_argument(report) + L" --wait"));
  ASSERT_TRUE(app.service.set_number(L"AppNoConsole", 1));
  ASSERT_TRUE(app.start_and_wait_running());
  app_report facts;
  ASSERT_TRUE(read_report(report, &facts));
  EXPECT_EQ(facts.value("console"), "0");
  EXPECT_EQ(facts.value("stdin"), "none");
  EXPECT_EQ(facts.value("stdout"), "none");
  EXPECT_EQ(facts.value("stderr"), "none");
  DWORD application = app.pid_of_line("start");
  ASSERT_TRUE(app.service.control(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(app.service.wait_for_state(SERVICE_STOPPED, 10000));
  // No console to attach to: the window method ends it at once.
  EXPECT_TRUE(app.wait_for_line("exit pid=" + std::to_string(application) + " code=12", 1, 5000));
  EXPECT_EQ(app.count_lines("ctrl-c"), 0u);
}

TEST(service_console, names_the_service_in_its_title_and_shows_the_banner) {
  app_service app;
  std::wstring report = app.file(L"report.txt"), dump = app.file(L"console.txt");
  ASSERT_TRUE(
      app.configure(L"--report " + quote_argument(report) + L" --dump-console " + quote_argument(dump) + L" --wait"));
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(manager);
  SC_HANDLE handle = OpenServiceW(manager, app.service.name.c_str(), SERVICE_CHANGE_CONFIG);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(ChangeServiceConfigW(handle, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, L"My Kovi Service"));
  CloseServiceHandle(handle);
  CloseServiceHandle(manager);
  ASSERT_TRUE(app.start_and_wait_running());
  app_report facts;
  ASSERT_TRUE(read_report(report, &facts));
  EXPECT_EQ(facts.value("console"), "1");
  EXPECT_EQ(facts.value("console_title"), "[KOVI] My Kovi Service");
  EXPECT_EQ(facts.value("stdout_console"), "1");

  std::string cells = read_file_bytes(dump);
  std::vector<std::string> rows;
  for (size_t at = 0; at < cells.size();) {
    size_t end = cells.find('\n', at);
    rows.push_back(cells.substr(at, end - at));
    at = end == std::string::npos ? cells.size() : end + 1;
  }
  ASSERT_EQ(rows.size(), static_cast<size_t>(BANNER_ROWS)) << cells;
  for (SHORT row = 0; row < BANNER_ROWS; ++row) {
    std::string expected = "row=" + std::string(row < 10 ? "0" : "") + std::to_string(row) + " attributes=";
    for (SHORT column = 0; column < BANNER_WIDTH; ++column) {
      WORD attribute = 0;
      if (row >= BANNER_TOP && row < BANNER_TOP + BANNER_PICTURE_ROWS && column >= BANNER_LEFT &&
          column < BANNER_LEFT + BANNER_PICTURE_COLUMNS)
        attribute = banner_attribute(banner_picture[row - BANNER_TOP][column - BANNER_LEFT]);
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", attribute);
      expected += hex;
    }
    EXPECT_EQ(rows[static_cast<size_t>(row)], expected + " blank=1") << "row " << row;
  }
  // The greyed-out Close item cannot be seen under Wine: its console window has no system menu.
}

TEST(service_rotation, rotates_the_output_file_at_start_and_reports_a_taken_name) {
  app_service app;
  ASSERT_TRUE(app.configure(L"--write new\\n --wait"));
  std::wstring output = app.file(L"service.log");
  write_file_bytes(output, "old\n");
  // A known last write, so that the rotated name is known too.
  SYSTEMTIME when = {2025, 3, 2, 4, 5, 6, 7, 89};
  FILETIME written;
  SystemTimeToFileTime(&when, &written);
  HANDLE file = CreateFileW(output.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
  // The handle does not share delete access, so the file could not be renamed by the rotation
  // while it stayed open.
  CloseHandle(file);
  std::wstring rotated = app.file(L"service-20250304T050607.089.log");
  ASSERT_TRUE(app.service.set_string(L"AppStdout", output));
  ASSERT_TRUE(app.service.set_number(L"AppRotateFiles", 1));
  ASSERT_TRUE(app.start_and_wait_running());
  logged_event event;
  ASSERT_TRUE(app.wait_event(EVT_ROTATED, &event)) << describe(events_since(app.mark));
  expect_event(event, EVT_ROTATED, {app.service.name, output, rotated});
  EXPECT_EQ(read_file_bytes(rotated), "old\n");
  // The service's running state does not tell whether the application has written its line yet, so
  // the content is polled.
  ASSERT_TRUE(wait_until(5000, [&] { return read_file_bytes(output) == "new\n"; })) << read_file_bytes(output);
  // The application must be finished with the file before its last write is read below; a later
  // write would change the name that the next start derives.
  app.service.stop_or_kill();

  // The next start finds the rotated name taken (the new file carries another last write, so the
  // taken name is made to match it).
  FILETIME now_written = {};
  file = CreateFileW(output.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  GetFileTime(file, nullptr, nullptr, &now_written);
  CloseHandle(file);
  SYSTEMTIME last;
  FileTimeToSystemTime(&now_written, &last);
  wchar_t taken[MAX_PATH];
  // Builds the name with the same function and the same last write that the next start will meet,
  // so the blocking file sits exactly where the rotation wants to move the output.
  rotated_name(output.c_str(), taken, std::size(taken), &last);
  write_file_bytes(taken, "in the way\n");
  // A fresh mark keeps the events of the first start out of the diagnostics for the second.
  app.mark = mark_events();
  ASSERT_TRUE(app.start_and_wait_running());
  ASSERT_TRUE(app.wait_event(EVT_ROTATE_FAILED, &event)) << describe(events_since(app.mark));
  expect_event(event, EVT_ROTATE_FAILED,
               {app.service.name, output, L"MoveFile()", taken, error_text(ERROR_ALREADY_EXISTS)});
  // A failed rotation does not prevent the start: the output file stays in place and the second
  // run appends to it, giving one line from each run.
  ASSERT_TRUE(wait_until(5000, [&] { return read_file_bytes(output) == "new\nnew\n"; })) << read_file_bytes(output);
  // The file that held the name must survive untouched, which shows that the move does not replace
  // an existing file.
  EXPECT_EQ(read_file_bytes(taken), "in the way\n");
}
