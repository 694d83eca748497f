// How `kovi dump` writes a word for a command prompt: the real prompt (cmd.exe) reads each line
// and hands the words to a program, which must get them back exactly.
#include <gtest/gtest.h>

#include "settings.h"
#include "harness/harness.h"

#include <string>
#include <vector>

namespace {

std::wstring cmd_exe() {
  wchar_t system[MAX_PATH] = {};
  GetSystemDirectoryW(system, MAX_PATH);
  return std::wstring(system) + L"\\cmd.exe";
}

std::wstring line_of(const std::vector<std::wstring> &words) {
  prompt_line line = {};
  for (const std::wstring &word : words) EXPECT_TRUE(prompt_line_word(&line, word.c_str()));
  std::wstring text = line.text ? line.text : L"";
  prompt_line_free(&line);
  return text;
}

// The words the test application gets when the prompt runs the line (its arg[i]= lines).
std::vector<std::wstring> words_through_prompt(const std::wstring &line, DWORD *exit_code) {
  run_options options;
  // A variable the prompt would expand if it were not protected.
  options.environment = {L"KOVI_DUMP_DEFINED=expanded"};
  options.command_line = L"cmd.exe /d /s /c \"" + line + L"\"";
  run_result run = run_program(cmd_exe(), {}, options);
  *exit_code = run.exit_code;
  std::vector<std::wstring> words;
  std::string out = run.out_bytes;
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string text = out.substr(start, end - start);
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.rfind("arg[", 0) == 0) words.push_back(widen(text.substr(text.find('=') + 1)));
    start = end + 1;
  }
  return words;
}

}  // namespace

TEST(prompt_line_word, gives_every_word_back_through_the_command_prompt) {
  const std::vector<std::wstring> nasty = {
      L"plain",
      L"two words",
      L"",
      L"\"",
      L"\"\"",
      L"a\"b",
      L"\"quoted\"",
      L"trail\\",
      L"C:\\dir with space\\",
      L"\\\\server\\share",
      L"\\\"",
      L"\\\\\"",
      L"e&f",
      L"(p)|<q>",
      L"a^b",
      L"^^",
      L"\"&\"",
      L"x\"y\"z & \"(1)\"",
      L"a\"b(c)d\"e",
      L"\"(\")\"",
      L"50%",
      L"%",
      L"%%",
      L"\"%\"",
      L"%KOVI_DUMP_DEFINED%",
      L"\"%KOVI_DUMP_DEFINED%\"",
      L"a\"%KOVI_DUMP_DEFINED%\"b",
      L"%KOVI_DUMP_DEFINED:e=x%",
      L"%KOVI_NOT_DEFINED%",
      L"\\%KOVI_DUMP_DEFINED%\\\"",
      L"He said \"hi\" & left (a|b) <c> ^d %KOVI_DUMP_DEFINED% 100%",
      L"PATH=%PATH%;C:\\x",
      L"!x!",
      L"\u00fc\u20ac",
      L"tab\there",
      L"--config \"C:\\My Files\\app.conf\" --level=5",
  };
  std::vector<std::wstring> words = {testapp_exe(), L"--print-args", L"--"};
  words.insert(words.end(), nasty.begin(), nasty.end());
  std::wstring line = line_of(words);
  DWORD exit_code = 99;
  std::vector<std::wstring> got = words_through_prompt(line, &exit_code);
  EXPECT_EQ(exit_code, 0u) << utf8(line);
  ASSERT_EQ(got.size(), words.size()) << utf8(line);
  // arg[0] is the program as the prompt found it.
  for (size_t i = 1; i < words.size(); ++i) EXPECT_EQ(got[i], words[i]) << utf8(words[i]) << "\n" << utf8(line);
}

TEST(prompt_line_word, leaves_plain_words_bare_and_quotes_only_what_needs_it) {
  EXPECT_EQ(line_of({L"kovi", L"set", L"web", L"AppThrottle", L"2500"}), L"kovi set web AppThrottle 2500");
  EXPECT_EQ(line_of({L"C:\\Program Files\\app.exe"}), L"\"C:\\Program Files\\app.exe\"");
  EXPECT_EQ(line_of({L"a\"b"}), L"\"a\\\"b\"");
  // A percent sign stands between quotes of its own, so that no variable name can follow it.
  EXPECT_EQ(line_of({L"%TEMP%\\x"}), L"\"\"%\"TEMP\"%\"\\x\"");
}
