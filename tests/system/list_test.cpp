// `kovi list` as a user or a script runs it: the services whose binary is kovi.exe, with their
// state, process and application (empty when it was emptied, so that it can be found and repaired),
// and nothing else of the machine.
#include <gtest/gtest.h>
#include <windows.h>

#include "scm.h"
#include "harness/application.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/services.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::wstring> split(const std::wstring &text, const std::wstring &separator) {
  std::vector<std::wstring> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
    if (end == std::wstring::npos) return parts;
    start = end + separator.size();
  }
}

// The lines of the output (each ended by CR LF) that name one of `names`, in output order.
std::vector<std::wstring> lines_naming(const std::wstring &out, const std::vector<std::wstring> &names) {
  std::vector<std::wstring> found;
  for (const std::wstring &line : split(out, L"\r\n")) {
    std::wstring first = line.substr(0, line.find_first_of(L"\t "));
    if (std::find(names.begin(), names.end(), first) != names.end()) found.push_back(line);
  }
  return found;
}

// Services of every kind that `kovi list` must tell apart.
struct list_fixture {
  app_service running;  // kovi.exe with an application, started
  test_service stopped;  // kovi.exe with an application, never started
  test_service bare;  // kovi.exe without a Parameters key
  test_service emptied;  // kovi.exe whose Application was emptied by hand
  std::wstring application = testapp_exe();

  list_fixture() : stopped(L"kovilist"), bare(L"kovilist"), emptied(L"kovilist") {}

  bool prepare() {
    return running.configure(L"--wait") && stopped.set_application(application, L"", running.directory) &&
        running.start_and_wait_running() && bare.created && emptied.set_application(L"", L"", running.directory);
  }
};

}  // namespace

