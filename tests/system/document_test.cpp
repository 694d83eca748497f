// Services described as JSON documents, as a configuration engine or an administrator uses them:
// `kovi export`, `kovi apply`, `kovi test`, `kovi schema` and `kovi list --json`, each run as
// kovi.exe with its document in a file or on standard input.
#include <gtest/gtest.h>
#include <windows.h>

#include <nlohmann/json.hpp>

#include "catalogue.h"
#include "harness/console.h"
#include "harness/harness.h"
#include "harness/registry.h"
#include "harness/services.h"
#include "settings.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::ordered_json;

namespace {

// Gives kovi its standard input and returns the result unjudged, so the caller checks the exit
// code and both outputs. The document is a byte string that gets no conversion here, which lets
// the tests send UTF-16 or broken UTF-8. kovi reads it because the callers pass "-" where a file
// name could stand.
run_result kovi_reading(const std::vector<std::wstring> &arguments, const std::string &input) {
  run_options options;
  options.input = input;
  return run_kovi(arguments, options);
}

// Standard output as JSON: one value, or one value a line.
json parsed(const run_result &result) { return json::parse(result.out_bytes, nullptr, false); }
// Cuts the output at each line feed and parses the pieces in order. Empty lines are skipped and a
// last line without a line feed still counts: "{}\n\n[]" gives two values, from offsets 0 and 4.
// The false handed to the parser turns off exceptions, so a line that isn't JSON becomes a
// discarded value and still counts in the size the tests compare.
std::vector<json> parsed_lines(const run_result &result) {
  std::vector<json> lines;
  size_t start = 0;
  while (start < result.out_bytes.size()) {
    size_t end = result.out_bytes.find('\n', start);
    if (end == std::string::npos) end = result.out_bytes.size();
    if (end > start) lines.push_back(json::parse(result.out_bytes.substr(start, end - start), nullptr, false));
    start = end + 1;
  }
  return lines;
}

// A short name for the conversion the tests need constantly: kovi's arguments and registry names
// are wide strings, JSON text is UTF-8.
std::string text_of(const std::wstring &text) { return utf8(text); }

// ASCII text as UTF-16LE bytes, without a mark.
std::string utf16le(const std::string &text) {
  // The braces build a two-character string from the character and a zero byte. The zero is part
  // of the string's length, so appending keeps it, where appending a C string would stop there.
  std::string bytes;
  for (char c : text) bytes += std::string{c, '\0'};
  return bytes;
}

// kovi set, one call per setting, stopping the test at the first failure.
void set_all(const std::wstring &name, const std::vector<std::vector<std::wstring>> &settings_to_set) {
  // Each inner list is what follows the service's name on the command line: {"AppExit", "3",
  // "Ignore"} runs kovi set <name> AppExit 3 Ignore. A list needs at least its first element, the
  // setting's name, which also labels a failure.
  for (const std::vector<std::wstring> &setting : settings_to_set) {
    std::vector<std::wstring> arguments = {L"set", name};
    arguments.insert(arguments.end(), setting.begin(), setting.end());
    run_result set = run_kovi(arguments);
    // ASSERT_EQ returns from this function without a value, which is why it is void; the settings
    // after the failed one are not attempted.
    ASSERT_EQ(set.exit_code, 0u) << utf8(setting[0]) << ": " << utf8(set.err);
  }
}

// When each key of the service was last written: the idempotence of apply shows there.
std::map<std::wstring, ULONGLONG> key_write_times(const std::wstring &name) {
  // Walks the service's key and all keys below it with a list of paths still to open instead of
  // recursion. Times are stored under the full path, so comparing two maps also shows a key that
  // was added or removed, and the order of the walk doesn't matter.
  std::map<std::wstring, ULONGLONG> times;
  std::vector<std::wstring> pending = {service_key_path(name)};
  while (!pending.empty()) {
    std::wstring path = pending.back();
    pending.pop_back();
    owned_key key;
    // A key that can't be opened is left out and the walk goes on; for a service without a key the
    // map is therefore empty.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) continue;
    FILETIME written = {};
    RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, &written);
    // The two 32-bit halves become one number that can be compared: high 1 and low 5 give
    // 4294967301. The cast comes before the shift because shifting a 32-bit value by 32 is
    // undefined.
    times[path] = (static_cast<ULONGLONG>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    for (DWORD i = 0;; ++i) {
      // A registry key's name has at most 255 characters, so 256 leaves room for the terminator.
      // The length is set again on each turn because RegEnumKeyExW overwrites it with the length
      // of the name it found.
      wchar_t subkey[256];
      DWORD length = static_cast<DWORD>(std::size(subkey));
      // Running out of subkeys is the usual way out of this loop, but any other error ends it too.
      if (RegEnumKeyExW(key.get(), i, subkey, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      pending.push_back(path + L"\\" + subkey);
    }
  }
  return times;
}

// The current time in the unit and epoch of the registry's write times, so it can be compared
// directly with what key_write_times returns.
ULONGLONG now_as_file_time() {
  FILETIME now = {};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// Names a value's type in the words of JSON Schema, for comparison with the schema's "type". A
// number counts as an integer by how it was written: 2500 does, 1.5 falls through to "other", as
// null does, and "other" matches no schema type.
const char *json_type(const json &value) {
  if (value.is_string()) return "string";
  if (value.is_number_integer()) return "integer";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  if (value.is_boolean()) return "boolean";
  return "other";
}

// Texts that a command line, a prompt, the registry or JSON could each get wrong.
const std::wstring hostile = L"say \"hi\" to C:\\dir with space\\ & 100% %PATH% !bang! caf\u00e9 \u65e5\u672c\u8a9e \\";
// Makes a text of exactly 8000 characters by repeating a group of seven: the given letter, a
// quote, a backslash, a percent sign, an exclamation mark, an accented letter and a space. 1143
// groups make 8001 characters, so the cut drops the last space. A different letter for each
// setting makes texts that end up in the wrong setting show.
std::wstring long_text(wchar_t first) {
  std::wstring text;
  while (text.size() < 8000) text += std::wstring(1, first) + L"\"\\%!\u00e9 ";
  return text.substr(0, 8000);
}

}  // namespace

// Every setting kovi can give a service away from its default, the texts among them as awkward as
// they come: the exported document recreates the service with the same registry values, and
// exports as the same document.
TEST(kovi_document, export_remove_apply_export_recreates_every_setting_and_the_registry_tree) {
  // A service that exists, for DependOnService to name. Declared outside the loop, it is destroyed
  // after the guards of the services that depend on it.
  const std::wstring dependency = unique_name(L"kovidocdep");
  plain_service depended_on(dependency, dependency);
  ASSERT_TRUE(depended_on.created);
  // One service to build: the label goes into failure messages, and each entry of settings is the
  // argument list of one kovi set call. Its first element doubles as the key looked for in the
  // exported document, so the four AppExit entries all look for the same key.
  struct fixture {
    const char *label;
    std::vector<std::vector<std::wstring>> settings;
  };
  // The first service is given to LocalService, so the interactive type needs a second one whose
  // account is left as the install made it.
  const std::vector<fixture> fixtures = {
      {"every setting but the interactive type, which only LocalSystem may have",
       {
           {L"Application", L"\"" + testapp_exe() + L"\""},
           {L"AppParameters", hostile + long_text(L'p')},
           {L"AppDirectory", L"C:\\doc dir\\trailing\\"},
           {L"AppExit", L"default", L"Exit"},
           {L"AppExit", L"3", L"Ignore"},
           {L"AppExit", L"12", L"Suicide"},
           {L"AppExit", L"4", L"Restart"},
           {L"AppAffinity", L"0"},
           {L"AppEnvironment", L"A=1", L"B=%PATH%;!x!", L"C=\"q\" \\", L"D=caf\u00e9"},
           {L"AppEnvironmentExtra", L"E=" + long_text(L'e'), L"F=\\"},
           {L"AppEnvironmentFile", L"%ProgramData%\\doc app\\secrets!.env"},
           {L"AppNoConsole", L"1"},
           {L"AppPriority", L"HIGH_PRIORITY_CLASS"},
           {L"AppRestartDelay", L"7000"},
           {L"AppStdin", L"C:\\in put\\%IN%.txt"},
           {L"AppStdinShareMode", L"1"},
           {L"AppStdinCreationDisposition", L"4"},
           {L"AppStdinFlagsAndAttributes", L"1"},
           {L"AppStdout", L"%TEMP%\\doc out!.log"},
           {L"AppStdoutShareMode", L"1"},
           {L"AppStdoutCreationDisposition", L"2"},
           {L"AppStdoutFlagsAndAttributes", L"2"},
           {L"AppStderr", L"C:\\logs\\err\"or\u00e9.log"},
           {L"AppStderrShareMode", L"2"},
           {L"AppStderrCreationDisposition", L"2"},
           {L"AppStderrFlagsAndAttributes", L"4"},
           {L"AppStopMethodSkip", L"6"},
           {L"AppStopMethodConsole", L"3000"},
           {L"AppStopMethodWindow", L"3100"},
           {L"AppStopMethodThreads", L"3200"},
           {L"AppThrottle", L"2500"},
           {L"AppRotateFiles", L"1"},
           {L"AppRotateOnline", L"1"},
           {L"AppRotateSeconds", L"86400"},
           {L"AppRotateBytes", L"1048576"},
           {L"AppRotateBytesHigh", L"1"},
           {L"AppRotateKeep", L"5"},
           {L"AppRotateKeepDays", L"30"},
           {L"AppRotateCompress", L"1"},
           {L"AppTimestampLines", L"1"},
           {L"AppRotateEvery", L"hourly"},
           {L"DependOnGroup", L"TDI"},
           {L"DependOnService", dependency},
           {L"Description", hostile + long_text(L'd')},
           {L"DisplayName", L"Doc \"test\" 100% & caf\u00e9 \\"},
           {L"ObjectName", L"NT AUTHORITY\\LocalService"},
           {L"Start", L"SERVICE_DEMAND_START"},
       }},
      {"the interactive type", {{L"Type", L"SERVICE_INTERACTIVE_PROCESS"}, {L"Start", L"SERVICE_DISABLED"}}},
  };
  // Fetched once for both fixtures. Output that isn't JSON becomes a discarded value, which the
  // next line catches because it is not an object.
  json schema = json::parse(run_kovi({L"schema"}).out_bytes, nullptr, false);
  ASSERT_TRUE(schema.is_object());
  // Remembers across the fixtures that something couldn't be compared, so that the test is marked
  // as skipped at its end, after all the other checks have run.
  bool wine_hides_dependencies = false;
  for (const fixture &each : fixtures) {
    SCOPED_TRACE(each.label);
    const std::wstring name = unique_name(L"kovidoc");
    // The guard is there before the install, so its destructor also runs when an ASSERT below
    // leaves the test early.
    removed_at_end guard(name);
    ASSERT_EQ(run_kovi({L"install", name, testapp_exe(), L"--wait"}).exit_code, 0u);
    set_all(name, each.settings);

    run_result first = run_kovi({L"export", name});
    ASSERT_EQ(first.exit_code, 0u) << utf8(first.err);
    EXPECT_EQ(first.err, L"");
    json exported = parsed(first);
    // Export writes an array even for one named service, which is the form apply takes back
    // further down.
    ASSERT_TRUE(exported.is_array() && exported.size() == 1) << first.out_bytes;
    const json &document = exported[0];
    EXPECT_EQ(document.value("name", ""), text_of(name));
    // Wine's service manager gives no dependencies back: what it can't read it can't export.
    bool dependencies_hidden = false;
    // Checks that each setting is present, not what it holds; the values are covered by the
    // registry comparison after the round trip. Outside Wine a missing key is a failure, and under
    // Wine only the two dependency settings are excused.
    for (const std::vector<std::wstring> &setting : each.settings) {
      const bool exported_it = document.contains(text_of(setting[0]));
      if (under_wine() && !exported_it && (setting[0] == L"DependOnService" || setting[0] == L"DependOnGroup")) {
        dependencies_hidden = true;
        continue;
      }
      EXPECT_TRUE(exported_it) << utf8(setting[0]) << " is not exported";
    }
    wine_hides_dependencies = wine_hides_dependencies || dependencies_hidden;
    // Export and schema must agree on names and types, "name" included. The contains check has to
    // come first: operator[] on this non-const object would insert a missing key, and the lookup
    // would then add the very property it is looking for.
    for (const auto &[key, value] : document.items()) {
      ASSERT_TRUE(schema["properties"].contains(key)) << key;
      EXPECT_EQ(schema["properties"][key].value("type", ""), json_type(value)) << key;
    }
    // Taken before the removal, as the state that apply has to rebuild from the document alone.
    registry_values before = service_values(name);

    ASSERT_EQ(run_kovi({L"remove", name, L"confirm"}).exit_code, 0u);
    // Windows keeps a deleted service until its last open handle is closed. Without the wait,
    // apply could meet the old service still marked for deletion instead of an absent one.
    ASSERT_TRUE(wait_until(20000, [&] { return service_gone(name); }));
    // Feeds back the exported bytes themselves rather than a parsed and rewritten copy, so the
    // escapes and layout that export writes are tested as input too.
    run_result applied = kovi_reading({L"apply", L"-"}, first.out_bytes);
    EXPECT_EQ(applied.exit_code, 0u) << utf8(applied.err);
    EXPECT_EQ(applied.err, L"");
    std::vector<json> results = parsed_lines(applied);
    ASSERT_EQ(results.size(), 1u) << applied.out_bytes;
    // value() with a default of false makes a missing key fail like a false one, without an
    // exception.
    EXPECT_EQ(results[0].value("changed", false), true);
    EXPECT_EQ(results[0].value("installed", false), true);

    run_result second = run_kovi({L"export", name});
    EXPECT_EQ(second.exit_code, 0u) << utf8(second.err);
    // A comparison of bytes, so the order of the keys, the escapes and the line breaks must come
    // out the same, not just the values.
    EXPECT_EQ(second.out_bytes, first.out_bytes);
    registry_values after = service_values(name);
    // What the document did not carry, apply could not bring back. Dropping the two names from
    // both snapshots keeps the comparison strict for everything else.
    if (dependencies_hidden) {
      for (registry_values *values : {&before, &after}) {
        values->erase(L"DependOnService");
        values->erase(L"DependOnGroup");
      }
    }
    EXPECT_TRUE(after == before) << "before:\n" << describe_values(before) << "after:\n" << describe_values(after);
  }
  if (wine_hides_dependencies)
    GTEST_SKIP() << "Wine's QueryServiceConfigW returns no dependencies: the export could not carry them";
}

// Applies one document twice and shows by three independent signs that the second time does
// nothing: the reported result, the write times of the service's keys and the values in them.
TEST(kovi_document, a_second_apply_changes_nothing_and_writes_no_key) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  // The document is put together as text, with json(...).dump() adding the quotes and doubling the
  // backslashes of the path. The start word is in lower case, so an exact comparison of words
  // would report a change on the second apply and fail the test.
  const std::string document = "{\"name\": \"" + text_of(name) +
      "\", \"Application\": " + json(text_of(testapp_exe())).dump() +
      ", \"AppParameters\": \"--wait\", \"AppThrottle\": 2500, \"AppExit\": {\"default\": \"Exit\", \"3\": "
      "\"Ignore\"}, \"AppEnvironmentExtra\": [\"A=1\", \"B=2\"], \"AppAffinity\": \"0\", \"Description\": "
      "\"caf\xc3\xa9\", "
      "\"DisplayName\": \"Idem\", \"Start\": \"service_demand_start\", \"ObjectName\": \"NT "
      "AUTHORITY\\\\LocalService\"}";
  run_result first = kovi_reading({L"apply", L"-"}, document);
  ASSERT_EQ(first.exit_code, 0u) << utf8(first.err);
  ASSERT_EQ(parsed_lines(first).size(), 1u);
  EXPECT_TRUE(parsed_lines(first)[0].value("changed", false));

  registry_values values = service_values(name);
  std::map<std::wstring, ULONGLONG> times = key_write_times(name);
  // The newest write time of any of the keys. The wait that follows adds 10000 units of 100
  // nanoseconds, one millisecond, so that a write by the second apply can't fall on a time already
  // in the map.
  ULONGLONG latest = 0;
  for (const auto &[key, time] : times) latest = time > latest ? time : latest;
  // A write now would carry a later time than every key has.
  ASSERT_TRUE(wait_until(5000, [&] { return now_as_file_time() > latest + 10000; }));

  run_result second = kovi_reading({L"apply", L"-"}, document);
  EXPECT_EQ(second.exit_code, 0u) << utf8(second.err);
  EXPECT_EQ(second.err, L"");
  std::vector<json> results = parsed_lines(second);
  ASSERT_EQ(results.size(), 1u) << second.out_bytes;
  // The whole object is compared, so an extra key fails as well. An ordered_json object compares
  // as a sequence of pairs, which makes the order of the keys count too.
  EXPECT_EQ(results[0],
            json::parse("{\"name\": \"" + text_of(name) +
                        "\", \"_exist\": true, \"changed\": false, \"settings\": [], \"restartNeeded\": false}"));
  // Equal maps mean the same set of keys with the same times, so a subkey created or deleted by
  // the second apply would fail here too.
  EXPECT_TRUE(key_write_times(name) == times);
  EXPECT_TRUE(service_values(name) == values);
  EXPECT_EQ(kovi_reading({L"test", L"-"}, document).exit_code, 0u);
}

// A setting changed by hand is drift: test names it with both values, apply puts it back (and
// says that the running service reads it at its next start), test is content again.
TEST(kovi_document, test_reports_drift_apply_repairs_it) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  // A file serves here because the same document is read five times, by apply and test in turn.
  // Two levels of escaping apply to AppStdout: four backslashes in the source are two in the JSON
  // and one in the path.
  const std::wstring file = scratch_directory(L"kovidoc") + L"\\web.json";
  write_file_bytes(file,
                   "[{\"name\": \"" + text_of(name) + "\", \"Application\": " + json(text_of(testapp_exe())).dump() +
                       ", \"AppParameters\": \"--wait\", \"AppThrottle\": 2500, \"AppStdout\": \"C:\\\\out.log\"}]");
  ASSERT_EQ(run_kovi({L"apply", file}).exit_code, 0u);
  ASSERT_EQ(run_kovi({L"test", file}).exit_code, 0u);
  // The service has to be running when the repair comes, because the test expects restartNeeded to
  // be true; for the service that was not started, in the test before this one, it is false.
  ASSERT_EQ(run_kovi({L"start", name}).exit_code, 0u);

  // One setting the document names and one it doesn't. Both are drift, because a setting left out
  // of the document is wanted at its default: AppRotateFiles is reported as 1 where 0 is wanted.
  set_all(name, {{L"AppThrottle", L"3000"}, {L"AppRotateFiles", L"1"}});
  run_result drift = run_kovi({L"test", file});
  // 1 is the answer for drift. It differs from 5, with which a document is refused, and from 4 for
  // a wrong command line.
  EXPECT_EQ(drift.exit_code, 1u);
  std::vector<json> reports = parsed_lines(drift);
  ASSERT_EQ(reports.size(), 1u) << drift.out_bytes;
  EXPECT_EQ(reports[0]["inDesiredState"], false);
  // The order of the two settings is part of the comparison, since ordered objects are equal only
  // with their keys in the same order.
  EXPECT_EQ(reports[0]["differences"],
            json::parse("{\"AppThrottle\": {\"actual\": 3000, \"wanted\": 2500}, \"AppRotateFiles\": {\"actual\": 1, "
                        "\"wanted\": 0}}"));

  run_result repaired = run_kovi({L"apply", file});
  EXPECT_EQ(repaired.exit_code, 0u) << utf8(repaired.err);
  std::vector<json> results = parsed_lines(repaired);
  ASSERT_EQ(results.size(), 1u) << repaired.out_bytes;
  // Apply reports just the names of what it wrote, in the same order as the differences above, and
  // nothing about the settings that were right already.
  EXPECT_EQ(results[0]["settings"], json::parse("[\"AppThrottle\", \"AppRotateFiles\"]"));
  EXPECT_EQ(results[0]["restartNeeded"], true);
  EXPECT_EQ(run_kovi({L"test", file}).exit_code, 0u);
  // The value is read back through another command, so the check doesn't rest on what apply and
  // test say of themselves.
  EXPECT_EQ(run_kovi({L"get", name, L"AppThrottle"}).out, L"2500\r\n");
}

// An account with a password: the password is used and never shown, and an apply that finds the
// account in place does not write it again.
TEST(kovi_document, a_password_goes_to_the_service_manager_and_never_to_the_output) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  wchar_t user[256] = {};
  DWORD length = static_cast<DWORD>(std::size(user));
  ASSERT_TRUE(GetUserNameW(user, &length));
  // The dot stands for this computer, so the account is the local one of the user running the
  // tests. Its backslash is why the document takes it through json(...).dump().
  const std::string account = ".\\" + text_of(user);
  const std::string document = "{\"name\": \"" + text_of(name) +
      "\", \"Application\": " + json(text_of(testapp_exe())).dump() + ", \"ObjectName\": " + json(account).dump() +
      ", \"password\": \"s3cret-p4ss\"}";
  // The password is made up. That is enough because the service is never started: Windows stores
  // the password with the configuration and tries it at logon.
  run_result applied = kovi_reading({L"apply", L"-"}, document);
  ASSERT_EQ(applied.exit_code, 0u) << utf8(applied.err);
  EXPECT_EQ(read_config(name).account, widen(account));
  // A second apply finds the account in place and the test compares it; both must succeed, and
  // neither output may hold the password. The two needles differ in type because out_bytes is a
  // byte string and err a wide one.
  for (const std::vector<std::wstring> &verb : {std::vector<std::wstring>{L"apply", L"-"}, {L"test", L"-"}}) {
    run_result again = kovi_reading(verb, document);
    EXPECT_EQ(again.exit_code, 0u) << utf8(again.err);
    EXPECT_EQ(again.out_bytes.find("s3cret"), std::string::npos);
    EXPECT_EQ(again.err.find(L"s3cret"), std::wstring::npos);
  }
  run_result test_run = kovi_reading({L"test", L"-"}, document);
  std::vector<json> tested = parsed_lines(test_run);
  ASSERT_EQ(tested.size(), 1u);
  // Windows gives no stored password back, so it can't be compared. Test says "unknown" and writes
  // a notice, but the exit code stays 0, as the loop above has checked.
  EXPECT_EQ(tested[0]["password"], "unknown");
  EXPECT_EQ(test_run.err, expected_message(MSG_DOCUMENT_PASSWORD_NOT_COMPARED, name.c_str()));
  run_result exported = run_kovi({L"export", name});
  EXPECT_EQ(parsed(exported)[0]["ObjectName"], account);
  EXPECT_EQ(exported.out_bytes.find("s3cret"), std::string::npos);
  // The key itself must be missing too, not just its value: an export has nothing to put there.
  EXPECT_EQ(exported.out_bytes.find("password"), std::string::npos);
}

