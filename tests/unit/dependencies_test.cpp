// Dependency lists: splitting a stored list into services and groups, and writing a list after
// checking every entry. Wine's QueryServiceConfigW never returns the dependencies it stored, so
// what was written is read back from the service's DependOnService and DependOnGroup values.
#include <gtest/gtest.h>

#include "owned.h"
#include "scm.h"
#include "harness/console.h"
#include "harness/registry.h"
#include "harness/services.h"

#include <cwchar>
#include <string>
#include <vector>

namespace {

// A list from its entries: each with its null, then the final null.
std::wstring list_of(const std::vector<std::wstring> &entries) {
  std::wstring list;
  for (const std::wstring &e : entries) list += e + L'\0';
  // The entries A and +G become A, null, +G, null, null. With no entries this is a single null,
  // and the terminator behind c_str() supplies the second.
  return list + L'\0';
}

// Changes A to Z only, which is enough to spell a name differently from its stored form.
std::wstring lower(std::wstring text) {
  for (wchar_t &c : text)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

// The first group of the system's group order, or empty when there is none.
std::wstring first_group() {
  std::vector<std::wstring> groups = read_list(L"SYSTEM\\CurrentControlSet\\Control\\ServiceGroupOrder", L"List");
  return groups.empty() ? std::wstring() : groups[0];
}

struct write_result {
  dependencies_write result = dependencies_write::no_manager;
  std::wstring out, err;
};

// set_service_dependencies on a service opened for changes, its output captured.
write_result write_list(const std::wstring &service_name, const wchar_t *list) {
  write_result written;
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service service(
      OpenServiceW(manager.get(), service_name.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG));
  if (!service) return written;
  // The capture starts after the service is open and is finished before its texts are read, so it
  // holds the output of this one call.
  captured_output output;
  written.result = set_service_dependencies(service_name.c_str(), service.get(), list);
  output.finish();
  written.out = output.out();
  written.err = output.err();
  return written;
}

std::vector<std::wstring> depend_on(const std::wstring &name, const wchar_t *value) {
  return read_list(service_key_path(name), value);
}

// The error line expected for a refused entry: the entry as it was given, with its + if it has
// one, then the system's text for ERROR_SERVICE_DEPENDENCY_DELETED.
std::wstring refused(const std::wstring &entry) {
  return entry + L": " + system_text(ERROR_SERVICE_DEPENDENCY_DELETED);
}

}  // namespace

TEST(select_dependencies, keeps_the_entries_of_the_selected_kind_as_a_valid_list) {
  struct select_case {
    std::wstring stored;
    DWORD selector;
    std::wstring selected;
    DWORD length;
  };
  const std::wstring mixed = list_of({L"A", L"+G", L"B"});
  const select_case cases[] = {
      {mixed, DEPENDENCY_SERVICES, list_of({L"A", L"B"}), 5},
      {mixed, DEPENDENCY_GROUPS, list_of({L"+G"}), 4},
      {mixed, DEPENDENCY_ALL, mixed, 8},
      {list_of({L"+G"}), DEPENDENCY_SERVICES, std::wstring(2, L'\0'), 1},
  };
  for (const select_case &c : cases) {
    wchar_t *list = nullptr;
    DWORD length = 99;
    ASSERT_EQ(select_dependencies(c.stored.c_str(), c.selector, &list, &length), config_read::read);
    heap_ptr<wchar_t> owned(list);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(length, c.length) << c.selector;
    EXPECT_EQ(std::wstring(list, length), c.selected.substr(0, length)) << c.selector;
  }
  for (const wchar_t *none : {static_cast<const wchar_t *>(nullptr), L"\0"}) {
    for (DWORD selector : {DEPENDENCY_SERVICES, DEPENDENCY_GROUPS, DEPENDENCY_ALL}) {
      wchar_t *list = reinterpret_cast<wchar_t *>(1);
      DWORD length = 99;
      EXPECT_EQ(select_dependencies(none, selector, &list, &length), config_read::read);
      EXPECT_EQ(list, nullptr);
      EXPECT_EQ(length, 0u);
    }
  }
}

TEST(get_service_dependencies, of_a_service_without_dependencies_is_no_list) {
  const std::wstring name = unique_name(L"kovidep");
  plain_service service(name, name);
  ASSERT_TRUE(service.created);
  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service opened(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG));
  for (DWORD selector : {DEPENDENCY_SERVICES, DEPENDENCY_GROUPS, DEPENDENCY_ALL}) {
    wchar_t *list = nullptr;
    DWORD length = 99;
    EXPECT_EQ(get_service_dependencies(name.c_str(), opened.get(), &list, &length, selector), config_read::read);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(length, 0u);
  }
  DWORD length = 0;
  wchar_t *list = nullptr;
  EXPECT_EQ(get_service_dependencies(name.c_str(), opened.get(), nullptr, &length, DEPENDENCY_ALL),
            config_read::missing_argument);
  EXPECT_EQ(get_service_dependencies(name.c_str(), opened.get(), &list, nullptr, DEPENDENCY_ALL),
            config_read::missing_argument);
}

