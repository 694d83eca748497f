// Reading a service's configuration into the record's terms (description, startup index,
// account), and the loading sequence that the edit and settings commands share.
#include <gtest/gtest.h>

#include "config.h"
#include "owned.h"
#include "scm.h"
#include "harness/console.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <cwchar>
#include <memory>
#include <string>

namespace {

// The order of the members matters: manager is initialised first because opening the service uses
// its handle. Tests check service, which is empty if either step failed.
struct opened_service {
  owned_service manager, service;
  opened_service(const std::wstring &name, DWORD access)
      : manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)),
        service(OpenServiceW(manager.get(), name.c_str(), access)) {}
};

// Opens its own handle with the right to change the configuration, so a test can keep a handle
// that may only query. False means that the open or the change failed.
bool set_description(const std::wstring &name, const std::wstring &text) {
  opened_service s(name, SERVICE_CHANGE_CONFIG);
  // The structure wants a pointer to writable text, but the call only reads it, so the cast
  // changes nothing in the caller's string.
  SERVICE_DESCRIPTIONW info = {const_cast<wchar_t *>(text.c_str())};
  return s.service && ChangeServiceConfig2W(s.service.get(), SERVICE_CONFIG_DESCRIPTION, &info);
}

// unique_ptr does not call its deleter for a null pointer, so a load that gave no record needs no
// special care.
struct record_deleter {
  void operator()(kovi_service_t *service) const { cleanup_kovi_service(service); }
};
using loaded_record = std::unique_ptr<kovi_service_t, record_deleter>;

struct load_result {
  service_load_result result = service_load_result::not_opened;
  loaded_record record;
  owned_service handle;
  std::wstring out, err;
};
load_result load(const std::wstring &typed, bool strict) {
  load_result loaded;
  kovi_service_t *service = nullptr;
  captured_output output;
  loaded.result = load_service(typed.c_str(), strict, &service, &loaded.handle);
  output.finish();
  loaded.record.reset(service);
  loaded.out = output.out();
  loaded.err = output.err();
  return loaded;
}

}  // namespace

TEST(get_service_description, is_cut_to_the_buffer_or_all_zeros_when_there_is_none) {
  const std::wstring name = unique_name(L"koviquery");
  plain_service service(name, name);
  ASSERT_TRUE(service.created);
  opened_service opened(name, SERVICE_QUERY_CONFIG);

  wchar_t buffer[16];
  wmemset(buffer, L'x', std::size(buffer));
  ASSERT_EQ(get_service_description(name.c_str(), opened.service.get(), std::size(buffer), buffer), config_read::read);
  for (wchar_t c : buffer) EXPECT_EQ(c, L'\0');

  ASSERT_TRUE(set_description(name, L"Supervised by kovi"));
  ASSERT_EQ(get_service_description(name.c_str(), opened.service.get(), std::size(buffer), buffer), config_read::read);
  EXPECT_EQ(std::wstring(buffer), L"Supervised by k");
  wchar_t whole[64] = {};
  ASSERT_EQ(get_service_description(name.c_str(), opened.service.get(), std::size(whole), whole), config_read::read);
  EXPECT_EQ(std::wstring(whole), L"Supervised by kovi");
  EXPECT_EQ(get_service_description(name.c_str(), opened.service.get(), std::size(whole), nullptr),
            config_read::missing_argument);
}

