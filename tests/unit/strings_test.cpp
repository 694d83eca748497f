#include <gtest/gtest.h>

#include "entry.h"

#include <string>

TEST(names_equal, folds_only_ascii_letters_and_never_matches_prefixes) {
  struct row {
    const wchar_t *a, *b;
    bool equal;
  };
  const row rows[] = {
      {L"start", L"start", true},
      {L"START", L"start", true},
      {L"StArT", L"sTaRt", true},
      {L"star", L"start", false},
      {L"starts", L"start", false},
      {L"", L"", true},
      {L"", L"start", false},
      {L"\u00c9t\u00e9", L"\u00e9t\u00e9", false},
      {L"\u00e9t\u00e9", L"\u00e9t\u00e9", true},
      {L"[", L"{", false},
      {L"@", L"`", false},
      {L"AppThrottle", L"appthrottle", true},
  };
  for (const row &r : rows) EXPECT_EQ(names_equal(r.a, r.b), r.equal) << "'" << r.a << "' vs '" << r.b << "'";
}

TEST(parse_unsigned, takes_decimal_or_hexadecimal_and_refuses_signs_blanks_and_overflow) {
  struct row {
    const wchar_t *text;
    number_parse result;
    unsigned long value;
  };
  const row rows[] = {
      {L"0x10", number_parse::parsed, 16},
      {L"0X1f", number_parse::parsed, 31},
      // A leading 0 is decimal, as every number kovi reads.
      {L"010", number_parse::parsed, 10},
      {L"10", number_parse::parsed, 10},
      {L"10s", number_parse::not_a_number, 10},
      {L"", number_parse::no_text, 12345},
      {L"  42", number_parse::not_a_number, 12345},
      {L"+7", number_parse::not_a_number, 12345},
      {L"-5", number_parse::not_a_number, 12345},
      {L"-0", number_parse::not_a_number, 12345},
      {L"\t1", number_parse::not_a_number, 12345},
      {L"4294967295", number_parse::parsed, 4294967295ul},
      {L"4294967296", number_parse::too_big, 12345},
      {L"99999999999999", number_parse::too_big, 12345},
      {L"0x100000000", number_parse::too_big, 12345},
      {L"12 ", number_parse::not_a_number, 12},
      {L"abc", number_parse::not_a_number, 12345},
      {L"09", number_parse::parsed, 9},
      {L"0x", number_parse::not_a_number, 12345},
      {L"0x 5", number_parse::not_a_number, 12345},
      {L"0x-5", number_parse::not_a_number, 12345},
      {L"0x0x5", number_parse::not_a_number, 0},
  };
  for (const row &r : rows) {
    unsigned long value = 12345;
    EXPECT_EQ(parse_unsigned(r.text, &value), r.result) << "'" << r.text << "'";
    EXPECT_EQ(value, r.value) << "'" << r.text << "'";
  }
  unsigned long untouched = 12345;
  EXPECT_EQ(parse_unsigned(nullptr, &untouched), number_parse::no_text);
  EXPECT_EQ(untouched, 12345ul);
}

TEST(cut_to_directory, keeps_a_drive_roots_separator_and_ignores_a_leading_one) {
  struct row {
    const wchar_t *path, *directory;
  };
  const row rows[] = {
      {L"C:\\dir\\app.exe", L"C:\\dir"},
      {L"C:\\app.exe", L"C:\\"},
      {L"app.exe", L""},
      {L"/app", L""},
      {L"\\app", L""},
      {L"C:/dir/sub/app.exe", L"C:/dir/sub"},
      {L"\\\\server\\share\\app.exe", L"\\\\server\\share"},
      {L"", L""},
  };
  for (const row &r : rows) {
    std::wstring buffer = r.path;
    cut_to_directory(buffer.data());
    EXPECT_STREQ(buffer.c_str(), r.directory) << "'" << r.path << "'";
  }
}

