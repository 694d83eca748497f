/*
 * Exercises how environment blocks are copied, applied, replaced, restored and tried on a new
 * process, and how a file of NAME=value lines is parsed. Several block tests change the real
 * environment of the test process, then judge the result by single variables or by a sorted
 * snapshot. That environment is shared with later tests in the same process, so each change has to
 * be undone before its test ends. Blocks are written as string literals with \0 after each entry;
 * the literal's own terminator supplies the last null that closes the block.
 */
#include <gtest/gtest.h>

#include "config.h"
#include "owned.h"
#include "harness/harness.h"
#include "harness/seams.h"

#include <algorithm>
#include <string>
#include <vector>

// The import slot through which the code under test calls CreateProcessW; the refusal test swaps
// it, because Wine accepts every environment block.

namespace {

std::vector<std::wstring> entries_of(const wchar_t *block) {
  std::vector<std::wstring> entries;
  // Each step jumps over an entry and its null, and an empty entry ends the walk: in A=1\0B=2\0\0
  // it moves 4 characters to B=2, then 4 more to the closing null. A null block gives an empty
  // list.
  for (const wchar_t *entry = block; entry && *entry; entry += wcslen(entry) + 1) entries.emplace_back(entry);
  return entries;
}

std::vector<std::wstring> process_environment() {
  wchar_t *block = GetEnvironmentStringsW();
  std::vector<std::wstring> entries = entries_of(block);
  FreeEnvironmentStringsW(block);
  // Sorting lets two snapshots compare equal whatever order the variables were set in.
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The variable's value, or "(unset)".
std::wstring variable(const wchar_t *name) {
  // 32767 characters is the largest size Windows allows a variable, so one call is enough.
  std::vector<wchar_t> value(32767);
  // An empty value also returns length 0. Without this reset, an ERROR_ENVVAR_NOT_FOUND left by an
  // earlier call could make a variable that is set but empty look unset.
  SetLastError(0);
  DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (!length && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return L"(unset)";
  return std::wstring(value.data(), length);
}

// Puts the process environment back as it was when the test began, whatever the test did.
struct saved_environment {
  // The snapshot is taken at construction, so the object must be declared before the first change.
  // It owns the block until the destructor, and a test may restore from it earlier as well.
  wchar_t *block = GetEnvironmentStringsW();
  ~saved_environment() {
    restore_environment(block);
    FreeEnvironmentStringsW(block);
  }
};

}  // namespace

TEST(environment_blocks, copy_and_skip_hidden_entries) {
  const wchar_t block[] = L"=C:=C:\\dir\0=D:=D:\\\0A=1\0B=2\0";
  wchar_t *copy = copy_environment_block(block);
  ASSERT_NE(copy, nullptr);
  // std::size counts the literal's own terminator, so the comparison covers the embedded nulls and
  // the closing one, which a plain string compare would miss.
  EXPECT_EQ(std::wstring(copy, std::size(block)), std::wstring(block, std::size(block)));
  heap_free(copy);
  EXPECT_EQ(copy_environment_block(nullptr), nullptr);
  // A block without entries is treated like no block: the result is null, not an empty copy.
  EXPECT_EQ(copy_environment_block(L"\0"), nullptr);

  EXPECT_EQ(entries_of(skip_hidden_entries(block)), (std::vector<std::wstring>{L"A=1", L"B=2"}));
  // Only leading ones are hidden entries.
  EXPECT_EQ(entries_of(skip_hidden_entries(L"A=1\0=C:=C:\\\0")), (std::vector<std::wstring>{L"A=1", L"=C:=C:\\"}));
  EXPECT_EQ(skip_hidden_entries(nullptr), nullptr);
}

TEST(environment_blocks, expand_with_the_process_environment) {
  SetEnvironmentVariableW(L"KOVI_TEST_X", L"ex");
  wchar_t *text = expand_environment_string(L"%KOVI_TEST_X%-%KOVI_TEST_UNDEFINED%");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, L"ex-%KOVI_TEST_UNDEFINED%");
  heap_free(text);
  SetEnvironmentVariableW(L"KOVI_TEST_X", nullptr);
}

TEST(environment_blocks, extra_entries_build_on_earlier_ones) {
  saved_environment saved;
  SetEnvironmentVariableW(L"KOVI_TEST_GONE", L"x");
  // Entries take effect one by one: A is 1 by the time B is expanded, so %KOVI_TEST_A%2 becomes
  // 12. The entry without an equals sign is passed over and does not stop the ones behind it.
  const wchar_t block[] = L"KOVI_TEST_A=1\0KOVI_TEST_B=%KOVI_TEST_A%2\0KOVI_TEST_EMPTY=\0NO_EQUALS\0KOVI_TEST_C=3\0";
  EXPECT_EQ(apply_environment_block(block, true), 0);
  EXPECT_EQ(variable(L"KOVI_TEST_B"), L"12");
  // An empty value is set, and the entry after it is applied too.
  std::vector<std::wstring> now = process_environment();
  EXPECT_NE(std::find(now.begin(), now.end(), L"KOVI_TEST_EMPTY="), now.end());
  EXPECT_EQ(variable(L"KOVI_TEST_C"), L"3");
  EXPECT_EQ(variable(L"NO_EQUALS"), L"(unset)");
  EXPECT_EQ(variable(L"KOVI_TEST_GONE"), L"x");

  // With false the named variables are removed and the text after the equals sign is ignored. An
  // entry without one removes nothing, so KOVI_TEST_C keeps its 3.
  EXPECT_EQ(apply_environment_block(L"KOVI_TEST_A=anything\0KOVI_TEST_C\0", false), 0);
  EXPECT_EQ(variable(L"KOVI_TEST_A"), L"(unset)");
  EXPECT_EQ(variable(L"KOVI_TEST_C"), L"3");
}

TEST(environment_blocks, replacement_keeps_references_to_variables_it_removed) {
  std::vector<std::wstring> before = process_environment();
  std::wstring path = variable(L"PATH");
  ASSERT_NE(path, L"(unset)");
  {
    saved_environment saved;
    const wchar_t block[] = L"=C:=C:\\\0PATH=%PATH%;C:\\bin\0KOVI_TEST_A=1\0";
    // The old variables are gone before the new ones are expanded, so %PATH% finds nothing and
    // stays as text.
    EXPECT_EQ(replace_environment(block), 0);
    std::vector<std::wstring> replaced = process_environment();
    // Read before anything else can look at the emptied environment.
    std::wstring replaced_path = variable(L"PATH");
    std::wstring replaced_a = variable(L"KOVI_TEST_A");
    // Restored ahead of the checks, so that they run with a full environment; the destructor then
    // restores a second time.
    restore_environment(saved.block);
    EXPECT_EQ(replaced_path, L"%PATH%;C:\\bin");
    EXPECT_EQ(replaced_a, L"1");
    std::vector<std::wstring> visible;
    for (const std::wstring &entry : replaced)
      if (entry[0] != L'=') visible.push_back(entry);
    EXPECT_EQ(visible, (std::vector<std::wstring>{L"KOVI_TEST_A=1", L"PATH=%PATH%;C:\\bin"}));
  }
  // What a launch does afterwards: the saved environment back, entry for entry.
  EXPECT_EQ(process_environment(), before);
  EXPECT_EQ(variable(L"PATH"), path);
}

TEST(environment_blocks, restore_expands_references_to_restored_variables) {
  std::vector<std::wstring> before = process_environment();
  SetEnvironmentVariableW(L"KOVI_TEST_A", L"1");
  SetEnvironmentVariableW(L"KOVI_TEST_B", L"%KOVI_TEST_A%2");
  // The snapshot holds KOVI_TEST_B unexpanded, as %KOVI_TEST_A%2, because SetEnvironmentVariableW
  // stores text as given. The expansion to 12 comes from the restore.
  wchar_t *saved = GetEnvironmentStringsW();
  SetEnvironmentVariableW(L"KOVI_TEST_A", nullptr);
  SetEnvironmentVariableW(L"KOVI_TEST_B", nullptr);
  SetEnvironmentVariableW(L"KOVI_TEST_LATER", L"x");
  restore_environment(saved);
  FreeEnvironmentStringsW(saved);
  EXPECT_EQ(variable(L"KOVI_TEST_LATER"), L"(unset)");
  EXPECT_EQ(variable(L"KOVI_TEST_A"), L"1");
  EXPECT_EQ(variable(L"KOVI_TEST_B"), L"12");
  SetEnvironmentVariableW(L"KOVI_TEST_A", nullptr);
  SetEnvironmentVariableW(L"KOVI_TEST_B", nullptr);
  EXPECT_EQ(process_environment(), before);
}

TEST(test_environment_block, accepts_a_block_windows_can_start_with) {
  EXPECT_EQ(test_environment_block(L"A=1\0B=2\0"), environment_test::acceptable);
}

TEST(test_environment_block, gives_1_for_a_block_windows_refuses) {
  const environment_test refused = test_environment_block(L"no equals sign\0");
  // Wine never refuses a block with ERROR_INVALID_PARAMETER, and the block passes; process creation
  // is then made to answer as Windows does.
  if (!under_wine() || refused != environment_test::acceptable) {
    EXPECT_EQ(refused, environment_test::rejected);
    return;
  }
  create_process_seam seam;
  EXPECT_EQ(test_environment_block(L"no equals sign\0"), environment_test::rejected);
  // Any other creation error says nothing about the block, so it must come out as failed and not
  // as rejected.
  create_process_seam::error = ERROR_NOT_ENOUGH_MEMORY;
  EXPECT_EQ(test_environment_block(L"A=1\0"), environment_test::failed);
}

TEST(environment_file, lines_become_variables_and_the_others_are_numbered) {
  struct file_case {
    const char *what, *bytes;
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    // Numbers of the unusable lines, counted from 1. Comments and blank lines are not reported,
    // but they still count as lines.
    std::vector<unsigned> skipped;
  };
  const file_case cases[] = {
      {"plain lines", "A=1\nB=two words\n", {{L"A", L"1"}, {L"B", L"two words"}}, {}},
      {"CR LF, a mark and no last line break", "\xEF\xBB\xBFKEY=v\r\nOTHER=w", {{L"KEY", L"v"}, {L"OTHER", L"w"}}, {}},
      {"comments and blank lines", "# a comment\n\n   \n  # indented\nA=1\n", {{L"A", L"1"}}, {}},
      {"the first = splits", "URL=a=b&c=d\nEMPTY=\n", {{L"URL", L"a=b&c=d"}, {L"EMPTY", L""}}, {}},
      {"UTF-8 values", "NAME=\xC3\xA9t\xC3\xA9\n", {{L"NAME", L"\u00e9t\u00e9"}}, {}},
      {"no =, an empty key, no UTF-8",
       "A=1\nno equals\n=value\nB=\xFF\nC=3\n",
       {{L"A", L"1"}, {L"C", L"3"}},
       {2, 3, 4}},
      {"a mark only counts at the start", "A=1\n\xEF\xBB\xBF", {{L"A", L"1"}}, {2}},
      {"nothing", "", {}, {}},
  };
  for (const file_case &c : cases) {
    environment_file_t file;
    parse_environment_file(c.bytes, &file);
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    for (const environment_file_entry &entry : file.entries) entries.push_back({entry.name, entry.value});
    EXPECT_EQ(entries, c.entries) << c.what;
    EXPECT_EQ(file.skipped_lines, c.skipped) << c.what;
  }
}