TEST(kovi_list, gives_scripts_a_tab_separated_line_for_each_service_of_kovis_binary) {
  list_fixture services;
  ASSERT_TRUE(services.prepare());
  // Another program's service with an Application value, and kovi.exe named by an unquoted path
  // with an argument and in other letters.
  plain_service foreign(unique_name(L"kovilistforeign"), L"foreign", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                        L"\"" + testapp_exe() + L"\" --wait");
  ASSERT_TRUE(foreign.created);
  ASSERT_TRUE(write_value(service_key_path(foreign.name) + L"\\Parameters", L"Application", REG_SZ,
                          services.application.c_str(),
                          static_cast<DWORD>((services.application.size() + 1) * sizeof(wchar_t))));
  std::wstring directory = kovi_exe().substr(0, kovi_exe().find_last_of(L'\\') + 1);
  plain_service unquoted(unique_name(L"kovilistunquoted"), L"unquoted", SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                         directory + L"KOVI.EXE --unused");
  ASSERT_TRUE(unquoted.created);
  const std::wstring stored_application = L"%SystemRoot%\\notepad.exe";
  ASSERT_TRUE(write_value(service_key_path(unquoted.name) + L"\\Parameters", L"Application", REG_EXPAND_SZ,
                          stored_application.c_str(),
                          static_cast<DWORD>((stored_application.size() + 1) * sizeof(wchar_t))));

  run_result run = run_kovi({L"list"});
  EXPECT_EQ(run.exit_code, 0u);
  EXPECT_EQ(run.err, L"");
  std::vector<std::wstring> expected = {
      joined({services.running.service.name, L"SERVICE_RUNNING", number(services.running.service.process_id()),
              services.application},
             L"\t"),
      joined({services.stopped.name, L"SERVICE_STOPPED", L"0", services.application}, L"\t"),
      joined({services.bare.name, L"SERVICE_STOPPED", L"0", L""}, L"\t"),
      joined({services.emptied.name, L"SERVICE_STOPPED", L"0", L""}, L"\t"),
      joined({unquoted.name, L"SERVICE_STOPPED", L"0", stored_application}, L"\t"),
  };
  // Sorted by key name without regard to case.
  std::sort(expected.begin(), expected.end(),
            [](const std::wstring &a, const std::wstring &b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
  EXPECT_EQ(lines_naming(run.out,
                         {services.running.service.name, services.stopped.name, services.bare.name,
                          services.emptied.name, foreign.name, unquoted.name}),
            expected)
      << utf8(run.out);
  // Nothing but such lines, each with four fields.
  ASSERT_GE(run.out.size(), 2u);
  EXPECT_EQ(run.out.substr(run.out.size() - 2), L"\r\n");
  for (const std::wstring &line : split(run.out.substr(0, run.out.size() - 2), L"\r\n"))
    EXPECT_EQ(split(line, L"\t").size(), 4u) << utf8(line);
}

TEST(kovi_list, aligns_a_table_with_headings_on_a_console) {
  list_fixture services;
  ASSERT_TRUE(services.prepare());
  console_run run = run_kovi_on_console({L"list"});
  EXPECT_EQ(run.exit_code, 0u);
  ASSERT_GE(run.lines.size(), 3u);
  message_text headings = load_message_text(MSG_LIST_HEADINGS);
  ASSERT_TRUE(headings);
  std::vector<std::wstring> words = split(headings.get(), L"\r\n");
  ASSERT_GE(words.size(), 4u);
  const std::wstring &heading = run.lines[0];
  size_t state_column = heading.find(words[1]), application_column = heading.find(words[3]);
  EXPECT_EQ(heading.rfind(words[0], 0), 0u) << utf8(heading);
  ASSERT_NE(state_column, std::wstring::npos);
  ASSERT_NE(application_column, std::wstring::npos);
  // Every line has its state and application where the headings are, and the process id ends
  // where its heading ends.
  size_t pid_end = heading.find(words[2]) + words[2].size();
  auto check = [&](const std::wstring &name, const wchar_t *state, DWORD pid) {
    auto line = std::find_if(run.lines.begin(), run.lines.end(),
                             [&](const std::wstring &l) { return l.rfind(name + L" ", 0) == 0; });
    ASSERT_NE(line, run.lines.end()) << utf8(name);
    EXPECT_EQ(line->substr(state_column, wcslen(state) + 1), std::wstring(state) + L" ") << utf8(*line);
    std::wstring pid_text = number(pid);
    EXPECT_EQ(line->substr(pid_end - pid_text.size() - 1, pid_text.size() + 1), L" " + pid_text) << utf8(*line);
    EXPECT_EQ(line->substr(application_column), services.application) << utf8(*line);
  };
  check(services.running.service.name, L"SERVICE_RUNNING", services.running.service.process_id());
  check(services.stopped.name, L"SERVICE_STOPPED", 0);
  // A service without an application ends after its process id.
  for (const std::wstring &name : {services.bare.name, services.emptied.name}) {
    auto line = std::find_if(run.lines.begin(), run.lines.end(),
                             [&](const std::wstring &l) { return l.rfind(name + L" ", 0) == 0; });
    ASSERT_NE(line, run.lines.end()) << utf8(name);
    EXPECT_EQ(line->substr(pid_end - 2, 2), L" 0") << utf8(*line);
    EXPECT_EQ(line->find_first_not_of(L' ', pid_end), std::wstring::npos) << utf8(*line);
  }
}

// The JSON list has the same members: a service of kovi's binary without an application is in it
// with an empty one.
TEST(kovi_list, as_json_names_a_service_without_an_application_too) {
  list_fixture services;
  ASSERT_TRUE(services.prepare());
  run_result run = run_kovi({L"list", L"--json"});
  ASSERT_EQ(run.exit_code, 0u) << utf8(run.err);
  nlohmann::json list = nlohmann::json::parse(run.out_bytes, nullptr, false);
  ASSERT_TRUE(list.is_array()) << utf8(run.out);
  auto application_of = [&](const std::wstring &name) {
    for (const nlohmann::json &entry : list)
      if (entry.value("name", "") == utf8(name)) return entry.value("application", "<no application>");
    return std::string("<not listed>");
  };
  EXPECT_EQ(application_of(services.stopped.name), utf8(services.application));
  EXPECT_EQ(application_of(services.bare.name), "");
  EXPECT_EQ(application_of(services.emptied.name), "");
}

TEST(kovi_list, with_more_words_shows_the_usage_and_exits_1) {
  run_result run = run_kovi({L"list", L"web"});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_EQ(run.out, L"");
  EXPECT_EQ(run.err, expected_usage());
}