// A service runs as its own virtual account without a password: set in any letter case, it is
// stored as NT SERVICE\<name>, read back by get, written by dump without a note about a missing
// password, exported, and put back by apply. Another service's virtual account and a managed
// account that LSA does not know are refused, and the account stays as it was.
TEST(kovi_document, a_virtual_account_goes_round_through_set_get_dump_export_and_apply) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  ASSERT_EQ(run_kovi({L"install", name, testapp_exe()}).exit_code, 0u);
  const std::wstring account = L"NT SERVICE\\" + name;
  // The prefix "nt service\" has 11 characters, so the transform starts after it and raises just
  // the service's name. Both halves are then spelt differently from the account in its stored
  // form.
  std::wstring typed = L"nt service\\" + name;
  std::transform(typed.begin() + 11, typed.end(), typed.begin() + 11, towupper);
  run_result set = run_kovi({L"set", name, L"ObjectName", typed});
  ASSERT_EQ(set.exit_code, 0u) << utf8(set.err);
  EXPECT_EQ(set.err, L"");
  EXPECT_EQ(read_config(name).account, account);
  EXPECT_EQ(run_kovi({L"get", name, L"ObjectName"}).out, account + L"\r\n");
  run_result dump = run_kovi({L"dump", name});
  EXPECT_EQ(dump.exit_code, 0u);
  // The dumped line must be a complete set command that ends after the account. Together with the
  // empty error output below, this shows that no password is asked for.
  EXPECT_NE(dump.out.find(L"kovi set " + name + L" ObjectName \"" + account + L"\"\r\n"), std::wstring::npos)
      << utf8(dump.out);
  EXPECT_EQ(dump.err, L"");

  run_result exported = run_kovi({L"export", name});
  ASSERT_EQ(exported.exit_code, 0u) << utf8(exported.err);
  EXPECT_EQ(parsed(exported)[0]["ObjectName"], text_of(account));
  EXPECT_EQ(exported.out_bytes.find("password"), std::string::npos);
  // Moves the service off the virtual account, so that the exported document differs from the
  // machine: test must answer 1, and the apply after it has something to restore.
  ASSERT_EQ(run_kovi({L"reset", name, L"ObjectName"}).exit_code, 0u);
  EXPECT_EQ(kovi_reading({L"test", L"-"}, exported.out_bytes).exit_code, 1u);
  run_result applied = kovi_reading({L"apply", L"-"}, exported.out_bytes);
  EXPECT_EQ(applied.exit_code, 0u) << utf8(applied.err);
  EXPECT_EQ(read_config(name).account, account);
  // Another spelling of the same account is the desired state already.
  json respelled = parsed(exported);
  // The exported document with the spelling typed at the start. Test must answer 0, so accounts
  // are not compared letter for letter.
  respelled[0]["ObjectName"] = text_of(typed);
  EXPECT_EQ(kovi_reading({L"test", L"-"}, respelled.dump()).exit_code, 0u);

  // One more letter makes a well-formed virtual account that belongs to another service name. The
  // refusal prints two messages, first the reason and then that the setting failed, and set ends
  // with 6.
  const std::wstring other = L"NT SERVICE\\" + name + L"x";
  run_result refused = run_kovi({L"set", name, L"ObjectName", other});
  EXPECT_EQ(refused.exit_code, 6u);
  EXPECT_EQ(refused.err,
            expected_message(MSG_VIRTUAL_ACCOUNT_OTHER_SERVICE, other.c_str(), name.c_str(), name.c_str()) +
                expected_message(MSG_SET_PARAMETER_FAILED, L"ObjectName", name.c_str()));
  // The trailing dollar sign is the form of a managed account's name. Its domain doesn't exist, so
  // the lookup fails with ERROR_NONE_MAPPED, whose text is part of the expected message.
  const std::wstring managed = L"kovi_no_such_domain\\kovi_gmsa$";
  refused = run_kovi({L"set", name, L"ObjectName", managed});
  EXPECT_EQ(refused.exit_code, 6u);
  EXPECT_EQ(refused.err,
            expected_message(MSG_LOOKUP_SID_FAILED, managed.c_str(), error_text(ERROR_NONE_MAPPED)) +
                expected_message(MSG_SET_PARAMETER_FAILED, L"ObjectName", name.c_str()));
  // Checked once after both refusals, so neither of them may have replaced the account.
  EXPECT_EQ(read_config(name).account, account);
}