TEST(get_service_startup, maps_the_start_type_to_the_startup_index) {
  struct startup_case {
    DWORD start_type, startup;
  };
  const startup_case cases[] = {
      {SERVICE_AUTO_START, STARTUP_AUTOMATIC},
      {SERVICE_DEMAND_START, STARTUP_MANUAL},
      {SERVICE_DISABLED, STARTUP_DISABLED},
  };
  for (const startup_case &c : cases) {
    const std::wstring name = unique_name(L"koviquery");
    plain_service service(name, name, SERVICE_WIN32_OWN_PROCESS, c.start_type);
    ASSERT_TRUE(service.created);
    opened_service opened(name, SERVICE_QUERY_CONFIG);
    heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(name.c_str(), opened.service.get()));
    ASSERT_TRUE(static_cast<bool>(config));
    DWORD startup = 99;
    captured_output output;
    config_read result = get_service_startup(name.c_str(), opened.service.get(), config.get(), &startup);
    output.finish();
    EXPECT_EQ(result, config_read::read) << c.start_type;
    EXPECT_EQ(startup, c.startup) << c.start_type;
    // Wine refuses the delayed-start level (ERROR_INVALID_LEVEL): that is no failure.
    EXPECT_EQ(output.err(), L"") << c.start_type;

    // Boot- and system-start drivers count as automatic.
    QUERY_SERVICE_CONFIGW driver = *config.get();
    for (DWORD early : {DWORD{SERVICE_BOOT_START}, DWORD{SERVICE_SYSTEM_START}}) {
      driver.dwStartType = early;
      EXPECT_EQ(get_service_startup(name.c_str(), opened.service.get(), &driver, &startup), config_read::read);
      EXPECT_EQ(startup, STARTUP_AUTOMATIC);
    }
  }
  DWORD startup = 0;
  EXPECT_EQ(get_service_startup(L"x", nullptr, nullptr, &startup), config_read::missing_argument);
}

