// The two pure parts of `kovi list`: recognising kovi's binary in a binary path, and the lines it
// prints for a console and for a script.
#include <gtest/gtest.h>

#include "scm.h"
#include "harness/console.h"

#include <string>
#include <vector>

TEST(runs_program, finds_the_program_of_quoted_and_unquoted_binary_paths) {
  struct case_t {
    const wchar_t *binary;
    bool kovi;
  };
  // Quotes settle where the program ends, and a missing closing quote is tolerated. Without quotes
  // a blank may belong to the path or precede an argument: C:\Program Files\kovi\kovi.exe -x
  // counts, while svchost.exe -k kovi.exe does not, because its program ends earlier. The file
  // name must match as a whole, so notkovi.exe and a folder called kovi.exe do not count.
  const case_t cases[] = {
      {L"\"C:\\Program Files\\kovi\\kovi.exe\"", true},
      {L"\"C:\\Program Files\\kovi\\KOVI.EXE\" --flag", true},
      {L"C:\\kovi\\kovi.exe", true},
      {L"C:\\Program Files\\kovi\\kovi.exe -x", true},
      {L"  \"C:\\kovi\\kovi.exe\"", true},
      {L"kovi.exe", true},
      {L"C:/tools/kovi.exe", true},
      {L"\"C:\\kovi\\kovi.exe", true},
      {L"\"C:\\kovi\\notkovi.exe\"", false},
      {L"\"C:\\kovi.exe\\app.exe\"", false},
      {L"C:\\kovi.exe.old\\app.exe", false},
      {L"C:\\Windows\\system32\\svchost.exe -k kovi.exe", false},
      {L"\"C:\\app\\app.exe\" C:\\kovi\\kovi.exe", false},
      {L"C:\\kovi\\kovi", false},
      {L"", false},
  };
  for (const case_t &c : cases) EXPECT_EQ(runs_program(c.binary, L"kovi.exe"), c.kovi) << utf8(c.binary);
  EXPECT_TRUE(runs_program(L"\"D:\\svc\\helper.exe\" arg", L"helper.exe"));
  // A missing binary path is an ordinary "no", so callers need not test for null first.
  EXPECT_FALSE(runs_program(nullptr, L"kovi.exe"));
  // Only the ASCII letters are folded, as in every name comparison.
  EXPECT_FALSE(runs_program(L"C:\\k\\kövi.exe", L"kÖvi.exe"));
}

namespace {

// The column headings of the catalogue in the user's language, one per line of the message.
std::vector<std::wstring> headings() {
  std::vector<std::wstring> words;
  message_text text = load_message_text(MSG_LIST_HEADINGS);
  std::wstring all = text ? text.get() : L"";
  // A line break at the very end adds no empty heading: for "A\r\nB\r\n" the start moves from 0 to
  // 3 to 6, which is the size, and the loop ends with two words.
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find(L"\r\n", start);
    if (end == std::wstring::npos) end = all.size();
    words.push_back(all.substr(start, end - start));
    start = end + 2;
  }
  return words;
}

std::wstring padded(const std::wstring &text, size_t width, bool right = false) {
  // The comparison comes before the subtraction because the sizes are unsigned. Text wider than
  // the column is kept whole.
  std::wstring blanks(width > text.size() ? width - text.size() : 0, L' ');
  return right ? blanks + text : text + blanks;
}

// The rows mix a long name, a stopped service with process 0 and a path with an unexpanded
// variable, which must be printed as it is.
const listed_service ROWS[] = {
    {L"web", SERVICE_RUNNING, 4242, L"C:\\web\\server.exe"},
    {L"a-much-longer-service-name", SERVICE_STOPPED, 0, L"C:\\Program Files\\App\\app.exe"},
    {L"paused", SERVICE_PAUSED, 7, L"%SystemRoot%\\x.exe"},
};

}  // namespace

TEST(print_service_list, gives_scripts_one_tab_separated_line_per_service_without_heading) {
  captured_output output;
  print_service_list(stdout, ROWS, std::size(ROWS), false);
  EXPECT_EQ(output.out(),
            L"web\tSERVICE_RUNNING\t4242\tC:\\web\\server.exe\r\n"
            L"a-much-longer-service-name\tSERVICE_STOPPED\t0\tC:\\Program Files\\App\\app.exe\r\n"
            L"paused\tSERVICE_PAUSED\t7\t%SystemRoot%\\x.exe\r\n");
  EXPECT_EQ(output.err(), L"");
}

TEST(print_service_list, aligns_the_columns_under_a_heading_on_a_console) {
  std::vector<std::wstring> words = headings();
  ASSERT_EQ(words.size(), 4u);
  size_t name = std::max<size_t>(words[0].size(), 26), state = std::max<size_t>(words[1].size(), 15),
         pid = std::max<size_t>(words[2].size(), 4);
  auto line = [&](const std::wstring &a, const std::wstring &b, const std::wstring &c, const std::wstring &d) {
    return padded(a, name) + L"  " + padded(b, state) + L"  " + padded(c, pid, true) + L"  " + d + L"\r\n";
  };
  captured_output output;
  print_service_list(stdout, ROWS, std::size(ROWS), true);
  EXPECT_EQ(output.out(),
            line(words[0], words[1], words[2], words[3]) +
                line(L"web", L"SERVICE_RUNNING", L"4242", L"C:\\web\\server.exe") +
                line(L"a-much-longer-service-name", L"SERVICE_STOPPED", L"0", L"C:\\Program Files\\App\\app.exe") +
                line(L"paused", L"SERVICE_PAUSED", L"7", L"%SystemRoot%\\x.exe"));
}

TEST(print_service_list, says_so_on_a_console_when_there_is_no_service_and_prints_nothing_for_scripts) {
  {
    // The block ends this capture before the next one begins.
    captured_output output;
    print_service_list(stdout, nullptr, 0, true);
    EXPECT_EQ(output.out(), expected_message(MSG_LIST_NONE));
  }
  captured_output output;
  print_service_list(stdout, nullptr, 0, false);
  // A script gets no lines for no services, so it never has to tell a notice from an entry.
  EXPECT_EQ(output.out(), L"");
}