// Standard output holds the JSON results and nothing else, whatever a step has to say (here the
// logon right granted to the account): a script reads every line as JSON. Under --dsc, what goes
// to standard error is JSON lines too, each with the level an engine shows it at.
TEST(kovi_document, standard_output_holds_only_json_and_dsc_reads_every_message_as_json) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  wchar_t user[256] = {};
  DWORD length = static_cast<DWORD>(std::size(user));
  ASSERT_TRUE(GetUserNameW(user, &length));
  // A list of pairs that each start with a string becomes a JSON object, and dump() takes care of
  // the escapes.
  const json document = {{"name", text_of(name)},
                         {"Application", text_of(testapp_exe())},
                         {"ObjectName", ".\\" + text_of(user)},
                         {"password", "pw-27"}};
  // Stricter than parsed_lines: an empty line is parsed as well and fails as not JSON, so "{}\n\n"
  // is one value and one failure. ADD_FAILURE lets the loop go on and name every bad line, and
  // unlike an ASSERT it may stand in a lambda that returns a value.
  auto every_line_is_json = [](const std::string &bytes) {
    std::vector<json> lines;
    for (size_t start = 0, end = 0; start < bytes.size(); start = end + 1) {
      end = bytes.find('\n', start);
      if (end == std::string::npos) end = bytes.size();
      lines.push_back(json::parse(bytes.substr(start, end - start), nullptr, false));
      if (lines.back().is_discarded()) ADD_FAILURE() << "not JSON: " << bytes.substr(start, end - start);
    }
    return lines;
  };
  // Checks that each line of the error output is an object with a single member, whose key is the
  // level and whose value is the text, such as {"info": "..."}. Output without a line passes;
  // callers that expect messages count or compare them on their own.
  auto levelled = [&](const run_result &result) {
    for (const json &line : every_line_is_json(result.err_bytes)) {
      ASSERT_TRUE(line.is_object() && line.size() == 1u) << line.dump();
      const std::string level = line.begin().key();
      EXPECT_TRUE(level == "error" || level == "warn" || level == "info" || level == "debug" || level == "trace")
          << line.dump();
      EXPECT_TRUE(line.begin().value().is_string()) << line.dump();
    }
  };
  // The expected notice is worked out before the first apply, since granting the right can change
  // what logon_right_of answers.
  const std::wstring account = L".\\" + std::wstring(user);
  // The right is granted again on each install where the system does not report it held (Wine's
  // LSA never does).
  const std::wstring granted =
      logon_right_of(account).held ? L"" : expected_message(MSG_LOGON_RIGHT_GRANTED, account.c_str());
  run_result applied = kovi_reading({L"apply", L"-"}, document.dump());
  ASSERT_EQ(applied.exit_code, 0u) << utf8(applied.err);
  std::vector<json> results = every_line_is_json(applied.out_bytes);
  ASSERT_EQ(results.size(), 1u) << applied.out_bytes;
  EXPECT_EQ(results[0]["installed"], true);
  EXPECT_EQ(applied.err, granted);

  // The same account on a new service under --dsc: the notice is an "info" line.
  const std::wstring other = unique_name(L"kovidsc");
  removed_at_end other_guard(other);
  json instance = document;
  instance["name"] = text_of(other);
  run_result engine = kovi_reading({L"apply", L"--dsc", L"-"}, instance.dump());
  ASSERT_EQ(engine.exit_code, 0u) << engine.err_bytes;
  // Under --dsc a service takes two lines, its state and then the list of what differed, where a
  // plain apply writes one.
  EXPECT_EQ(every_line_is_json(engine.out_bytes).size(), 2u) << engine.out_bytes;
  levelled(engine);
  if (!granted.empty()) {
    // The text inside the JSON has no line break at its end, so the one that expected_message
    // brings is cut off; the line itself ends in a single line feed.
    EXPECT_EQ(engine.err_bytes,
              json({{"info", utf8(granted.substr(0, granted.find_last_not_of(L"\r\n") + 1))}}).dump() + "\n");
  }
  // A refusal: every reason is an "error" line.
  instance["AppThrottle"] = 1.5;
  // The second fault in the same document, after the fractional AppThrottle. Each is reported on
  // its own line and the general refusal follows, which makes the three lines counted below.
  instance["Start"] = "sometimes";
  run_result refused = kovi_reading({L"test", L"--dsc", L"-"}, instance.dump());
  EXPECT_EQ(refused.exit_code, 5u);
  EXPECT_EQ(refused.out_bytes, "");
  levelled(refused);
  std::vector<json> reasons = every_line_is_json(refused.err_bytes);
  ASSERT_EQ(reasons.size(), 3u) << refused.err_bytes;
  for (const json &reason : reasons) EXPECT_TRUE(reason.contains("error")) << reason.dump();
  // The closing refusal comes last. Its JSON text lacks the line break, so that is added before
  // comparing.
  EXPECT_EQ(reasons[2]["error"].get<std::string>() + "\r\n", utf8(expected_message(MSG_DOCUMENT_REFUSED)));
}

