// The elevated copy of install, remove and edit: the caller waits for it, passes on what it wrote
// and exits with its exit code. Under Wine every process is an administrator and "runas" just
// runs the program, so the launcher is the test's: it starts kovi.exe as the system starts an
// elevated copy (no handles inherited, no console of the caller's), or declines as a user does.
#include <gtest/gtest.h>

#include "entry.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/services.h"

#include <string>
#include <vector>

namespace {

struct launcher_seam {
  launch_elevated_fn saved = elevated_launcher;
  launcher_seam() {
    launches = 0;
    mask = 0;
    parameters.clear();
  }
  ~launcher_seam() { elevated_launcher = saved; }
  launcher_seam(const launcher_seam &) = delete;
  launcher_seam &operator=(const launcher_seam &) = delete;

  static inline int launches = 0;
  static inline ULONG mask = 0;
  static inline std::wstring parameters;

  static BOOL WINAPI run_kovi_copy(SHELLEXECUTEINFOW *execute) {
    ++launches;
    mask = execute->fMask;
    parameters = execute->lpParameters ? execute->lpParameters : L"";
    std::wstring path = kovi_exe();
    std::wstring line = L"\"" + path + L"\" " + parameters;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                        &startup, &process))
      return FALSE;
    CloseHandle(process.hThread);
    if (execute->fMask & SEE_MASK_NOCLOSEPROCESS)
      execute->hProcess = process.hProcess;
    else
      CloseHandle(process.hProcess);
    return TRUE;
  }
  static BOOL WINAPI decline(SHELLEXECUTEINFOW *) {
    ++launches;
    SetLastError(ERROR_CANCELLED);
    return FALSE;
  }
};

struct elevated_run {
  int exit_code = -1;
  std::wstring out, err;
};

elevated_run elevate_captured(const std::wstring &typed, DWORD message_id) {
  elevated_run run;
  captured_output output;
  run.exit_code = elevate_with(typed.c_str(), message_id);
  output.finish();
  run.out = output.out();
  run.err = output.err();
  return run;
}

}  // namespace

TEST(elevate, waits_for_the_copy_and_passes_on_its_output_and_exit_code) {
  launcher_seam seam;
  elevated_launcher = launcher_seam::run_kovi_copy;
  removed_at_end installed(unique_name(L"kovielev"));
  const std::wstring missing = unique_name(L"kovinone");
  // What the same command prints when it runs as an administrator in the first place.
  run_result direct = run_kovi({L"remove", missing, L"confirm"});
  ASSERT_NE(direct.exit_code, 0u);
  ASSERT_NE(direct.err, L"");
  struct row {
    std::wstring typed;
    DWORD message_id;
    int exit_code;
    std::wstring out, err;
  };
  const row rows[] = {
      {L"install " + installed.name + L" \"" + testapp_exe() + L"\" --wait", MSG_ADMIN_NEEDED_INSTALL, 0,
       expected_message(MSG_INSTALL_SUCCEEDED, installed.name.c_str()), expected_message(MSG_ADMIN_NEEDED_INSTALL)},
      {L"remove " + missing + L" confirm", MSG_ADMIN_NEEDED_REMOVE, static_cast<int>(direct.exit_code), direct.out,
       expected_message(MSG_ADMIN_NEEDED_REMOVE) + direct.err},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(utf8(r.typed));
    launcher_seam::launches = 0;
    elevated_run run = elevate_captured(r.typed, r.message_id);
    EXPECT_EQ(launcher_seam::launches, 1);
    EXPECT_TRUE(launcher_seam::mask & SEE_MASK_NOCLOSEPROCESS);
    EXPECT_EQ(launcher_seam::parameters.rfind(std::wstring(ELEVATED_COPY_OPTION) + L" \"", 0), 0u)
        << utf8(launcher_seam::parameters);
    EXPECT_EQ(launcher_seam::parameters.substr(launcher_seam::parameters.size() - r.typed.size()), r.typed);
    EXPECT_EQ(run.exit_code, r.exit_code);
    EXPECT_EQ(run.out, r.out);
    EXPECT_EQ(run.err, r.err);
  }
  EXPECT_FALSE(service_gone(installed.name));
}

TEST(elevate, a_declined_prompt_gives_the_systems_reason_and_exit_code_100) {
  launcher_seam seam;
  elevated_launcher = launcher_seam::decline;
  elevated_run run = elevate_captured(L"remove svc confirm", MSG_ADMIN_NEEDED_REMOVE);
  EXPECT_EQ(launcher_seam::launches, 1);
  EXPECT_EQ(run.exit_code, 100);
  EXPECT_EQ(run.out, L"");
  EXPECT_EQ(
      run.err,
      expected_message(MSG_ADMIN_NEEDED_REMOVE) + expected_message(MSG_ELEVATION_FAILED, error_text(ERROR_CANCELLED)));
}

// The copy marks itself with the option for the rest of its life, so this case runs last.
TEST(elevate, a_copy_that_is_still_no_administrator_says_so_and_does_not_elevate_again) {
  launcher_seam seam;
  elevated_launcher = launcher_seam::run_kovi_copy;
  const std::wstring folder = scratch_directory(L"kovielev");
  const std::wstring out = folder + L"\\out.txt", err = folder + L"\\err.txt";
  write_file_bytes(out, "");
  write_file_bytes(err, "");
  const std::wstring name = unique_name(L"kovielev");
  std::vector<std::wstring> words = {L"kovi.exe", ELEVATED_COPY_OPTION, out, err, L"install", name, testapp_exe()};
  std::vector<wchar_t *> argv;
  for (std::wstring &word : words) argv.push_back(word.data());
  int argc = static_cast<int>(argv.size());
  wchar_t **arguments = argv.data();

  const bool administrator = running_as_administrator;
  running_as_administrator = false;
  HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE), saved_err = GetStdHandle(STD_ERROR_HANDLE);
  take_elevated_copy_option(&argc, &arguments);
  HANDLE copy_out = GetStdHandle(STD_OUTPUT_HANDLE), copy_err = GetStdHandle(STD_ERROR_HANDLE);
  int exit_code = -1;
  bool dispatched = dispatch_verb(argc, arguments, &exit_code);
  SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
  SetStdHandle(STD_ERROR_HANDLE, saved_err);
  running_as_administrator = administrator;
  EXPECT_NE(copy_out, saved_out);
  EXPECT_NE(copy_err, saved_err);
  CloseHandle(copy_out);
  CloseHandle(copy_err);

  EXPECT_EQ(argc, 4);
  EXPECT_STREQ(arguments[0], L"kovi.exe");
  EXPECT_STREQ(arguments[1], L"install");
  EXPECT_TRUE(dispatched);
  EXPECT_EQ(exit_code, 100);
  EXPECT_EQ(launcher_seam::launches, 0);
  EXPECT_EQ(read_file_bytes(out), "");
  EXPECT_EQ(widen(read_file_bytes(err)),
            expected_message(MSG_ADMIN_NEEDED_INSTALL) + expected_message(MSG_ELEVATED_COPY_NOT_ADMIN));
  EXPECT_TRUE(service_gone(name));
  DeleteFileW(out.c_str());
  DeleteFileW(err.c_str());
  RemoveDirectoryW(folder.c_str());
}
