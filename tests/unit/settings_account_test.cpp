// `kovi set NAME ObjectName ACCOUNT -` run inside the test process, so that a seam sees what the
// service manager is handed: the password read from standard input, or none for the accounts
// that have no password to give.
#include <gtest/gtest.h>

#include "accounts.h"
#include "catalogue.h"
#include "settings.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/seams.h"
#include "harness/services.h"

#include <string>
#include <vector>

namespace {

struct account_service : test_service {
  account_service() : test_service(L"koviaccount") {
    if (created) set_application(testapp_exe(), L"", module_directory());
  }
};

int usage(int code) { return code; }
int no_editor(kovi_service_t *) { return 0; }

// Standard input is a pipe holding `input` for the life of the object.
struct piped_input {
  HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
  owned_handle read;
  explicit piped_input(const std::string &input) {
    HANDLE write = nullptr;
    CreatePipe(read.put(), &write, nullptr, 0);
    DWORD written = 0;
    if (!input.empty()) WriteFile(write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    CloseHandle(write);
    SetStdHandle(STD_INPUT_HANDLE, read.get());
  }
  ~piped_input() { SetStdHandle(STD_INPUT_HANDLE, saved); }
};

struct set_run {
  int exit_code = -1;
  std::wstring out, err;
};
set_run set_account(const std::wstring &service, const std::wstring &account, const std::string &input) {
  std::vector<std::wstring> words = {L"set", service, L"ObjectName", account, L"-"};
  std::vector<wchar_t *> argv;
  for (std::wstring &word : words) argv.push_back(word.data());
  piped_input piped(input);
  captured_output output;
  set_run run;
  run.exit_code = edit_service(static_cast<int>(argv.size()), argv.data(), {usage, no_editor});
  output.finish();
  run.out = output.out();
  run.err = output.err();
  return run;
}

std::wstring local_user() {
  wchar_t name[256] = {};
  DWORD length = 256;
  GetUserNameW(name, &length);
  return L".\\" + std::wstring(name);
}

}  // namespace

TEST(kovi_set_password, a_password_on_standard_input_reaches_the_service_manager_and_no_output) {
  account_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  const std::wstring user = local_user();
  struct input_case {
    const char *input;
    const wchar_t *password;  // null: refused
    DWORD refusal;
  };
  const input_case cases[] = {
      {"Pipe-pa55\r\n", L"Pipe-pa55", 0},
      // One line: what follows it is not part of the password.
      {"first line\nsecond line\n", L"first line", 0},
      {"no line break", L"no line break", 0},
      {"\xEF\xBB\xBFmarked \xC3\xA9t\xC3\xA9\n", L"marked \u00e9t\u00e9", 0},
      {"", nullptr, MSG_PASSWORD_INPUT_EMPTY},
      {"\r\n", nullptr, MSG_PASSWORD_INPUT_EMPTY},
  };
  for (const input_case &c : cases) {
    change_config_seam seam;
    set_run run = set_account(service.name, user, c.input);
    if (!c.password) {
      EXPECT_EQ(run.exit_code, 6) << c.input;
      EXPECT_EQ(
          run.err,
          expected_message(c.refusal) + expected_message(MSG_SET_PARAMETER_FAILED, L"ObjectName", service.name.c_str()))
          << c.input;
      EXPECT_TRUE(change_config_seam::calls.empty()) << c.input;
      continue;
    }
    EXPECT_EQ(run.exit_code, 0) << c.input << " " << utf8(run.err);
    ASSERT_EQ(change_config_seam::calls.size(), 1u) << c.input;
    EXPECT_EQ(change_config_seam::calls[0].account, user);
    EXPECT_EQ(change_config_seam::calls[0].password, c.password);
    EXPECT_EQ(run.out.find(c.password), std::wstring::npos);
    EXPECT_EQ(run.err.find(c.password), std::wstring::npos);
    EXPECT_EQ(run.err, L"");
  }
  // Bytes that are no UTF-8 are no password either.
  change_config_seam seam;
  set_run run = set_account(service.name, user, "\xFF\xFE\n");
  EXPECT_EQ(run.exit_code, 6);
  EXPECT_EQ(run.err,
            expected_message(MSG_PASSWORD_INPUT_UNREADABLE, error_text(ERROR_NO_UNICODE_TRANSLATION)) +
                expected_message(MSG_SET_PARAMETER_FAILED, L"ObjectName", service.name.c_str()));
  EXPECT_TRUE(change_config_seam::calls.empty());
}

namespace {

// LSA as a domain member answers for a managed service account: the seam looks the local user
// up instead of any name ending in "$", so the answer is a real user SID.
NTSTATUS NTAPI managed_accounts_known(LSA_HANDLE policy, ULONG flags, ULONG count, PLSA_UNICODE_STRING names,
                                      PLSA_REFERENCED_DOMAIN_LIST *domains, PLSA_TRANSLATED_SID2 *sids) {
  std::wstring name(names[0].Buffer, names[0].Length / sizeof(wchar_t));
  if (name.empty() || name.back() != L'$')
    return system_lsa_functions.lookup_names(policy, flags, count, names, domains, sids);
  wchar_t user[256] = {};
  DWORD length = 256;
  GetUserNameW(user, &length);
  const size_t characters = wcslen(user);
  LSA_UNICODE_STRING text = {static_cast<USHORT>(characters * sizeof(wchar_t)),
                             static_cast<USHORT>((characters + 1) * sizeof(wchar_t)), user};
  return system_lsa_functions.lookup_names(policy, flags, 1, &text, domains, sids);
}

}  // namespace

// Seam: Wine's LSA knows no domain, so no managed account. The service manager is handed the
// account with an empty password, whatever was given, and the account gets the log-on right;
// the service's own virtual account gets neither a password nor a grant.
TEST(kovi_set_password, accounts_without_passwords_reach_the_service_manager_with_an_empty_one) {
  account_service service;
  ASSERT_TRUE(service.created) << service.create_error;
  struct lsa_seam {
    lsa_functions_t saved = lsa_functions;
    ~lsa_seam() { lsa_functions = saved; }
  } seam_of_lsa;
  lsa_functions.lookup_names = managed_accounts_known;
  struct account_case {
    std::wstring typed, stored, out;
  };
  const std::wstring managed = L"KOVIDOMAIN\\kovi-web$";
  const account_case cases[] = {
      {managed, managed,
       expected_message(MSG_LOGON_RIGHT_GRANTED, managed.c_str()) +
           expected_message(MSG_PARAMETER_SET, L"ObjectName", service.name.c_str())},
      {L"nt service\\" + service.name, L"NT SERVICE\\" + service.name,
       expected_message(MSG_PARAMETER_SET, L"ObjectName", service.name.c_str())},
  };
  for (const account_case &c : cases) {
    change_config_seam seam;
    set_run run = set_account(service.name, c.typed, "ignored\n");
    EXPECT_EQ(run.exit_code, 0) << utf8(c.typed) << " " << utf8(run.err);
    EXPECT_EQ(run.out, c.out) << utf8(c.typed);
    ASSERT_EQ(change_config_seam::calls.size(), 1u) << utf8(c.typed);
    EXPECT_EQ(change_config_seam::calls[0].account, c.stored);
    EXPECT_EQ(change_config_seam::calls[0].password, L"");
    EXPECT_EQ(read_config(service.name).account, c.stored);
  }
}