// A document saved by Windows PowerShell (UTF-16 with its mark) or by an editor that marks UTF-8
// is read as the same document.
TEST(kovi_document, a_document_in_utf16_or_marked_utf8_is_read_as_the_same_document) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  // The description holds an accented letter and a character beyond U+FFFF. The first takes two
  // bytes in UTF-8 and the second two units in UTF-16, so a reader that mistakes bytes or units
  // for characters gives another text.
  const std::string document = json({{"name", text_of(name)},
                                     {"Application", text_of(testapp_exe())},
                                     {"Description", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
                                     {"AppThrottle", 2500}})
                                   .dump(2);
  std::wstring wide = widen(document);
  // Each string starts with its byte-order mark; the loop then writes every 16-bit unit in both
  // orders. U+00E9 becomes E9 00 in one and 00 E9 in the other. U+1F600 is already the two units
  // D83D DE00 in the wide string and becomes 3D D8 00 DE in little-endian form.
  std::string little = "\xFF\xFE", big = "\xFE\xFF";
  for (wchar_t c : wide) {
    little += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    big += std::string{static_cast<char>(c >> 8), static_cast<char>(c & 0xFF)};
  }
  const std::wstring folder = scratch_directory(L"kovidoc");
  // The label names the case in failures and also the file it is written to.
  struct encoded {
    const char *label;
    std::string bytes;
  };
  const std::vector<encoded> files = {
      {"UTF-16LE", little}, {"UTF-16BE", big}, {"UTF-8 with its mark", "\xEF\xBB\xBF" + document}};
  // Just this form is applied. The loop then tests all three against the service it made, so an
  // exit code of 0 means that the other two were read as the same document.
  write_file_bytes(folder + L"\\UTF-16LE.json", little);
  run_result applied = run_kovi({L"apply", folder + L"\\UTF-16LE.json"});
  ASSERT_EQ(applied.exit_code, 0u) << utf8(applied.err);
  EXPECT_EQ(run_kovi({L"get", name, L"Description"}).out, L"caf\u00e9 \U0001F600\r\n");
  for (const encoded &file : files) {
    SCOPED_TRACE(file.label);
    const std::wstring path = folder + L"\\" + widen(file.label) + L".json";
    write_file_bytes(path, file.bytes);
    run_result tested = run_kovi({L"test", path});
    EXPECT_EQ(tested.exit_code, 0u) << utf8(tested.err) << tested.out_bytes;
  }
}

// A document may name where the password is instead of giving it: a variable of kovi's
// environment or the first line of a file. One that is not there refuses the document before
// anything is written, and no output shows the password.
TEST(kovi_document, a_password_comes_from_kovis_environment_or_a_file) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  wchar_t user[256] = {};
  DWORD length = static_cast<DWORD>(std::size(user));
  ASSERT_TRUE(GetUserNameW(user, &length));
  const std::string account = ".\\" + text_of(user);
  // The process id keeps test runs going on at the same time from sharing a variable.
  const std::wstring variable = L"KOVI_DOC_PW_" + std::to_wstring(GetCurrentProcessId());
  const std::wstring file = scratch_directory(L"kovipw") + L"\\pw.txt";
  // The mark and the text are two literals on purpose: a hex escape takes all the hex digits that
  // follow it, so the f of the password would otherwise become part of the last byte. The mark and
  // the second line must not end up in the password.
  write_file_bytes(file,
                   "\xEF\xBB\xBF"
                   "fr0m-f1le\r\nnot this line\r\n");
  const std::wstring missing = file + L".missing";
  const std::wstring empty = file + L".empty";
  // The first line is empty and the second is not. The file counts as empty all the same, because
  // only its first line is looked at.
  write_file_bytes(empty, "\r\nsecond\r\n");
  // Set in the test's own process, because a child process gets a copy of its parent's environment
  // by default.
  SetEnvironmentVariableW(variable.c_str(), L"fr0m-env");
  // Ends with a comma, so that a case adds its password member and a closing brace to make a whole
  // document.
  const std::string head = "{\"name\": \"" + text_of(name) +
      "\", \"Application\": " + json(text_of(testapp_exe())).dump() + ", \"ObjectName\": " + json(account).dump() +
      ", ";
  // One way to name the password: the JSON member that does it and the complete error output
  // expected.
  struct source_case {
    std::string source;
    std::wstring refusal;  // empty: applied
  };
  const std::wstring refused = expected_message(MSG_DOCUMENT_REFUSED);
  // The refused cases have to come first. Each of them asserts that the service is still absent,
  // which no longer holds once one of the last two has been applied. Giving password and
  // passwordEnv together is refused as a duplicate key, since both name the same thing.
  const source_case cases[] = {
      {"\"passwordEnv\": \"" + text_of(variable) + "_unset\"",
       expected_message(MSG_DOCUMENT_PASSWORD_ENV_UNSET, name.c_str(), (variable + L"_unset").c_str()) + refused},
      {"\"passwordFile\": " + json(text_of(missing)).dump(),
       expected_message(MSG_DOCUMENT_PASSWORD_FILE_UNREADABLE, name.c_str(), missing.c_str(),
                        error_text(ERROR_FILE_NOT_FOUND)) +
           refused},
      {"\"passwordFile\": " + json(text_of(empty)).dump(),
       expected_message(MSG_DOCUMENT_PASSWORD_FILE_EMPTY, name.c_str(), empty.c_str()) + refused},
      {"\"password\": \"x\", \"passwordEnv\": \"" + text_of(variable) + "\"",
       expected_message(MSG_DOCUMENT_DUPLICATE_KEY, name.c_str(), L"passwordEnv") + refused},
      {"\"passwordEnv\": \"" + text_of(variable) + "\"", L""},
      {"\"passwordFile\": " + json(text_of(file)).dump(), L""},
  };
  for (const source_case &c : cases) {
    const std::string document = head + c.source + "}";
    run_result applied = kovi_reading({L"apply", L"-"}, document);
    // Checked before the cases part ways, so a refusal is held to it as much as a success.
    for (const char *secret : {"fr0m-env", "fr0m-f1le"}) {
      EXPECT_EQ(applied.out_bytes.find(secret), std::string::npos) << c.source;
      EXPECT_EQ(applied.err_bytes.find(secret), std::string::npos) << c.source;
    }
    if (!c.refusal.empty()) {
      EXPECT_EQ(applied.exit_code, 5u) << c.source;
      EXPECT_EQ(applied.err, c.refusal) << c.source;
      EXPECT_TRUE(service_gone(name)) << c.source;
      continue;
    }
    EXPECT_EQ(applied.exit_code, 0u) << c.source << " " << utf8(applied.err);
    EXPECT_EQ(read_config(name).account, widen(account));
    run_result tested = kovi_reading({L"test", L"-"}, document);
    EXPECT_EQ(tested.exit_code, 0u) << c.source << " " << utf8(tested.err);
    // Both passwords start with these four characters, so one search covers the two sources.
    EXPECT_EQ(tested.out_bytes.find("fr0m"), std::string::npos);
  }
  run_result exported = run_kovi({L"export", name});
  EXPECT_EQ(exported.out_bytes.find("fr0m"), std::string::npos);
  EXPECT_EQ(exported.out_bytes.find("password"), std::string::npos);
  // A null value deletes the variable, so tests that run later in this process don't pass it on.
  SetEnvironmentVariableW(variable.c_str(), nullptr);
  DeleteFileW(file.c_str());
  DeleteFileW(empty.c_str());
}