TEST(get_service_startup, an_automatic_service_with_delayed_start_is_delayed) {
  const std::wstring name = unique_name(L"koviquery");
  plain_service service(name, name, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START);
  ASSERT_TRUE(service.created);
  opened_service opened(name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG);
  SERVICE_DELAYED_AUTO_START_INFO delayed = {TRUE};
  if (!ChangeServiceConfig2W(opened.service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
    DWORD error = GetLastError();
    if (under_wine() && error == ERROR_INVALID_LEVEL) GTEST_SKIP() << "Wine has no delayed automatic start";
    FAIL() << "delayed start not set: " << error;
  }
  heap_ptr<QUERY_SERVICE_CONFIGW> config(query_service_config(name.c_str(), opened.service.get()));
  ASSERT_TRUE(static_cast<bool>(config));
  DWORD startup = 99;
  EXPECT_EQ(get_service_startup(name.c_str(), opened.service.get(), config.get(), &startup), config_read::read);
  EXPECT_EQ(startup, STARTUP_DELAYED);
}

TEST(get_service_username, the_local_system_account_in_any_form_gives_no_name) {
  struct account_case {
    const wchar_t *stored;
    const wchar_t *username;  // null: no copy
  };
  const account_case cases[] = {
      {L"", nullptr},
      {L"LocalSystem", nullptr},
      {L"LOCALSYSTEM", nullptr},
      {L"localsystem", nullptr},
      {L"NT AUTHORITY\\SYSTEM", nullptr},
      {L"NT Authority\\LocalService", L"NT Authority\\LocalService"},
      {L".\\someone", L".\\someone"},
  };
  for (const account_case &c : cases) {
    QUERY_SERVICE_CONFIGW config = {};
    config.lpServiceStartName = const_cast<wchar_t *>(c.stored);
    wchar_t *username = reinterpret_cast<wchar_t *>(1);
    uint64_t length = 99;
    captured_output output;  // an account unknown to LSA is reported on the way
    config_read result = get_service_username(L"svc", &config, &username, &length);
    output.finish();
    heap_ptr<wchar_t> owned(username);
    EXPECT_EQ(result, config_read::read) << utf8(c.stored);
    if (!c.username) {
      EXPECT_EQ(username, nullptr) << utf8(c.stored);
      EXPECT_EQ(length, 0u) << utf8(c.stored);
    } else {
      ASSERT_NE(username, nullptr) << utf8(c.stored);
      EXPECT_STREQ(username, c.username);
      EXPECT_EQ(length, wcslen(c.username));
    }
  }
  QUERY_SERVICE_CONFIGW config = {};
  wchar_t *username = nullptr;
  uint64_t length = 0;
  EXPECT_EQ(get_service_username(L"svc", nullptr, &username, &length), config_read::missing_argument);
  EXPECT_EQ(get_service_username(L"svc", &config, nullptr, &length), config_read::missing_argument);
  EXPECT_EQ(get_service_username(L"svc", &config, &username, nullptr), config_read::missing_argument);
}

TEST(load_service, fills_the_record_from_the_service_manager_and_the_parameters) {
  const std::wstring name = unique_name(L"KoviLoad");
  const std::wstring display = L"Kovi Load " + name;
  plain_service service(name, display, SERVICE_WIN32_OWN_PROCESS, SERVICE_DISABLED);
  ASSERT_TRUE(service.created);
  ASSERT_TRUE(set_description(name, L"loaded"));
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (service_key_path(name) + L"\\Parameters").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::wstring application = testapp_exe();
  RegSetValueExW(key, L"Application", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE *>(application.c_str()),
                 static_cast<DWORD>((application.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);

  // Typed as the display name in capitals: the record ends up with the key name.
  std::wstring typed = display;
  for (wchar_t &c : typed) c = static_cast<wchar_t>(towupper(c));
  load_result loaded = load(typed, true);
  ASSERT_EQ(loaded.result, service_load_result::loaded) << utf8(loaded.err);
  kovi_service_t *record = loaded.record.get();
  EXPECT_EQ(loaded.err, L"");
  EXPECT_EQ(std::wstring(record->name), name);
  EXPECT_EQ(std::wstring(record->display_name), display);
  EXPECT_EQ(std::wstring(record->description), L"loaded");
  EXPECT_EQ(std::wstring(record->image_path), L"\"" + kovi_exe() + L"\"");
  EXPECT_EQ(std::wstring(record->application), application);
  EXPECT_EQ(record->startup, STARTUP_DISABLED);
  EXPECT_EQ(record->service_type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(record->username, nullptr);
  EXPECT_FALSE(record->unmanaged);
  EXPECT_TRUE(loaded.handle);
}

TEST(load_service, a_service_without_an_application_is_unmanaged_with_a_notice_when_strict) {
  const std::wstring name = unique_name(L"koviload");
  const std::wstring image = L"\"" + testapp_exe() + L"\"";
  plain_service service(name, name, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, image);
  ASSERT_TRUE(service.created);

  load_result strict = load(name, true);
  ASSERT_EQ(strict.result, service_load_result::loaded) << utf8(strict.err);
  EXPECT_TRUE(strict.record->unmanaged);
  EXPECT_EQ(strict.err, expected_message(MSG_NOT_MANAGED_SERVICE, name.c_str(), L"KOVI", image.c_str()));

  load_result lenient = load(name, false);
  ASSERT_EQ(lenient.result, service_load_result::loaded);
  EXPECT_TRUE(lenient.record->unmanaged);
  EXPECT_EQ(lenient.err, L"");
}

// kovi's own binary without an Application is still kovi's service, which the editor can repair.
TEST(load_service, a_service_of_kovis_binary_without_an_application_is_kovis) {
  const std::wstring name = unique_name(L"koviload");
  plain_service service(name, name);
  ASSERT_TRUE(service.created);
  load_result strict = load(name, true);
  ASSERT_EQ(strict.result, service_load_result::loaded) << utf8(strict.err);
  EXPECT_FALSE(strict.record->unmanaged);
  EXPECT_EQ(strict.err, L"");
}

TEST(load_service, a_service_of_another_type_loads_for_get_but_not_for_edit) {
  const std::wstring name = unique_name(L"koviload");
  plain_service service(name, name, SERVICE_WIN32_SHARE_PROCESS);
  ASSERT_TRUE(service.created);
  load_result strict = load(name, true);
  EXPECT_EQ(strict.result, service_load_result::not_opened);
  EXPECT_EQ(strict.record, nullptr);
  EXPECT_EQ(strict.err, expected_message(MSG_WRONG_SERVICE_TYPE, name.c_str(), L"SERVICE_WIN32_OWN_PROCESS"));

  load_result lenient = load(name, false);
  EXPECT_EQ(lenient.result, service_load_result::loaded) << utf8(lenient.err);
  ASSERT_NE(lenient.record, nullptr);
  EXPECT_EQ(lenient.record->service_type, static_cast<DWORD>(SERVICE_WIN32_SHARE_PROCESS));
}

TEST(load_service, a_service_that_cannot_be_found_is_not_opened) {
  const std::wstring name = unique_name(L"kovinone");
  load_result loaded = load(name, false);
  EXPECT_EQ(loaded.result, service_load_result::not_opened);
  EXPECT_EQ(loaded.record, nullptr);
  EXPECT_EQ(loaded.err, expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST)));
}
