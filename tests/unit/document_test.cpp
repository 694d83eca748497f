// How a document's value of a setting is compared with the service's and what a left-out setting
// asks for: the rules that decide whether apply writes and whether test reports a difference.
#include <gtest/gtest.h>
#include <windows.h>

#include "document_internal.h"
#include "harness/harness.h"

#include <string>
#include <vector>

namespace {

const settings_t *row_of(setting_handler set_handler, const wchar_t *name = nullptr) {
  for (const settings_t *row = settings; row->name; ++row)
    if (row->set == set_handler && (!name || names_equal(row->name, name))) return row;
  return nullptr;
}

setting_value text(const wchar_t *value) {
  setting_value made;
  made.text = value;
  return made;
}

setting_value list(std::vector<std::wstring> entries) {
  setting_value made;
  made.list = std::move(entries);
  return made;
}

}  // namespace

TEST(document_values, match_by_meaning_where_the_service_reads_them_so_and_exactly_elsewhere) {
  struct comparison {
    const settings_t *row;
    setting_value actual, wanted;
    bool match;
  };
  const settings_t *affinity = row_of(setting_set_affinity);
  const settings_t *priority = row_of(setting_set_priority);
  const settings_t *start = row_of(native_set_start);
  const settings_t *groups = row_of(native_set_dependongroup);
  const settings_t *services = row_of(native_set_dependonservice);
  const settings_t *environment = row_of(setting_set_environment, L"AppEnvironment");
  const settings_t *display = row_of(native_set_displayname);
  const settings_t *account = row_of(native_set_objectname);
  const settings_t *parameters = row_of(setting_set_string, L"AppParameters");
  const std::vector<comparison> cases = {
      {affinity, text(L"0-1"), text(L"0,1"), true},
      {affinity, text(L"All"), text(L""), true},
      {affinity, text(L"all"), text(L"All"), true},
      {affinity, text(L"0"), text(L"1"), false},
      {priority, text(L"HIGH_PRIORITY_CLASS"), text(L"high_priority_class"), true},
      {priority, text(L""), text(L"NORMAL_PRIORITY_CLASS"), false},
      {start, text(L"SERVICE_DEMAND_START"), text(L"service_demand_start"), true},
      {groups, list({L"+TDI"}), list({L"TDI"}), true},
      {groups, list({L"+TDI", L"+B"}), list({L"+B", L"+TDI"}), false},
      {services, list({L"Tcpip"}), list({L"TCPIP"}), true},
      {services, list({L"Tcpip"}), list({}), false},
      {environment, list({L"A=1"}), list({L"a=1"}), false},
      {display, text(L"Web"), text(L"web"), false},
      {account, text(L"LocalSystem"), text(L"localsystem"), true},
      {parameters, text(L"--port 8080"), text(L"--port  8080"), false},
      {parameters, text(L"caf\u00e9"), text(L"caf\u00e9"), true},
  };
  for (const comparison &each : cases) {
    ASSERT_NE(each.row, nullptr);
    EXPECT_EQ(values_match(each.row, each.actual, each.wanted), each.match)
        << utf8(each.row->name) << ": " << utf8(each.actual.text) << " / " << utf8(each.wanted.text);
  }
}

TEST(document_values, a_left_out_setting_asks_for_what_an_install_gives) {
  const std::wstring name = L"web", application = L"\"C:\\web dir\\server.exe\"";
  EXPECT_EQ(default_value(row_of(native_set_displayname), name, application).text, L"web");
  EXPECT_EQ(default_value(find_setting(L"AppDirectory"), name, application).text, L"C:\\web dir");
  EXPECT_EQ(default_value(row_of(native_set_start), name, application).text, L"SERVICE_AUTO_START");
  EXPECT_EQ(default_value(row_of(native_set_type), name, application).text, L"SERVICE_WIN32_OWN_PROCESS");
  EXPECT_EQ(default_value(row_of(native_set_objectname), name, application).text, L"LocalSystem");
  EXPECT_EQ(default_value(row_of(setting_set_affinity), name, application).text, L"All");
  for (const settings_t *row = settings; row->name; ++row) {
    if (row->type == REG_DWORD) {
      EXPECT_EQ(default_value(row, name, application).number, row->default_value.number) << utf8(row->name);
    }
  }
  setting_value exits = default_value(find_setting(L"AppExit"), name, application);
  EXPECT_EQ(exits.actions.default_action, static_cast<DWORD>(EXIT_ACTION_RESTART));
  EXPECT_TRUE(exits.actions.codes.empty());
}