// "_exist": false removes a service, stopping it first; once it is gone there is nothing to do.
TEST(kovi_document, exist_false_stops_and_removes_the_service) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  ASSERT_EQ(run_kovi({L"install", name, testapp_exe(), L"--wait"}).exit_code, 0u);
  ASSERT_EQ(run_kovi({L"start", name}).exit_code, 0u);
  // A name is enough for a removal; the same document without "_exist" would be refused for lack
  // of an Application.
  const std::string document = "{\"name\": \"" + text_of(name) + "\", \"_exist\": false}";
  // The service is there and running, which counts as drift from a document that wants it absent.
  EXPECT_EQ(kovi_reading({L"test", L"-"}, document).exit_code, 1u);
  run_result removed = kovi_reading({L"apply", L"-"}, document);
  EXPECT_EQ(removed.exit_code, 0u) << utf8(removed.err);
  std::vector<json> results = parsed_lines(removed);
  ASSERT_EQ(results.size(), 1u) << removed.out_bytes;
  EXPECT_EQ(results[0]["removed"], true);
  // Apply reports the removal, but the service can linger until its last handle is closed, so its
  // absence is waited for before the second apply.
  EXPECT_TRUE(wait_until(20000, [&] { return service_gone(name); }));
  run_result again = kovi_reading({L"apply", L"-"}, document);
  EXPECT_EQ(again.exit_code, 0u);
  EXPECT_EQ(parsed_lines(again)[0]["changed"], false);
  EXPECT_EQ(kovi_reading({L"test", L"-"}, document).exit_code, 0u);
}

// Each document is refused whole, with the reason named, before anything is touched: the
// service it would change keeps every value, the one it would install stays absent, the one it
// would remove stays.
TEST(kovi_document, a_bad_document_is_refused_and_changes_nothing_on_any_service) {
  const std::wstring existing = unique_name(L"kovidoc");
  removed_at_end existing_guard(existing);
  const std::wstring absent = unique_name(L"kovidocnew");
  removed_at_end absent_guard(absent);
  // This service runs the same program but was created without kovi, so it isn't the executable
  // that makes a service one of kovi's.
  const std::wstring foreign = unique_name(L"kovidocforeign");
  plain_service not_kovis(foreign, foreign, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          L"\"" + testapp_exe() + L"\"");
  ASSERT_TRUE(not_kovis.created);
  ASSERT_EQ(run_kovi({L"install", existing, testapp_exe()}).exit_code, 0u);
  // The reference for all the cases: it is compared again after each of them, so a stray write is
  // pinned to the document that made it.
  const registry_values values = service_values(existing);
  const std::string s = text_of(existing), n = text_of(absent), app = json(text_of(testapp_exe())).dump();
  // A change that would be made if the document were taken.
  const std::string head = "{\"name\": \"" + s + "\", \"Application\": " + app + ", ";
  // A valid document for the existing service. Several cases place it before a faulty entry, where
  // working through the list one service at a time would already have written 9999.
  const std::string change = head + "\"AppThrottle\": 9999}";
  const std::wstring ws = existing, wn = absent;
  // Where the value of a setting given first after the head begins.
  auto column_after = [&](const char *key) { return static_cast<int>(head.size() + std::strlen(key) + 5); };
  // Columns count from 1. After the head come a quote, the key, a quote, a colon and a space, so
  // the value starts at the key's length plus 5: for AppThrottle, with 11 letters, 16 columns past
  // the end of the head.
  const int throttle_column = column_after("AppThrottle");

  // The expected text is the reason alone; the closing refusal common to all cases is added where
  // they are compared.
  struct bad_document {
    const char *label;
    std::string document;
    std::wstring expected;
  };
  // Taking the inserts by value turns string literals into plain pointers. The message is built at
  // once and returned as a string, so a pointer into a temporary, as in the last case, lives long
  // enough.
  auto message = [](DWORD id, auto... inserts) { return expected_message(id, inserts...); };
  // Positions name the place where reading failed. An object without its brace fails one column
  // past its end. The lone E9 byte is the 20th character after the head and announces two more
  // bytes, so the error is at the 21st, where the first of them is missing. In the exponent case a
  // tab counts as one column: two spaces, 13 for the quoted key, the colon and the tab put the
  // value at 18.
  const std::vector<bad_document> cases = {
      {"unfinished object", change.substr(0, change.size() - 1),
       message(MSG_DOCUMENT_SYNTAX, L"(standard input)", 1, static_cast<int>(change.size()))},
      {"a service without its application", "{\"name\": \"" + s + "\", \"AppThrottle\": 9999}",
       message(MSG_DOCUMENT_REQUIRED, ws.c_str(), L"Application")},
      {"an empty application", "{\"name\": \"" + s + "\", \"Application\": \"\"}",
       message(MSG_DOCUMENT_REQUIRED, ws.c_str(), L"Application")},
      {"stray comma on line 3", "[\n" + change + ",\n  ,{}]", message(MSG_DOCUMENT_SYNTAX, L"(standard input)", 3, 3)},
      {"bytes that are not UTF-8", head + "\"Description\": \"caf\xe9\"}",
       message(MSG_DOCUMENT_SYNTAX, L"(standard input)", 1, static_cast<int>(head.size()) + 21)},
      {"a text instead of a service", "\"" + s + "\"", message(MSG_DOCUMENT_NOT_SERVICES, L"(standard input)")},
      {"a number among the services", "[" + change + ", 5]", message(MSG_DOCUMENT_NOT_SERVICE, 2)},
      {"no name", "{\"Application\": " + app + "}", message(MSG_DOCUMENT_NO_NAME, 1)},
      {"a name that is a number", "[" + change + ", {\"name\": 5}]", message(MSG_DOCUMENT_NO_NAME, 2)},
      {"an unknown setting", head + "\"AppThrotle\": 9999}",
       message(MSG_DOCUMENT_UNKNOWN_KEY, ws.c_str(), L"AppThrotle")},
      {"a number given as text", head + "\"AppThrottle\": \"9999\"}",
       message(MSG_DOCUMENT_WANTS_NUMBER, ws.c_str(), L"AppThrottle", 0u, 0xFFFFFFFFu, 1, throttle_column)},
      {"a number out of range", head + "\"AppThrottle\": 4294967296}",
       message(MSG_DOCUMENT_WANTS_NUMBER, ws.c_str(), L"AppThrottle", 0u, 0xFFFFFFFFu, 1, throttle_column)},
      {"a negative number", head + "\"AppRotateKeep\": -1}",
       message(MSG_DOCUMENT_WANTS_NUMBER, ws.c_str(), L"AppRotateKeep", 0u, 0xFFFFFFFFu, 1,
               column_after("AppRotateKeep"))},
      {"a share mode beyond the three flags", head + "\"AppStdoutShareMode\": 8}",
       message(MSG_DOCUMENT_WANTS_NUMBER, ws.c_str(), L"AppStdoutShareMode", 0u, 7u, 1,
               column_after("AppStdoutShareMode"))},
      {"a fraction", head + "\"AppThrottle\": 1.5}",
       message(MSG_DOCUMENT_WANTS_NUMBER, ws.c_str(), L"AppThrottle", 0u, 0xFFFFFFFFu, 1, throttle_column)},
      {"a whole number written as a fraction", head + "\"AppThrottle\": 11.0}",
       message(MSG_DOCUMENT_WANTS_NUMBER, ws.c_str(), L"AppThrottle", 0u, 0xFFFFFFFFu, 1, throttle_column)},
      {"a whole number written with an exponent", "[\n" + head + "\n  \"AppThrottle\":\t1.1e1}]",
       message(MSG_DOCUMENT_WANTS_NUMBER, ws.c_str(), L"AppThrottle", 0u, 0xFFFFFFFFu, 3, 18)},
      {"a number beyond what a double holds", head + "\"AppThrottle\": 1e400}",
       message(MSG_DOCUMENT_NUMBER_TOO_LARGE, L"(standard input)", 1, throttle_column)},
      {"a negative number beyond what a double holds", "[" + change + ",\n {\"name\": \"" + n + "\", \"x\": [-1e400]}]",
       message(MSG_DOCUMENT_NUMBER_TOO_LARGE, L"(standard input)", 2, 21 + static_cast<int>(n.size()))},
      {"a name with a tab", "{\"name\": \"we\\tb\", \"Application\": " + app + "}",
       message(MSG_DOCUMENT_NAME_CONTROL, L"we\tb")},
      {"a name with a line break", "[" + change + ", {\"name\": \"we\\nb\", \"Application\": " + app + "}]",
       message(MSG_DOCUMENT_NAME_CONTROL, L"we\nb")},
      {"an empty account", head + "\"ObjectName\": \"\"}", message(MSG_DOCUMENT_EMPTY_ACCOUNT, ws.c_str())},
      {"the interactive type with an account",
       head + "\"Type\": \"SERVICE_INTERACTIVE_PROCESS\", \"ObjectName\": \"NT AUTHORITY\\\\LocalService\"}",
       message(MSG_DOCUMENT_INTERACTIVE_ACCOUNT, ws.c_str(), L"SERVICE_INTERACTIVE_PROCESS")},
      {"UTF-16 without its byte-order mark", utf16le(change),
       message(MSG_DOCUMENT_ENCODING, L"(standard input)", L"UTF-16LE")},
      {"UTF-32 with its byte-order mark", std::string("\xFF\xFE\0\0", 4) + utf16le("[]"),
       message(MSG_DOCUMENT_ENCODING, L"(standard input)", L"UTF-32LE")},
      {"a list where a text is wanted", head + "\"Description\": [\"a\"]}",
       message(MSG_DOCUMENT_WANTS_TEXT, ws.c_str(), L"Description", 16382)},
      {"a null character in a text", head + "\"AppParameters\": \"a\\u0000b\"}",
       message(MSG_DOCUMENT_WANTS_TEXT, ws.c_str(), L"AppParameters", 16382)},
      {"a display name too long", head + "\"DisplayName\": \"" + std::string(256, 'x') + "\"}",
       message(MSG_DOCUMENT_WANTS_TEXT, ws.c_str(), L"DisplayName", 255)},
      {"a text where a list is wanted", head + "\"DependOnService\": \"Tcpip\"}",
       message(MSG_DOCUMENT_WANTS_LIST, ws.c_str(), L"DependOnService")},
      {"an empty entry in a list", head + "\"AppEnvironmentExtra\": [\"A=1\", \"\"]}",
       message(MSG_DOCUMENT_WANTS_LIST, ws.c_str(), L"AppEnvironmentExtra")},
      {"an environment entry without =", head + "\"AppEnvironment\": [\"PATH\"]}",
       message(MSG_DOCUMENT_WANTS_ENVIRONMENT, ws.c_str(), L"AppEnvironment")},
      {"an exit action that isn't one of the four", head + "\"AppExit\": {\"3\": \"Reboot\"}}",
       message(MSG_DOCUMENT_WANTS_EXIT_ACTIONS, ws.c_str(), L"AppExit")},
      {"an exit code that isn't a number", head + "\"AppExit\": {\"three\": \"Exit\"}}",
       message(MSG_DOCUMENT_WANTS_EXIT_ACTIONS, ws.c_str(), L"AppExit")},
      {"one exit code twice", head + "\"AppExit\": {\"3\": \"Exit\", \"03\": \"Ignore\"}}",
       message(MSG_DOCUMENT_WANTS_EXIT_ACTIONS, ws.c_str(), L"AppExit")},
      {"an unknown start word", head + "\"Start\": \"SERVICE_BOOT_START\"}",
       message(MSG_DOCUMENT_WANTS_WORD, ws.c_str(), L"Start",
               L"SERVICE_AUTO_START, SERVICE_DELAYED_AUTO_START, SERVICE_DEMAND_START, SERVICE_DISABLED")},
      {"a processor beyond 63", head + "\"AppAffinity\": \"0-64\"}",
       message(MSG_DOCUMENT_WANTS_AFFINITY, ws.c_str(), L"AppAffinity")},
      {"_exist that isn't a boolean", head + "\"_exist\": \"false\"}",
       message(MSG_DOCUMENT_WANTS_BOOLEAN, ws.c_str(), L"_exist")},
      {"a password without its account", head + "\"password\": \"x\"}",
       message(MSG_DOCUMENT_PASSWORD_ALONE, ws.c_str())},
      {"one key twice", head + "\"AppThrottle\": 1, \"AppThrottle\": 2}",
       message(MSG_DOCUMENT_DUPLICATE_KEY, ws.c_str(), L"AppThrottle")},
      {"one key twice in other letter case", head + "\"AppThrottle\": 1, \"appthrottle\": 2}",
       message(MSG_DOCUMENT_DUPLICATE_KEY, ws.c_str(), L"AppThrottle")},
      {"two services of one name", "[" + change + ", " + change + "]",
       message(MSG_DOCUMENT_DUPLICATE_SERVICE, ws.c_str())},
      {"a new service without an application", "[" + change + ", {\"name\": \"" + n + "\"}]",
       message(MSG_DOCUMENT_REQUIRED, wn.c_str(), L"Application")},
      {"a service kovi does not run",
       "[" + change + ", {\"name\": \"" + text_of(foreign) + "\", \"Application\": " + app + "}]",
       message(MSG_DOCUMENT_NOT_MANAGED, foreign.c_str())},
      {"a removal and an install beside a bad entry",
       "[{\"name\": \"" + s + "\", \"_exist\": false}, {\"name\": \"" + n + "\", \"Application\": " + app +
           "}, {\"name\": \"" + s + "x\", \"Start\": 2}]",
       message(MSG_DOCUMENT_WANTS_TEXT, (ws + L"x").c_str(), L"Start", 16382)},
  };
  for (const bad_document &bad : cases) {
    SCOPED_TRACE(bad.label);
    // Test checks a document as apply does, so both must give the same refusal with the same code.
    for (const wchar_t *verb : {L"apply", L"test"}) {
      run_result refused = kovi_reading({verb, L"-"}, bad.document);
      EXPECT_EQ(refused.exit_code, 5u);
      EXPECT_EQ(refused.out_bytes, "");
      // The whole error output is compared, so a second reason or a missing one fails as well.
      EXPECT_EQ(refused.err, bad.expected + expected_message(MSG_DOCUMENT_REFUSED)) << utf8(refused.err);
    }
    EXPECT_TRUE(service_values(existing) == values) << describe_values(service_values(existing));
    EXPECT_TRUE(service_gone(absent));
  }
  // The change alone is taken.
  EXPECT_EQ(kovi_reading({L"apply", L"-"}, change).exit_code, 0u);
  // Shows that the change carried by the refused lists is valid by itself, so what stopped them
  // was the entry beside it.
  EXPECT_EQ(run_kovi({L"get", existing, L"AppThrottle"}).out, L"9999\r\n");
}

