// Services whose display names clash: one service's display name equal to another service's key
// name, or two services with one display name. The service manager refuses to make such a clash
// itself, but the registry can hold one (edited by hand or by another tool), and the manager takes
// it as it stands when it starts. So the test runs in two halves around a restart of the session
// (tests/wine/restart_between.sh): the first half creates the services and writes the clashing
// DisplayName values, the second checks what kovi names, loads and removes.
#include <gtest/gtest.h>

#include "owned.h"
#include "scm.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <memory>
#include <string>
#include <vector>

namespace {

// Both halves find the same names from the tag that the script gives them.
std::wstring restart_tag() {
  wchar_t tag[32] = {};
  GetEnvironmentVariableW(L"KOVI_RESTART_TAG", tag, static_cast<DWORD>(std::size(tag)));
  return tag;
}

// In each pair the service that is asked for (`wanted`) sorts after the one its display name
// leads to (`other`), so a lookup by display name finds the other one first.
struct clash {
  const char *what;
  std::wstring other, wanted, other_display, wanted_display;
};

std::vector<clash> clashes() {
  const std::wstring tag = restart_tag();
  const std::wstring a1 = L"koviclash" + tag + L"a1", b1 = L"koviclash" + tag + L"b1";
  const std::wstring a2 = L"koviclash" + tag + L"a2", b2 = L"koviclash" + tag + L"b2";
  const std::wstring shared = L"Kovi clash " + tag;
  return {
      {"a display name equal to the other service's key name", a1, b1, b1, b1},
      {"one display name for two services", a2, b2, shared, shared},
  };
}

std::wstring application_of(const std::wstring &name) { return L"C:\\clash\\" + name + L".exe"; }

void delete_service(const std::wstring &name) {
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  owned_service service(manager ? OpenServiceW(manager.get(), name.c_str(), DELETE) : nullptr);
  if (service) DeleteService(service.get());
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, service_key_path(name).c_str());
}

struct record_deleter {
  void operator()(kovi_service_t *service) const { cleanup_kovi_service(service); }
};

}  // namespace

// Not tests of their own: the two halves, run by tests/wine/restart_between.sh.
TEST(display_name_clash, DISABLED_before_restart) {
  ASSERT_FALSE(restart_tag().empty()) << "run by tests/wine/restart_between.sh";
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager);
  for (const clash &c : clashes()) {
    for (const std::wstring &name : {c.other, c.wanted}) {
      owned_service created(CreateServiceW(manager.get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           (L"\"" + kovi_exe() + L"\"").c_str(), nullptr, nullptr, nullptr, nullptr,
                                           nullptr));
      ASSERT_TRUE(created) << utf8(name) << " " << GetLastError();
      const std::wstring parameters = service_key_path(name) + L"\\Parameters";
      const std::wstring application = application_of(name);
      ASSERT_TRUE(write_value(parameters, L"Application", REG_EXPAND_SZ, application.c_str(),
                              static_cast<DWORD>((application.size() + 1) * sizeof(wchar_t))));
    }
    for (const auto &[name, display] : {std::pair{c.other, c.other_display}, std::pair{c.wanted, c.wanted_display}})
      ASSERT_TRUE(write_value(service_key_path(name), L"DisplayName", REG_SZ, display.c_str(),
                              static_cast<DWORD>((display.size() + 1) * sizeof(wchar_t))));
  }
}

TEST(display_name_clash, DISABLED_after_restart) {
  ASSERT_FALSE(restart_tag().empty()) << "run by tests/wine/restart_between.sh";
  const std::vector<clash> cases = clashes();
  struct cleanup {
    const std::vector<clash> &cases;
    ~cleanup() {
      for (const clash &c : cases) {
        delete_service(c.other);
        delete_service(c.wanted);
      }
    }
  } at_end{cases};

  for (const clash &c : cases) {
    SCOPED_TRACE(c.what);
    // The restarted service manager holds the clash: the wanted service's display name leads to
    // the other service.
    owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    wchar_t key[SERVICE_NAME_CAPACITY] = {};
    DWORD length = static_cast<DWORD>(std::size(key));
    ASSERT_TRUE(GetServiceKeyNameW(manager.get(), c.wanted_display.c_str(), key, &length));
    ASSERT_EQ(std::wstring(key), c.other) << "the registry's display names were not taken up";

    // The control verbs name the service they act on.
    run_result stop = run_kovi({L"stop", c.wanted});
    EXPECT_EQ(stop.exit_code, 0u);
    EXPECT_EQ(stop.err, joined({c.wanted, L"STOP", system_text(ERROR_SERVICE_NOT_ACTIVE)}));

    // A loaded record holds the name and the Parameters of the service whose handle it holds.
    for (bool strict : {false, true}) {
      kovi_service_t *loaded = nullptr;
      captured_output output;
      service_load_result result = load_service(c.wanted.c_str(), strict, &loaded);
      output.finish();
      std::unique_ptr<kovi_service_t, record_deleter> record(loaded);
      ASSERT_EQ(result, service_load_result::loaded) << utf8(output.err());
      EXPECT_EQ(std::wstring(record->name), c.wanted) << (strict ? "strict" : "lenient");
      EXPECT_EQ(std::wstring(record->display_name), c.wanted_display);
      EXPECT_EQ(std::wstring(record->application), application_of(c.wanted)) << (strict ? "strict" : "lenient");
    }

    // remove deletes the service asked for and says so; the other stays.
    run_result remove = run_kovi({L"remove", c.wanted, L"confirm"});
    EXPECT_EQ(remove.exit_code, 0u) << utf8(remove.err);
    EXPECT_EQ(remove.out, expected_message(MSG_REMOVE_SUCCEEDED, c.wanted.c_str()));
    EXPECT_TRUE(service_gone(c.wanted));
    EXPECT_TRUE(read_config(c.other).found);
  }
}
