// The dialogs' small pure functions, by tables.
#include <gtest/gtest.h>

#include "gui.h"
#include "catalogue.h"
#include "harness/harness.h"

#include <string>
#include <vector>

// Each helper is called directly with plain values, so no window is opened and no test depends on
// another. Most tests hold an array of rows, one set of inputs with its expected result, and loop
// over it with EXPECT checks, so a bad row does not hide the ones after it; in most loops the
// streamed text names the row that failed. Helpers that write their result into the caller's
// memory, such as the list size, the chosen path and the filter list, work on a local copy or
// buffer.
TEST(template_language, takes_the_users_language_then_its_primary_language_then_neutral) {
  // The low ten bits of a LANGID are the primary language and the bits above them the sublanguage.
  // 3084 is 0x0C0C and 1036 is 0x040C: both have primary language 0x0C, so a Canadian French user
  // gets 1036.
  const std::vector<LANGID> main_window = {1033, 1036, 1040};
  // Here 0 takes the place of 1033, so a user without a match (1031), and an English one too, gets
  // the neutral entry.
  const std::vector<LANGID> neutral_page = {0, 1036, 1040};
  struct row {
    LANGID user;
    const std::vector<LANGID> *available;
    LANGID expected;
  };
  const row rows[] = {
      {1036, &main_window, 1036},  {1040, &main_window, 1040},  {1033, &main_window, 1033},
      {3084, &main_window, 1036},  // fr_CA
      {4108, &main_window, 1036},  // fr_CH
      {2060, &main_window, 1036},  // fr_BE
      {2064, &main_window, 1040},  // it_CH
      {1031, &main_window, 1033},  // de_DE: English
      {2057, &main_window, 1033},  // en_GB: English
      {3084, &neutral_page, 1036}, {2064, &neutral_page, 1040}, {1033, &neutral_page, 0},
      {2057, &neutral_page, 0},    {1031, &neutral_page, 0},    {1036, &neutral_page, 1036},
  };
  for (const row &r : rows)
    EXPECT_EQ(template_language(r.user, r.available->data(), r.available->size()), r.expected) << r.user;
  // A same-language entry other than the default sublanguage still beats English.
  const LANGID swiss_only[] = {1033, 4108};
  // 3084 and 4108 (0x100C) share primary language 0x0C though neither is its default sublanguage,
  // so 4108 is taken before 1033.
  EXPECT_EQ(template_language(3084, swiss_only, 2), 4108);
  const LANGID german_only[] = {1031};
  // With no match, no neutral entry and no English, the one template there is gets used rather
  // than none.
  EXPECT_EQ(template_language(1036, german_only, 1), 1031);
}

TEST(tab_after_key, steps_one_tab_round_the_end_for_the_keys_that_switch_tabs) {
  struct row {
    int current, count;
    WPARAM key;
    bool shift;
    int expected;
  };
  // Both ends wrap: Tab from 9 of 10 gives 0, Shift+Tab from 0 gives 9, and a single tab leads
  // back to itself. Shift turns only Tab round, so Page Down with it still goes forward, 3 of 4 to
  // 0. The result -1 means that nothing is switched, for another key or for a count of zero.
  const row rows[] = {
      {0, 10, VK_TAB, false, 1}, {9, 10, VK_TAB, false, 0},  {0, 10, VK_TAB, true, 9}, {3, 4, VK_NEXT, false, 0},
      {3, 4, VK_NEXT, true, 0},  {0, 4, VK_PRIOR, false, 3}, {0, 1, VK_TAB, false, 0}, {2, 10, VK_LEFT, false, -1},
      {2, 10, 'A', false, -1},   {0, 0, VK_TAB, false, -1},
  };
  for (const row &r : rows)
    EXPECT_EQ(tab_after_key(r.current, r.count, r.key, r.shift), r.expected)
        << r.current << " of " << r.count << ", key " << r.key << (r.shift ? " with shift" : "");
}