// What only the machine can tell (an account LSA does not know or that needs its password, a
// name another service has, a dependency that does not exist) is found before the first write:
// the service the document would change first keeps every value, the one it would install
// second stays absent.
TEST(kovi_document, what_only_the_machine_can_tell_is_refused_before_the_first_write) {
  const std::wstring existing = unique_name(L"kovidoc");
  removed_at_end existing_guard(existing);
  const std::wstring absent = unique_name(L"kovidocnew");
  removed_at_end absent_guard(absent);
  // The display name differs from the service's name, so a clash with one can be told from a clash
  // with the other.
  const std::wstring other = unique_name(L"kovidocother"), other_display = other + L" shown";
  plain_service holder(other, other_display);
  ASSERT_TRUE(holder.created);
  ASSERT_EQ(run_kovi({L"install", existing, testapp_exe()}).exit_code, 0u);
  wchar_t user[256] = {};
  DWORD length = static_cast<DWORD>(std::size(user));
  ASSERT_TRUE(GetUserNameW(user, &length));
  const std::wstring account = L".\\" + std::wstring(user);
  const registry_values values = service_values(existing);
  // Comes first in the documents built by the lambda below. Were the second service checked only
  // when its turn came, this throttle would already be in the registry, and the comparison with
  // the saved values would show it.
  const json change = {{"name", text_of(existing)}, {"Application", text_of(testapp_exe())}, {"AppThrottle", 9999}};
  // Builds a document of two services, the valid change and a new service with the given settings
  // merged in. The fault is therefore in the second entry.
  auto second = [&](const json &settings_of_new) {
    json service = {{"name", text_of(absent)}, {"Application", text_of(testapp_exe())}};
    service.update(settings_of_new);
    return json::array({change, service}).dump();
  };
  const std::wstring unknown = L".\\kovi_no_such_user";
  struct machine_case {
    const char *label;
    std::string document;
    std::wstring expected;
  };
  // Two services can clash through the machine or within the document. A display name equal to the
  // existing service's name does both, and that case expects both messages, the clash within the
  // document first.
  const std::vector<machine_case> cases = {
      {"an account LSA does not know", second({{"ObjectName", text_of(unknown)}, {"password", "x"}}),
       expected_message(MSG_DOCUMENT_ACCOUNT_UNKNOWN, absent.c_str(), unknown.c_str())},
      {"an account without its password", second({{"ObjectName", text_of(account)}}),
       expected_message(MSG_DOCUMENT_PASSWORD_NEEDED, absent.c_str(), account.c_str())},
      {"another service's display name", second({{"DisplayName", text_of(other_display)}}),
       expected_message(MSG_DOCUMENT_NAME_TAKEN, absent.c_str(), other_display.c_str(), other.c_str())},
      {"another service's name as display name", second({{"DisplayName", text_of(other)}}),
       expected_message(MSG_DOCUMENT_NAME_TAKEN, absent.c_str(), other.c_str(), other.c_str())},
      {"a name that is another service's display name",
       json::array({change, {{"name", text_of(other_display)}, {"Application", text_of(testapp_exe())}}}).dump(),
       expected_message(MSG_DOCUMENT_NAME_TAKEN, other_display.c_str(), other_display.c_str(), other.c_str())},
      {"two services of the document with one display name",
       json::array({{{"name", text_of(existing)}, {"Application", text_of(testapp_exe())}, {"DisplayName", "same"}},
                    {{"name", text_of(absent)}, {"Application", text_of(testapp_exe())}, {"DisplayName", "same"}}})
           .dump(),
       expected_message(MSG_DOCUMENT_NAMES_CLASH, existing.c_str(), absent.c_str(), L"same")},
      {"a display name that is another service's name in the document", second({{"DisplayName", text_of(existing)}}),
       expected_message(MSG_DOCUMENT_NAMES_CLASH, existing.c_str(), absent.c_str(), existing.c_str()) +
           expected_message(MSG_DOCUMENT_NAME_TAKEN, absent.c_str(), existing.c_str(), existing.c_str())},
      {"a dependency that does not exist", second({{"DependOnService", {"kovi_no_such_service"}}}),
       expected_message(MSG_DOCUMENT_DEPENDENCY_MISSING, absent.c_str(), L"kovi_no_such_service")},
  };
  for (const machine_case &refused_case : cases) {
    SCOPED_TRACE(refused_case.label);
    for (const wchar_t *verb : {L"apply", L"test"}) {
      run_result refused = kovi_reading({verb, L"-"}, refused_case.document);
      EXPECT_EQ(refused.exit_code, 5u);
      EXPECT_EQ(refused.out_bytes, "");
      // LSA's own reason may come first.
      EXPECT_TRUE(refused.err.ends_with(refused_case.expected + expected_message(MSG_DOCUMENT_REFUSED)))
          << utf8(refused.err);
    }
    // The expected reason alone wouldn't show when the check was made; the untouched registry and
    // the absent second service do.
    EXPECT_TRUE(service_values(existing) == values) << describe_values(service_values(existing));
    EXPECT_TRUE(service_gone(absent));
  }
  // An account in place needs no password again.
  ASSERT_EQ(run_kovi({L"set", existing, L"ObjectName", account, L"pw-27"}).exit_code, 0u);
  json in_place_document = change;
  in_place_document["ObjectName"] = text_of(account);
  // The throttle was refused in every case above, so the service still has its default. Left in,
  // 9999 would be a real change and hide what is asked here: whether an account in place, given
  // without a password, counts as no change.
  in_place_document.erase("AppThrottle");
  run_result in_place = kovi_reading({L"apply", L"-"}, in_place_document.dump());
  EXPECT_EQ(in_place.exit_code, 0u) << utf8(in_place.err);
  EXPECT_EQ(parsed_lines(in_place)[0]["changed"], false) << in_place.out_bytes;
}