TEST(file_extension, is_the_last_dot_of_the_last_part_or_the_end) {
  struct row {
    const wchar_t *path, *extension;
  };
  const row rows[] = {
      {L"C:\\logs\\out.log", L".log"}, {L"out.tar.gz", L".gz"},
      {L"C:\\logs.d\\out", L""},       {L"out.", L"."},
      {L".profile", L".profile"},      {L"C:\\my app.v2\\x.txt", L".txt"},
      {L"name.part two", L""},         {L"", L""},
  };
  for (const row &r : rows) EXPECT_STREQ(file_extension(r.path), r.extension) << "'" << r.path << "'";
  const wchar_t *bare = L"C:\\logs\\out";
  EXPECT_EQ(file_extension(bare), bare + wcslen(bare));
}

TEST(elevated_parameters, hands_over_the_arguments_exactly_as_typed) {
  struct row {
    const wchar_t *command_line, *program_name, *parameters;
  };
  const row rows[] = {
      {L"kovi install svc C:\\app.exe", L"kovi", L"install svc C:\\app.exe"},
      {L"\"C:\\Program Files\\kovi\\kovi.exe\" install svc \"C:\\my app\\a.exe\" -x \"y z\"",
       L"C:\\Program Files\\kovi\\kovi.exe", L"install svc \"C:\\my app\\a.exe\" -x \"y z\""},
      {L"\"kovi.exe\" remove svc", L"kovi.exe", L"remove svc"},
      {L"kovi.exe   edit  svc", L"kovi.exe", L"edit  svc"},
      {L"kovi.exe\tedit svc", L"kovi.exe", L"edit svc"},
      {L"kovi.exe", L"kovi.exe", L""},
      {L"\"C:\\kovi dir\\kovi.exe\"", L"C:\\kovi dir\\kovi.exe", L""},
      {L"\"C:\\kovi", L"C:\\kovi", L""},
      // Quotes in the middle of the name protect its blank, for a runtime that reads them so...
      {L"C:\\\"kovi dir\"\\kovi.exe install x app", L"C:\\kovi dir\\kovi.exe", L"install x app"},
      {L"C:\\k\"o v\"i.exe\"x y\" z", L"C:\\ko vi.exex y", L"z"},
      // ...and not for one that ends an unquoted name at the first blank.
      {L"C:\\\"kovi dir\"\\kovi.exe install", L"C:\\\"kovi", L"dir\"\\kovi.exe install"},
      // A closing quote ends a quoted name without a blank after it, for a runtime that reads it so...
      {L"\"C:\\kovi\\kovi.exe\"install x", L"C:\\kovi\\kovi.exe", L"install x"},
      // ...and not for one that goes on to the next blank.
      {L"\"C:\\kovi\\kovi.exe\"install x", L"C:\\kovi\\kovi.exeinstall", L"x"},
  };
  for (const row &r : rows)
    EXPECT_STREQ(elevated_parameters(r.command_line, r.program_name), r.parameters) << r.command_line;
}

TEST(edit_group, elevates_only_an_unopened_edit_with_just_a_service_name_for_a_non_administrator) {
  struct row {
    int result;
    bool administrator;
    int argc;
    bool elevate;
  };
  const row rows[] = {
      {3, false, 3, true},  // kovi edit svc
      {3, true, 3, false},  // already an administrator
      {3, false, 5, false},  // kovi set svc AppThrottle 0
      {1, false, 3, false},  // another failure
      {0, false, 3, false},
  };
  for (const row &r : rows)
    EXPECT_EQ(edit_needs_elevation(r.result, r.administrator, r.argc), r.elevate)
        << r.result << " " << r.administrator << " " << r.argc;
}

TEST(wipe_arguments, zeroes_every_argument_over_its_whole_length) {
  wchar_t program[] = L"kovi.exe", verb[] = L"set", name[] = L"svc", setting[] = L"ObjectName", user[] = L".\\user",
          password[] = L"p\u00e4ssw0rd";
  wchar_t *argv[] = {program, verb, name, setting, user, password};
  wipe_arguments(static_cast<int>(std::size(argv)), argv);
  for (wchar_t *argument : argv) EXPECT_EQ(argument[0], L'\0');
  for (wchar_t c : password) EXPECT_EQ(c, L'\0');
  for (wchar_t c : program) EXPECT_EQ(c, L'\0');
}