TEST(cpu_list_size, leaves_room_for_the_columns_the_processors_need) {
  // The template's list as Wine draws it: at 96 dpi 132 by 68 pixels, four 13-pixel items to a
  // 16-pixel column; at 144 dpi 198 by 104, five 20-pixel items to a 24-pixel column.
  struct layout {
    SIZE size;
    int rows, column_width, item_height;
  };
  constexpr layout at_96 = {{132, 68}, 4, 16, 13}, at_144 = {{198, 104}, 5, 24, 20};
  struct row {
    const layout *list;
    int count;
    bool resized;
    LONG width, height;
  };
  // At 96 dpi the full list holds 8 columns of 4, so 32 or more leave it alone and give false. 15
  // need 4 columns: 4 * 16 plus the 4 pixels left over in 132 make 68. Below one full column the
  // height shrinks by an item for each missing row: 3 give 68 - 13 = 55. 31 still need 8 columns,
  // so the answer is true with the size unchanged.
  const row rows[] = {
      {&at_96, 64, false, 132, 68},   {&at_96, 32, false, 132, 68},  {&at_96, 31, true, 132, 68},
      {&at_96, 15, true, 68, 68},     {&at_96, 6, true, 36, 68},     {&at_96, 4, true, 20, 68},
      {&at_96, 3, true, 20, 55},      {&at_96, 2, true, 20, 42},     {&at_96, 1, true, 20, 29},
      {&at_144, 40, false, 198, 104}, {&at_144, 39, true, 198, 104}, {&at_144, 15, true, 78, 104},
      {&at_144, 11, true, 78, 104},   {&at_144, 10, true, 54, 104},  {&at_144, 5, true, 30, 104},
      {&at_144, 2, true, 30, 44},
  };
  for (const row &r : rows) {
    // The size goes in as the present one and comes out as the new one, so each row starts from
    // its own copy of the layout's.
    SIZE size = r.list->size;
    EXPECT_EQ(cpu_list_size(r.count, r.list->rows, r.list->column_width, r.list->item_height, &size), r.resized)
        << r.count << " in rows of " << r.list->rows;
    EXPECT_EQ(size.cx, r.width) << r.count << " in rows of " << r.list->rows;
    EXPECT_EQ(size.cy, r.height) << r.count << " in rows of " << r.list->rows;
  }
}

TEST(scale_to_dpi, keeps_96_dpi_figures_and_scales_the_others) {
  struct row {
    int pixels;
    UINT dpi;
    int scaled;
  };
  // Halves round up: 13 * 144 / 96 is 19.5 and gives 20, and 7 at 144 dpi is 10.5 and gives 11.
  const row rows[] = {
      {16, 96, 16}, {13, 96, 13}, {16, 120, 20}, {16, 144, 24}, {13, 144, 20}, {16, 192, 32}, {7, 144, 11}, {0, 144, 0},
  };
  for (const row &r : rows) EXPECT_EQ(scale_to_dpi(r.pixels, r.dpi), r.scaled) << r.pixels << " at " << r.dpi;
}

TEST(directory_choice, gives_the_folder_the_user_chose) {
  struct row {
    const wchar_t *returned;
    bool is_directory;
    const wchar_t *folder;
  };
  // The last component is cut whatever word stands between the colons, and the backslash before it
  // goes too, except at a drive's root: C: alone would mean the current directory of that drive.
  const row rows[] = {
      {L"C:\\users\\:Directories:", false, L"C:\\users"},
      {L"C:\\:Directories:", false, L"C:\\"},
      {L"C:\\users\\app\\:Dossiers:", false, L"C:\\users\\app"},
      // A folder typed into the name box comes back as the file itself.
      {L"C:\\users", true, L"C:\\users"},
      {L"C:\\users\\", true, L"C:\\users"},
      {L"C:\\", true, L"C:\\"},
      {L"\\\\server\\share\\dir\\:Directories:", false, L"\\\\server\\share\\dir"},
      {L"C:\\users\\caf\u00e9\\:Directories:", false, L"C:\\users\\caf\u00e9"},
  };
  for (const row &r : rows) {
    std::wstring path = r.returned;
    directory_choice(path.data(), r.is_directory);
    // The path is shortened inside its own buffer and the string object keeps its old length, so
    // the comparison reads only up to the first null.
    EXPECT_EQ(std::wstring(path.c_str()), r.folder) << utf8(r.returned);
  }
}