// A value stored with a type its setting does not take (a hand edit, an old script) is drift:
// test names it unreadable, apply writes the wanted value over it, export leaves it out, says so
// and exports the rest.
TEST(kovi_document, a_wrongly_typed_value_is_drift_that_apply_repairs) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  // Eight bytes holding the number 1. Windows is little-endian, so the first four alone are 1 as
  // well, and the same variable serves for a REG_DWORD and a REG_QWORD.
  const ULONGLONG eight = 1;
  // One damaged value: the setting, the type and text stored by hand, the type's name as the
  // reports give it, and what the document wants. The text is used for REG_SZ alone; the other
  // types store the number above.
  struct stored {
    const wchar_t *setting;
    DWORD type;
    std::wstring text;
    const char *type_name;
    json wanted;
  };
  // In the order of the settings table, which is the order of the reports.
  const std::vector<stored> cases = {
      {L"AppEnvironmentExtra", REG_SZ, L"A=1", "REG_SZ", json::array({"A=1"})},
      {L"AppStdout", REG_DWORD, L"", "REG_DWORD", "C:\\out.log"},
      {L"AppThrottle", REG_SZ, L"2500", "REG_SZ", 2500},
      {L"AppRotateFiles", REG_QWORD, L"", "REG_QWORD", 1},
  };
  json document = {{"name", text_of(name)}, {"Application", text_of(testapp_exe())}};
  for (const stored &value : cases) document[text_of(value.setting)] = value.wanted;
  // The first apply creates the service with right values, so the writes below replace them in an
  // existing key.
  ASSERT_EQ(kovi_reading({L"apply", L"-"}, document.dump()).exit_code, 0u);
  const std::wstring parameters = service_key_path(name) + L"\\Parameters";
  for (const stored &value : cases) {
    // The size is in bytes and includes the terminator: "2500" takes (4 + 1) * 2 = 10. The other
    // types take their fixed size, 8 for a REG_QWORD and 4 for the REG_DWORD.
    bool written = value.type == REG_SZ
        ? write_value(parameters, value.setting, REG_SZ, value.text.c_str(),
                      static_cast<DWORD>((value.text.size() + 1) * sizeof(wchar_t)))
        : write_value(parameters, value.setting, value.type, &eight, value.type == REG_QWORD ? 8u : 4u);
    ASSERT_TRUE(written) << utf8(value.setting);
  }

  run_result drift = kovi_reading({L"test", L"-"}, document.dump());
  EXPECT_EQ(drift.exit_code, 1u) << utf8(drift.err);
  std::vector<json> reports = parsed_lines(drift);
  ASSERT_EQ(reports.size(), 1u) << drift.out_bytes;
  for (const stored &value : cases) {
    SCOPED_TRACE(utf8(value.setting));
    // The type counts even when the content agrees: AppRotateFiles holds 1 and 1 is wanted, yet as
    // a REG_QWORD it is reported, with a null for the actual value.
    EXPECT_EQ(reports[0]["differences"][text_of(value.setting)],
              json({{"actual", nullptr}, {"unreadable", value.type_name}, {"wanted", value.wanted}}));
  }

  run_result exported = run_kovi({L"export", name});
  // 1 tells a script that the export is incomplete, although a valid document is still written.
  EXPECT_EQ(exported.exit_code, 1u);
  std::wstring reasons;
  for (const stored &value : cases)
    reasons +=
        expected_message(MSG_DOCUMENT_VALUE_UNREADABLE, name.c_str(), value.setting, widen(value.type_name).c_str());
  EXPECT_EQ(exported.err, reasons);
  // Just the name and the application remain, which also shows that settings at their default
  // aren't exported.
  json expected_export = json::array({{{"name", text_of(name)}, {"Application", text_of(testapp_exe())}}});
  EXPECT_EQ(parsed(exported), expected_export) << exported.out_bytes;

  run_result repaired = kovi_reading({L"apply", L"-"}, document.dump());
  EXPECT_EQ(repaired.exit_code, 0u) << utf8(repaired.err);
  // All the damaged values must be reported as written. The number is taken from the table, so
  // adding a case needs no change here.
  EXPECT_EQ(parsed_lines(repaired)[0]["settings"].size(), cases.size()) << repaired.out_bytes;
  EXPECT_EQ(kovi_reading({L"test", L"-"}, document.dump()).exit_code, 0u);
  EXPECT_EQ(run_kovi({L"get", name, L"AppThrottle"}).out, L"2500\r\n");
}

// Two applies of different documents to one service at once: the second waits for the first and
// plans against what it wrote, so the service ends as one whole document each time, never a mix
// of both. The first round finds no service: one apply installs it, the other finds it there.
TEST(kovi_document, concurrent_applies_to_one_service_end_on_one_whole_document) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  const std::string app = text_of(testapp_exe());
  // Each document has settings the other lacks, AppEnvironmentExtra and AppRotateFiles here and
  // AppStdout there, and their exit actions differ too. A leftover from the other document is
  // therefore drift, since a setting left out is wanted at its default.
  const json first = {{"name", text_of(name)},
                      {"Application", app},
                      {"AppParameters", "--first"},
                      {"AppExit", {{"default", "Exit"}, {"3", "Ignore"}}},
                      {"AppEnvironmentExtra", {"WHO=first"}},
                      {"AppThrottle", 1111},
                      {"AppRotateFiles", 1},
                      {"Description", "the first"},
                      {"DisplayName", text_of(name) + " first"},
                      {"Start", "SERVICE_DEMAND_START"}};
  const json second = {
      {"name", text_of(name)},         {"Application", app},
      {"AppParameters", "--second"},   {"AppExit", {{"default", "Ignore"}, {"4", "Exit"}, {"5", "Restart"}}},
      {"AppStdout", "C:\\second.log"}, {"AppThrottle", 2222},
      {"Description", "the second"},   {"DisplayName", text_of(name) + " second"},
      {"Start", "SERVICE_DISABLED"}};
  // The service stays from one round to the next, so just the first one has an install to fight
  // over; the others are two changes to an existing service.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    run_result results[2];
    std::thread applies[2];
    const json *documents[2] = {&first, &second};
    // Each thread captures its index by value, because the loop goes on counting, and writes its
    // own element of results, so no lock is needed. Both are joined before the results are read
    // and before the captured locals go out of scope.
    for (int i = 0; i < 2; ++i)
      applies[i] = std::thread([&, i] { results[i] = kovi_reading({L"apply", L"-"}, documents[i]->dump()); });
    for (std::thread &apply : applies) apply.join();
    int installs = 0;
    for (const run_result &result : results) {
      EXPECT_EQ(result.exit_code, 0u) << utf8(result.err);
      std::vector<json> lines = parsed_lines(result);
      ASSERT_EQ(lines.size(), 1u) << result.out_bytes;
      installs += lines[0].value("installed", false) ? 1 : 0;
    }
    // Two installs would mean that both applies found the service absent, none that it was there
    // before the test.
    if (round == 0) { EXPECT_EQ(installs, 1); }
    // Either order of the two applies is fine, so one match is enough. Both can't match, as the
    // throttle is 1111 in one document and 2222 in the other.
    bool first_whole = kovi_reading({L"test", L"-"}, first.dump()).exit_code == 0;
    bool second_whole = kovi_reading({L"test", L"-"}, second.dump()).exit_code == 0;
    EXPECT_TRUE(first_whole || second_whole) << utf8(run_kovi({L"export", name}).out);
  }
}

// A wrong use is neither success nor drift (1, which a detection script reads as "remediate"):
// the usage and its own code, with nothing on standard output.
TEST(kovi_document, a_wrong_use_of_test_or_apply_shows_the_usage_and_exits_with_4) {
  // No document, two documents, and an option without a document. The files needn't exist, since
  // the number of arguments is refused before any of them could matter.
  const std::vector<std::vector<std::wstring>> uses = {
      {L"test"}, {L"test", L"a.json", L"b.json"}, {L"apply"}, {L"apply", L"-", L"-"}, {L"test", L"--dsc"}};
  for (const std::vector<std::wstring> &use : uses) {
    // The last argument and the count tell the cases apart: "- 3" is apply with two documents.
    SCOPED_TRACE(utf8(use.back()) + " " + std::to_string(use.size()));
    run_result wrong = run_kovi(use);
    EXPECT_EQ(wrong.exit_code, 4u);
    EXPECT_EQ(wrong.out_bytes, "");
    // The line for test is looked for even when apply was misused, so the usage must show it in
    // both cases.
    EXPECT_NE(wrong.err.find(L"kovi test <file>|-"), std::wstring::npos) << utf8(wrong.err);
  }
}

// Compares the printed schema with the settings table row by row, up to the row without a name. A
// setting added to the table is thus checked here without a change to the test.
TEST(kovi_document, schema_describes_every_setting_of_the_table) {
  run_result printed = run_kovi({L"schema"});
  ASSERT_EQ(printed.exit_code, 0u);
  json schema = parsed(printed);
  ASSERT_TRUE(schema.is_object()) << printed.out_bytes;
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(schema["required"], json::parse("[\"name\"]"));
  const json &properties = schema["properties"];
  for (const char *canonical : {"name", "_exist", "_inDesiredState", "password"})
    EXPECT_TRUE(properties.contains(canonical)) << canonical;
  // The two flags are opposites: the state is something kovi reports, while a password goes in and
  // does not come out.
  EXPECT_EQ(properties["_inDesiredState"]["readOnly"], true);
  EXPECT_EQ(properties["password"]["writeOnly"], true);
  for (const settings_t *row = settings; row->name; ++row) {
    std::string name = text_of(row->name);
    // The service's key name is the document's "name".
    if (names_equal(row->name, L"Name")) {
      EXPECT_FALSE(properties.contains(name));
      continue;
    }
    // Must stop the test when the key is missing: properties is a const reference, and operator[]
    // on a const object has undefined behaviour for a key that isn't there.
    ASSERT_TRUE(properties.contains(name)) << name;
    // The order decides. A setting with subparameters is an object whatever its registry type,
    // then come the numbers, and of the texts those with several lines are arrays.
    const char *type = row->additional & SETTING_SUBPARAM_SET ? "object"
        : row->type == REG_DWORD                              ? "integer"
        : row->additional & SETTING_MULTILINE                 ? "array"
                                                              : "string";
    EXPECT_EQ(properties[name]["type"], type) << name;
    if (row->type == REG_DWORD) {
      EXPECT_EQ(properties[name]["default"], row->default_value.number) << name;
      EXPECT_EQ(properties[name]["minimum"], row->limits.minimum) << name;
      EXPECT_EQ(properties[name]["maximum"], row->limits.maximum) << name;
    } else if (row->limits.capacity) {
      // The capacity counts the terminator, so one of 256 allows 255 characters. A capacity of 0
      // states no length, and the row isn't checked for one.
      EXPECT_EQ(properties[name]["maxLength"], row->limits.capacity - 1) << name;
    }
    if (row->additional & SETTING_REQUIRED) { EXPECT_EQ(properties[name]["minLength"], 1) << name; }
  }
  // The words are listed, and taken in any letter case by a pattern beside them.
  EXPECT_EQ(properties["Start"]["allOf"][1]["anyOf"][0]["enum"].size(), 4u);
  // The four exit actions are listed in a fixed order, which an array comparison includes.
  EXPECT_EQ(properties["AppExit"]["additionalProperties"]["anyOf"][0]["enum"],
            json::parse("[\"Restart\", \"Ignore\", \"Exit\", \"Suicide\"]"));
  // Property names in a schema match exactly, so a key such as appthrottle is described through
  // this pattern, which allows both cases of every letter.
  EXPECT_TRUE(schema["patternProperties"].contains("^[Aa][Pp][Pp][Tt][Hh][Rr][Oo][Tt][Tt][Ll][Ee]$"));
}