TEST(set_service_dependencies, stores_services_by_key_name_and_groups_in_the_lists_spelling) {
  const std::wstring group = first_group();
  if (group.empty()) GTEST_SKIP() << "this system's ServiceGroupOrder has no groups";
  const std::wstring name = unique_name(L"kovidep");
  plain_service service(name, name);
  const std::wstring dependency = unique_name(L"KoviDepTarget");
  const std::wstring display = L"Kovi Dependency " + dependency;
  plain_service target(dependency, display);
  ASSERT_TRUE(service.created && target.created);

  std::wstring list = list_of({lower(display), L"+" + lower(group)});
  write_result written = write_list(name, list.c_str());
  EXPECT_EQ(written.result, dependencies_write::written) << utf8(written.err);
  EXPECT_EQ(written.err, L"");
  EXPECT_EQ(depend_on(name, L"DependOnService"), std::vector<std::wstring>{dependency});
  EXPECT_EQ(depend_on(name, L"DependOnGroup"), std::vector<std::wstring>{group});
}

TEST(set_service_dependencies, what_was_written_reads_back_through_the_service_manager) {
  const std::wstring group = first_group();
  if (group.empty()) GTEST_SKIP() << "this system's ServiceGroupOrder has no groups";
  const std::wstring name = unique_name(L"kovidep");
  plain_service service(name, name);
  const std::wstring dependency = unique_name(L"kovideptarget");
  plain_service target(dependency, dependency);
  ASSERT_TRUE(service.created && target.created);
  ASSERT_EQ(write_list(name, list_of({dependency, L"+" + group}).c_str()).result, dependencies_write::written);

  owned_service manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  owned_service opened(OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG));
  wchar_t *stored = nullptr;
  DWORD length = 0;
  ASSERT_EQ(get_service_dependencies(name.c_str(), opened.get(), &stored, &length, DEPENDENCY_GROUPS),
            config_read::read);
  heap_ptr<wchar_t> owned(stored);
  if (under_wine() && !stored)
    GTEST_SKIP() << "Wine's QueryServiceConfigW returns no dependencies (the registry values hold them)";
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(std::wstring(stored, length), list_of({L"+" + group}));
}

TEST(set_service_dependencies, refuses_an_unknown_entry_and_then_changes_nothing) {
  const std::wstring name = unique_name(L"kovidep");
  plain_service service(name, name);
  const std::wstring dependency = unique_name(L"kovideptarget");
  plain_service target(dependency, dependency);
  ASSERT_TRUE(service.created && target.created);
  ASSERT_EQ(write_list(name, list_of({dependency}).c_str()).result, dependencies_write::written);

  const std::wstring missing = unique_name(L"kovinone");
  struct refused_case {
    std::wstring list, err;
  };
  const refused_case cases[] = {
      {list_of({L"+"}), refused(L"+")},
      {list_of({L"+kovi_no_such_group"}), refused(L"+kovi_no_such_group")},
      {list_of({dependency, L"+kovi_no_such_group"}), refused(L"+kovi_no_such_group")},
      // A service that can't be opened has been reported by the lookup first.
      {list_of({dependency, missing}),
       expected_message(MSG_OPEN_SERVICE_FAILED, error_text(ERROR_SERVICE_DOES_NOT_EXIST)) + refused(missing)},
  };
  for (const refused_case &c : cases) {
    write_result written = write_list(name, c.list.c_str());
    EXPECT_EQ(written.result, dependencies_write::unknown_entry) << utf8(c.list);
    EXPECT_EQ(written.err, c.err);
    EXPECT_EQ(written.out, L"");
    EXPECT_EQ(depend_on(name, L"DependOnService"), std::vector<std::wstring>{dependency});
    EXPECT_TRUE(depend_on(name, L"DependOnGroup").empty());
  }
}

TEST(set_service_dependencies, an_empty_or_missing_list_removes_every_dependency) {
  const std::wstring group = first_group();
  const std::wstring name = unique_name(L"kovidep");
  plain_service service(name, name);
  const std::wstring dependency = unique_name(L"kovideptarget");
  plain_service target(dependency, dependency);
  ASSERT_TRUE(service.created && target.created);
  for (const wchar_t *empty : {static_cast<const wchar_t *>(nullptr), L"\0"}) {
    std::vector<std::wstring> entries = {dependency};
    if (!group.empty()) entries.push_back(L"+" + group);
    ASSERT_EQ(write_list(name, list_of(entries).c_str()).result, dependencies_write::written);
    ASSERT_FALSE(depend_on(name, L"DependOnService").empty());
    write_result written = write_list(name, empty);
    EXPECT_EQ(written.result, dependencies_write::written) << utf8(written.err);
    EXPECT_TRUE(depend_on(name, L"DependOnService").empty());
    EXPECT_TRUE(depend_on(name, L"DependOnGroup").empty());
  }
}
