// Installing and configuring from a filled record, inside the test process: the paths that the
// command line cannot reach (dependencies, accounts, editing) and the clean-up of a failed install.
#include <gtest/gtest.h>

#include "accounts.h"
#include "config.h"
#include "owned.h"
#include "harness/events.h"
#include "scm.h"
#include "harness/console.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <cwchar>
#include <memory>
#include <string>
#include <vector>
#include <shellapi.h>

namespace {

// Frees the record through its own clean-up function, which also closes the service handle. A
// service marked for deletion disappears only when its last handle is closed, so the moment a
// record is released matters in these tests.
struct record_deleter {
  void operator()(kovi_service_t *service) const { cleanup_kovi_service(service); }
};
using record_ptr = std::unique_ptr<kovi_service_t, record_deleter>;

// A record as the command-line installer fills it.
record_ptr install_record(const std::wstring &name) {
  record_ptr record(alloc_kovi_service());
  // The defaults come first, so that they cannot overwrite the fields filled in below.
  set_service_defaults(record.get());
  wcscpy(record->name, name.c_str());
  wcscpy(record->application, testapp_exe().c_str());
  wcscpy(record->app_directory, module_directory().c_str());
  return record;
}

// A record for editing an installed service, with its handle open for changes.
record_ptr edit_record(const std::wstring &name) { return install_record(name); }
// The service opened as an edit opens it.
owned_service edit_handle(const std::wstring &name) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  return owned_service(OpenServiceW(manager.get(), name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG));
}

wchar_t *heap_copy(const std::wstring &text) {
  // Two extra zeros make one string a complete list: its terminator and the closing one. Copying
  // by length also keeps a terminator that is already part of the text.
  auto *copy = static_cast<wchar_t *>(heap_alloc_zero((text.size() + 2) * sizeof(wchar_t)));
  wmemcpy(copy, text.data(), text.size());
  return copy;
}

std::wstring description_of(const std::wstring &name) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service service(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG));
  wchar_t buffer[256] = {};
  if (get_service_description(name.c_str(), service.get(), std::size(buffer), buffer) != config_read::read) return L"";
  return buffer;
}

std::wstring user_name() {
  wchar_t name[256] = {};
  DWORD length = 256;
  GetUserNameW(name, &length);
  return name;
}

template <typename R>
struct run_output {
  R result{};
  std::wstring out, err;
};
template <typename F>
auto captured(F call) {
  run_output<decltype(call())> run;
  captured_output output;
  run.result = call();
  output.finish();
  run.out = output.out();
  run.err = output.err();
  return run;
}

}  // namespace

// The words typed after the application reach it as they were typed: the launch puts AppParameters
// after the quoted application path, and the application's runtime splits that command line.
TEST(join_arguments, quotes_the_words_that_the_split_would_change) {
  struct row {
    std::vector<std::wstring> words;
    const wchar_t *stored;
  };
  const row rows[] = {
      {{L"-p", L"1", L"\\\\server\\share\\x"}, L"-p 1 \\\\server\\share\\x"},
      {{L"C:\\my app\\server.js"}, L"\"C:\\my app\\server.js\""},
      {{L"tab\there", L"x"}, L"\"tab\there\" x"},
      {{L"say \"hi\""}, L"\"say \\\"hi\\\"\""},
      {{L"a\"b"}, L"\"a\\\"b\""},
      {{L"a\\\"b"}, L"\"a\\\\\\\"b\""},
      {{L"dir with\\", L"x"}, L"\"dir with\\\\\" x"},
      {{L"C:\\dir\\"}, L"C:\\dir\\"},
      {{L"a", L"", L"b"}, L"a \"\" b"},
  };
  for (const row &r : rows) {
    std::vector<wchar_t *> words;
    for (const std::wstring &word : r.words) words.push_back(const_cast<wchar_t *>(word.c_str()));
    std::vector<wchar_t> parameters(APP_PARAMETERS_CAPACITY, L'?');
    ASSERT_EQ(join_arguments(static_cast<int>(words.size()), words.data(), parameters.data()),
              format_result::formatted);
    EXPECT_STREQ(parameters.data(), r.stored);

    std::wstring line = L"\"C:\\app\\app.exe\" " + std::wstring(parameters.data());
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(std::vector<std::wstring>(argv + 1, argv + argc), r.words) << utf8(line);
    LocalFree(argv);
  }

  // The quotes count against the capacity: 16381 characters with a blank among them take 16383 in
  // quotes, 16384 with the terminator; without the blank they fit as they are.
  std::wstring word(16380, L'x');
  word += L' ';
  wchar_t *one[] = {word.data()};
  std::vector<wchar_t> parameters(APP_PARAMETERS_CAPACITY, L'?');
  EXPECT_EQ(join_arguments(1, one, parameters.data()), format_result::too_long);
  word.pop_back();
  word += L'y';
  one[0] = word.data();
  EXPECT_EQ(join_arguments(1, one, parameters.data()), format_result::formatted);
}