// Looks at one service in the list twice, stopped and then running, because the state and the
// process id are what changes between the two.
TEST(kovi_document, list_json_names_the_services_with_state_pid_and_application) {
  const std::wstring name = unique_name(L"kovidoc");
  removed_at_end guard(name);
  ASSERT_EQ(run_kovi({L"install", name, testapp_exe(), L"--wait"}).exit_code, 0u);
  // The list covers other services on the machine too, so the entry is found by name. A service
  // that isn't listed gives a null value, which differs from any expected entry.
  auto entry_of = [&](const json &list) {
    for (const json &entry : list)
      if (entry.value("name", "") == text_of(name)) return entry;
    return json();
  };
  run_result stopped = run_kovi({L"list", L"--json"});
  ASSERT_EQ(stopped.exit_code, 0u) << utf8(stopped.err);
  EXPECT_EQ(entry_of(parsed(stopped)),
            json::parse("{\"name\": \"" + text_of(name) + "\", \"state\": \"SERVICE_STOPPED\", \"pid\": 0, " +
                        "\"application\": " + json(text_of(testapp_exe())).dump() + "}"));
  ASSERT_EQ(run_kovi({L"start", name}).exit_code, 0u);
  json running = entry_of(parsed(run_kovi({L"list", L"--json"})));
  EXPECT_EQ(running["state"], "SERVICE_RUNNING");
  EXPECT_GT(running["pid"].get<DWORD>(), 0u);
  // An option that list doesn't know must fail instead of falling back to the plain list.
  EXPECT_EQ(run_kovi({L"list", L"--yaml"}).exit_code, 1u);
}

// The manifest a DSC v3 engine finds beside kovi.exe, and each of its operations run as the
// manifest states, with the instance as one compact JSON object on standard input.
TEST(kovi_dsc_resource, the_manifest_has_the_required_keys_and_each_operation_does_what_dsc_expects) {
  // Read from beside the test program. A missing or broken manifest ends as a value that isn't an
  // object, and the next line stops there.
  json manifest = json::parse(read_file_bytes(module_directory() + L"\\kovi.dsc.resource.json"), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["$schema"], "https://aka.ms/dsc/schemas/v3/bundled/resource/manifest.json");
  // The type is one to three words joined by dots, then a slash and a name: Owner.Group/Name
  // passes, a name without a slash doesn't.
  EXPECT_TRUE(std::regex_match(manifest.value("type", ""), std::regex(R"(^\w+(\.\w+){0,2}/\w+$)")));
  // Three numbers with an optional pre-release and build part: 1.2.3 and 1.2.3-rc.1+5 pass, 1.2
  // doesn't.
  EXPECT_TRUE(std::regex_match(manifest.value("version", ""),
                               std::regex(R"(^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)")));
  for (const char *operation : {"get", "set", "test", "export"}) {
    SCOPED_TRACE(operation);
    ASSERT_TRUE(manifest[operation].is_object());
    EXPECT_EQ(manifest[operation]["executable"], "kovi");
    for (const json &argument : manifest[operation]["args"]) EXPECT_TRUE(argument.is_string());
    EXPECT_EQ(manifest[operation]["input"], "stdin");
  }
  // What the manifest promises here is carried out below: a set that finds nothing to do returns
  // an empty list of differences, and a set with "_exist": false removes the service.
  EXPECT_EQ(manifest["set"]["implementsPretest"], true);
  EXPECT_EQ(manifest["set"]["handlesExist"], true);
  EXPECT_EQ(manifest["set"]["return"], "stateAndDiff");
  EXPECT_EQ(manifest["test"]["return"], "stateAndDiff");
  EXPECT_EQ(manifest["schema"]["command"]["executable"], "kovi");

  const std::wstring name = unique_name(L"kovidsc");
  removed_at_end guard(name);
  // Runs the program and arguments as the manifest gives them, so an error in the manifest shows
  // as a failing operation. The schema's command sits one level deeper than the others. A null
  // instance, used for export and schema, leaves the standard input unset.
  auto run_operation = [&](const std::string &operation, const json &instance) {
    const json &command = operation == "schema" ? manifest["schema"]["command"] : manifest[operation];
    std::vector<std::wstring> arguments;
    for (const json &argument : command["args"]) arguments.push_back(widen(argument.get<std::string>()));
    run_options options;
    if (!instance.is_null()) options.input = instance.dump();
    run_result result = run_program(
        module_directory() + L"\\" + widen(command["executable"].get<std::string>()) + L".exe", arguments, options);
    // Every service on the machine is exported, those of tests running beside this one too: one of
    // them that can't be read fails the export without being this test's business.
    bool another_service_unreadable =
        operation == "export" && result.exit_code == 1 && result.err.find(name) == std::wstring::npos;
    // The exception is narrow: it takes an export that ended with 1 and whose error output doesn't
    // name this test's service. Any other failure counts.
    if (!another_service_unreadable) { EXPECT_EQ(result.exit_code, 0u) << operation << ": " << utf8(result.err); }
    return result;
  };
  auto operate = [&](const std::string &operation, const json &instance) {
    return parsed_lines(run_operation(operation, instance));
  };
  const json key = {{"name", text_of(name)}};
  const json desired = {{"name", text_of(name)},
                        {"Application", text_of(testapp_exe())},
                        {"AppThrottle", 2500},
                        {"Start", "SERVICE_DEMAND_START"}};

  // Asking for a service that doesn't exist is a success with "_exist": false, not an error.
  EXPECT_EQ(operate("get", key),
            std::vector<json>{json::parse("{\"name\": " + key["name"].dump() + ", \"_exist\": false}")});
  std::vector<json> missing = operate("test", desired);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0]["_inDesiredState"], false);
  // For an absent service the list of differences holds "_exist" alone, not all the settings it
  // would also lack.
  EXPECT_EQ(missing[1], json::parse("[\"_exist\"]"));

  std::vector<json> created = operate("set", desired);
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0]["_exist"], true);
  EXPECT_EQ(created[0]["AppThrottle"], 2500);
  EXPECT_EQ(created[0]["Start"], "SERVICE_DEMAND_START");
  // The list may name settings besides "_exist" after an install, so the entry is searched for
  // instead of comparing the whole list.
  EXPECT_NE(std::find(created[1].begin(), created[1].end(), "_exist"), created[1].end()) << created[1].dump();
  std::vector<json> again = operate("set", desired);
  ASSERT_EQ(again.size(), 2u);
  // The empty list says that the second set found the wanted state and changed nothing.
  EXPECT_EQ(again[1], json::array());

  std::vector<json> state = operate("get", key);
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0]["AppThrottle"], 2500);
  EXPECT_EQ(state[0]["_exist"], true);
  std::vector<json> in_state = operate("test", desired);
  ASSERT_EQ(in_state.size(), 2u);
  EXPECT_EQ(in_state[0]["_inDesiredState"], true);
  EXPECT_EQ(in_state[1], json::array());

  // The drift is made with an ordinary kovi command. The state line then holds what the machine
  // has, 3000, and the second line just the name of what differs, not the wanted 2500.
  ASSERT_EQ(run_kovi({L"set", name, L"AppThrottle", L"3000"}).exit_code, 0u);
  std::vector<json> drift = operate("test", desired);
  ASSERT_EQ(drift.size(), 2u);
  EXPECT_EQ(drift[0]["_inDesiredState"], false);
  EXPECT_EQ(drift[0]["AppThrottle"], 3000);
  EXPECT_EQ(drift[1], json::parse("[\"AppThrottle\"]"));

  bool exported = false;
  // Export writes one instance a line, other services on the machine among them, so each line is
  // checked for its form and searched for this test's name.
  for (const json &instance : operate("export", json())) {
    EXPECT_TRUE(instance.is_object() && instance.contains("name")) << instance.dump();
    exported = exported || instance.value("name", "") == text_of(name);
  }
  EXPECT_TRUE(exported);

  // The output is parsed as one value, not line by line, so the schema may span several lines.
  json schema = parsed(run_operation("schema", json()));
  EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_TRUE(schema["properties"].contains("_exist"));
  EXPECT_TRUE(schema["properties"].contains("_inDesiredState"));

  // The name and "_exist": false are all a removal needs. The state printed afterwards must say
  // that the service is gone, with "_exist" as the one difference.
  json absent = key;
  absent["_exist"] = false;
  std::vector<json> removed = operate("set", absent);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(removed[0]["_exist"], false);
  EXPECT_EQ(removed[1], json::parse("[\"_exist\"]"));
  EXPECT_TRUE(wait_until(20000, [&] { return service_gone(name); }));
}