TEST(filter_list, pairs_each_display_text_with_its_pattern) {
  EXPECT_STREQ(filter_pattern(MSG_FILTER_APPLICATIONS), L"*.exe;*.bat;*.cmd");
  EXPECT_STREQ(filter_pattern(MSG_FILTER_DIRECTORIES), L".");
  EXPECT_STREQ(filter_pattern(MSG_FILTER_ALL_FILES), L"*.*");
  // A number that belongs to no filter gets the pattern for all files.
  EXPECT_STREQ(filter_pattern(12345), L"*.*");

  auto text = [](DWORD id) { return std::wstring(load_message_text(id).get()); };
  // The zero ends the list of message numbers; it is not a filter itself.
  const DWORD filters[] = {MSG_FILTER_APPLICATIONS, MSG_FILTER_ALL_FILES, 0};
  wchar_t buffer[FILTER_CAPACITY];
  size_t used = build_filter_list(filters, buffer, FILTER_CAPACITY);
  std::wstring expected = text(MSG_FILTER_APPLICATIONS) + L'\0' + L"*.exe;*.bat;*.cmd" + L'\0' +
      text(MSG_FILTER_ALL_FILES) + L'\0' + L"*.*" + L'\0' + L'\0';
  // The returned count includes the closing null, so the whole buffer content is compared,
  // embedded nulls and all.
  EXPECT_EQ(std::wstring(buffer, used), expected);
  EXPECT_EQ(text(MSG_FILTER_APPLICATIONS).find_first_of(L"\r\n"), std::wstring::npos);

  // A filter that does not fit is left out whole; the list still ends with its two nulls.
  wchar_t small[16];
  // The first pattern alone has 17 characters, so these 16 cannot hold its filter.
  size_t small_used = build_filter_list(filters, small, std::size(small));
  EXPECT_EQ(small[small_used - 1], L'\0');
  EXPECT_LE(small_used, std::size(small));
  std::wstring kept(small, small_used);
  EXPECT_TRUE(kept == std::wstring(2, L'\0') ||
              kept == text(MSG_FILTER_APPLICATIONS) + L'\0' + L"*.exe;*.bat;*.cmd" + L'\0' + L'\0')
      << kept.size();
  const DWORD none[] = {0};
  // Even an empty list takes two characters, the pair of nulls that ends it.
  EXPECT_EQ(build_filter_list(none, buffer, FILTER_CAPACITY), 2u);
  EXPECT_EQ(std::wstring(buffer, 2), std::wstring(2, L'\0'));
}

TEST(io_settings_representable, only_equal_dispositions_the_pages_can_show) {
  struct row {
    bool has_out;
    DWORD out;
    bool has_err;
    DWORD err;
    bool representable;
  };
  // One check box stands for both streams, so the pages can show only OPEN_ALWAYS or
  // CREATE_ALWAYS, and only the same one for both. Without a path a stream's value is ignored, as
  // the last row shows with two values that would otherwise fail.
  const row rows[] = {
      {true, OPEN_ALWAYS, true, OPEN_ALWAYS, true},
      {true, CREATE_ALWAYS, true, CREATE_ALWAYS, true},
      {false, 0, false, 0, true},
      {true, OPEN_EXISTING, true, OPEN_EXISTING, false},
      {true, CREATE_NEW, true, CREATE_NEW, false},
      {true, CREATE_ALWAYS, true, OPEN_ALWAYS, false},
      {true, OPEN_ALWAYS, true, CREATE_ALWAYS, false},
      {true, TRUNCATE_EXISTING, true, TRUNCATE_EXISTING, false},
      // A stream without a path has no disposition of its own.
      {true, OPEN_ALWAYS, false, 0, true},
      {false, 0, true, CREATE_ALWAYS, true},
      {true, OPEN_EXISTING, false, 0, false},
      {false, 0, true, TRUNCATE_EXISTING, false},
      {false, OPEN_EXISTING, false, CREATE_NEW, true},
  };
  for (const row &r : rows)
    EXPECT_EQ(io_settings_representable(r.has_out, r.out, r.has_err, r.err), r.representable)
        << r.has_out << r.out << " " << r.has_err << r.err;
}

// The editor's priority list and the settings command's words share one order.
TEST(priorities, map_list_positions_to_classes_and_back) {
  const DWORD classes[] = {REALTIME_PRIORITY_CLASS, HIGH_PRIORITY_CLASS,         ABOVE_NORMAL_PRIORITY_CLASS,
                           NORMAL_PRIORITY_CLASS,   BELOW_NORMAL_PRIORITY_CLASS, IDLE_PRIORITY_CLASS};
  for (DWORD position = 0; position < 6; ++position) {
    EXPECT_EQ(priority_constant(position), classes[position]);
    EXPECT_EQ(priority_index(classes[position]), position);
  }
  // CB_ERR, the position of a list without a selection.
  EXPECT_EQ(priority_constant(static_cast<DWORD>(-1)), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  // Six is one past the last position and falls back to normal, like a missing selection.
  EXPECT_EQ(priority_constant(6), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(priority_index(0), NORMAL_PRIORITY_INDEX);
  EXPECT_EQ(priority_index(0x12345678 & ~PRIORITY_MASK), NORMAL_PRIORITY_INDEX);
  // Bits outside the mask do not disturb the match, but two classes at once equal none of the six
  // and count as normal.
  EXPECT_EQ(priority_index(HIGH_PRIORITY_CLASS | 0x10000), 1u);
  EXPECT_EQ(priority_index(HIGH_PRIORITY_CLASS | IDLE_PRIORITY_CLASS), NORMAL_PRIORITY_INDEX);
}