TEST(install_service, a_failure_while_configuring_deletes_the_new_service_with_result_6) {
  removed_at_end guard(unique_name(L"koviinst"));
  const std::wstring missing = unique_name(L"kovinone");
  record_ptr record = install_record(guard.name);
  record->dependencies = heap_copy(missing + L'\0');
  record->dependencies_length = static_cast<DWORD>(missing.size() + 2);

  auto run = captured([&] { return install_service(record.get()); });
  EXPECT_EQ(run.result, install_result::not_configured);
  EXPECT_EQ(run.out, L"");
  EXPECT_EQ(run.err,
            expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST)) + missing + L": " +
                system_text(ERROR_SERVICE_DEPENDENCY_DELETED));
  // Deleted once the record lets go of its handle.
  record.reset();
  EXPECT_TRUE(service_gone(guard.name));
  EXPECT_FALSE(key_exists(service_key_path(guard.name) + L"\\Parameters"));
}

TEST(install_service, applies_display_name_description_start_type_and_dependencies) {
  removed_at_end guard(unique_name(L"koviinst"));
  const std::wstring dependency = unique_name(L"KoviDep");
  plain_service target(dependency, L"Kovi Dependency " + dependency);
  ASSERT_TRUE(target.created);
  record_ptr record = install_record(guard.name);
  wcscpy(record->display_name, (L"Kovi Installed " + guard.name).c_str());
  wcscpy(record->description, L"Installed by a test");
  record->startup = STARTUP_MANUAL;
  const std::wstring by_display = L"KOVI DEPENDENCY " + dependency;
  record->dependencies = heap_copy(by_display + L'\0');
  record->dependencies_length = static_cast<DWORD>(by_display.size() + 2);

  event_mark mark = mark_events();
  auto run = captured([&] { return install_service(record.get()); });
  EXPECT_EQ(run.result, install_result::installed) << utf8(run.err);
  EXPECT_EQ(run.out, expected_message(MSG_INSTALL_SUCCEEDED, guard.name.c_str()));
  // A system without the failure-actions flag or delayed start (Wine: ERROR_INVALID_LEVEL for
  // both) is no reason for an entry in the event log.
  for (const logged_event &event : events_since(mark, GetCurrentProcessId())) {
    EXPECT_NE(event.id, static_cast<DWORD>(EVT_FAILURE_ACTIONS_FAILED));
    EXPECT_NE(event.id, static_cast<DWORD>(EVT_DELAYED_START_FAILED));
    EXPECT_NE(event.id, static_cast<DWORD>(EVT_SET_DESCRIPTION_FAILED));
  }
  stored_config config = read_config(guard.name);
  EXPECT_EQ(config.display_name, L"Kovi Installed " + guard.name);
  EXPECT_EQ(config.start_type, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(description_of(guard.name), L"Installed by a test");
  EXPECT_EQ(read_list(service_key_path(guard.name), L"DependOnService"), std::vector<std::wstring>{dependency});
  // kovi's services also get the recovery actions when they stop with an error.
  SERVICE_FAILURE_ACTIONS_FLAG flag = {};
  DWORD error = read_config2(guard.name, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
  if (under_wine() && error == ERROR_INVALID_LEVEL)
    GTEST_SKIP() << "Wine has no failure-actions flag (QueryServiceConfig2 gives 124)";
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(flag.fFailureActionsOnNonCrashFailures);
}

TEST(configure_service, editing_with_no_account_and_no_description_goes_back_to_local_system_and_clears_it) {
  removed_at_end guard(unique_name(L"koviedit"));
  record_ptr installed = install_record(guard.name);
  wcscpy(installed->description, L"to be cleared");
  installed->username = heap_copy(L"NT AUTHORITY\\LocalService");
  installed->username_length = wcslen(installed->username);
  ASSERT_EQ(captured([&] { return install_service(installed.get()); }).result, install_result::installed);
  // A service account is stored under the one name the service manager knows it by.
  EXPECT_EQ(read_config(guard.name).account, LOCAL_SERVICE_ACCOUNT);
  installed.reset();

  record_ptr edited = edit_record(guard.name);
  owned_service handle = edit_handle(edited->name);
  ASSERT_TRUE(handle);
  auto run = captured([&] { return configure_service(handle.get(), edited.get(), true); });
  EXPECT_EQ(run.result, configure_result::configured) << utf8(run.err);
  EXPECT_EQ(run.err, L"");
  EXPECT_EQ(read_config(guard.name).account, L"LocalSystem");
  EXPECT_EQ(description_of(guard.name), L"");
  EXPECT_EQ(read_config(guard.name).display_name, guard.name);
}

TEST(configure_service, a_user_account_is_stored_canonically_and_given_the_log_on_right) {
  removed_at_end guard(unique_name(L"koviedit"));
  ASSERT_EQ(captured([&] { return install_service(install_record(guard.name).get()); }).result,
            install_result::installed);
  record_ptr edited = edit_record(guard.name);
  const std::wstring typed = L".\\" + user_name();
  edited->username = heap_copy(typed);
  edited->username_length = typed.size();
  edited->password = heap_copy(L"secret");
  edited->password_length = 7;
  wchar_t *canonical = nullptr;
  ASSERT_EQ(canonical_username(typed.c_str(), &canonical), canonical_result::found);
  heap_ptr<wchar_t> expected(canonical);

  const logon_right before = logon_right_of(canonical);
  ASSERT_EQ(before.lookup_error, 0u);

  owned_service handle = edit_handle(edited->name);
  ASSERT_TRUE(handle);
  auto run = captured([&] { return configure_service(handle.get(), edited.get(), true); });
  EXPECT_EQ(run.result, configure_result::configured) << utf8(run.err);
  EXPECT_EQ(read_config(guard.name).account, std::wstring(canonical));
  // The grant is announced only when the account did not hold the right.
  EXPECT_EQ(run.out, before.held ? L"" : expected_message(MSG_LOGON_RIGHT_GRANTED, canonical));
  const logon_right after = logon_right_of(canonical);
  if (under_wine() && after.status == LSA_NO_RIGHTS)
    GTEST_SKIP() << "Wine's LSA says that every account holds no rights, also once the right is granted";
  EXPECT_EQ(after.status, 0);
  EXPECT_TRUE(after.held);
}

namespace {

// LSA as it answers on French Windows: the service accounts' names translated back from their
// SIDs are in French, and the service manager refuses them. Other SIDs are answered by the system.
struct localised_lsa {
  static inline lsa_functions_t saved{};
  static inline wchar_t domain_name[] = L"AUTORITE NT";
  static inline LSA_TRUST_INFORMATION domain{};
  static inline LSA_REFERENCED_DOMAIN_LIST domains{};
  static inline LSA_TRANSLATED_NAME name{};
  static inline std::wstring account;

  localised_lsa() {
    saved = lsa_functions;
    lsa_functions.lookup_sids = lookup_sids;
    lsa_functions.free_memory = free_memory;
  }
  ~localised_lsa() { lsa_functions = saved; }
  localised_lsa(const localised_lsa &) = delete;
  localised_lsa &operator=(const localised_lsa &) = delete;

  static LSA_UNICODE_STRING text(wchar_t *buffer, size_t length) {
    USHORT bytes = static_cast<USHORT>(length * sizeof(wchar_t));
    return {bytes, bytes, buffer};
  }
  static NTSTATUS NTAPI lookup_sids(LSA_HANDLE policy, ULONG count, PSID *sids, PLSA_REFERENCED_DOMAIN_LIST *found,
                                    PLSA_TRANSLATED_NAME *names) {
    if (count != 1 || !IsValidSid(sids[0])) return saved.lookup_sids(policy, count, sids, found, names);
    if (IsWellKnownSid(sids[0], WinLocalSystemSid))
      account = L"Syst\u00e8me";
    else if (IsWellKnownSid(sids[0], WinLocalServiceSid))
      account = L"SERVICE LOCAL";
    else if (IsWellKnownSid(sids[0], WinNetworkServiceSid))
      account = L"SERVICE R\u00c9SEAU";
    else
      return saved.lookup_sids(policy, count, sids, found, names);
    domain.Name = text(domain_name, wcslen(domain_name));
    domains.Entries = 1;
    domains.Domains = &domain;
    name.Use = SidTypeWellKnownGroup;
    name.Name = text(account.data(), account.size());
    name.DomainIndex = 0;
    *found = &domains;
    *names = &name;
    return 0;
  }
  static NTSTATUS NTAPI free_memory(PVOID block) {
    if (block == &domains || block == &name) return 0;
    return saved.free_memory(block);
  }
};

}  // namespace

// Whatever language LSA answers in, the service manager gets the service accounts' English names.
TEST(configure_service, a_service_account_reaches_the_service_manager_by_its_english_name) {
  removed_at_end guard(unique_name(L"koviedit"));
  ASSERT_EQ(captured([&] { return install_service(install_record(guard.name).get()); }).result,
            install_result::installed);
  struct row {
    const wchar_t *typed, *stored;
  };
  const row rows[] = {
      {L"NT AUTHORITY\\NetworkService", NETWORK_SERVICE_ACCOUNT},
      {L"NT AUTHORITY\\LocalService", LOCAL_SERVICE_ACCOUNT},
      {L"NT AUTHORITY\\SYSTEM", LOCAL_SYSTEM_ACCOUNT},
  };
  localised_lsa french;
  for (const row &r : rows) {
    record_ptr edited = edit_record(guard.name);
    owned_service handle = edit_handle(guard.name);
    ASSERT_TRUE(handle);
    edited->username = heap_copy(r.typed);
    edited->username_length = wcslen(r.typed);
    auto run = captured([&] { return configure_service(handle.get(), edited.get(), true); });
    EXPECT_EQ(run.result, configure_result::configured) << utf8(r.typed) << " " << utf8(run.err);
    EXPECT_EQ(read_config(guard.name).account, r.stored) << utf8(r.typed);
  }
}

TEST(configure_service, an_account_lsa_cannot_resolve_fails_with_5_and_install_deletes_the_service) {
  removed_at_end guard(unique_name(L"koviinst"));
  record_ptr record = install_record(guard.name);
  const std::wstring unknown = unique_name(L"kovi_no_such_user");
  record->username = heap_copy(unknown);
  record->username_length = unknown.size();
  auto run = captured([&] { return install_service(record.get()); });
  EXPECT_EQ(run.result, install_result::not_configured);
  EXPECT_EQ(run.err, expected_message(MSG_LOOKUP_SID_FAILED, unknown.c_str(), error_text(ERROR_NONE_MAPPED)));
  record.reset();
  EXPECT_TRUE(service_gone(guard.name));
}

TEST(configure_service, an_unmanaged_service_keeps_its_parameters_untouched) {
  const std::wstring name = unique_name(L"koviforeign");
  plain_service service(name, name);
  ASSERT_TRUE(service.created);
  record_ptr edited = edit_record(name);
  edited->unmanaged = true;
  wcscpy(edited->display_name, L"Foreign service");
  owned_service handle = edit_handle(edited->name);
  ASSERT_TRUE(handle);
  auto run = captured([&] { return configure_service(handle.get(), edited.get(), true); });
  EXPECT_EQ(run.result, configure_result::configured) << utf8(run.err);
  EXPECT_EQ(read_config(name).display_name, L"Foreign service");
  EXPECT_FALSE(key_exists(service_key_path(name) + L"\\Parameters"));
}
