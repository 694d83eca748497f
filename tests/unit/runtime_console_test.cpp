// The application's console: its title and the banner picture.
#include <gtest/gtest.h>

#include "runtime_internal.h"

#include <cstring>

TEST(console_title, names_the_display_name_or_else_the_key_name) {
  wchar_t title[64];
  console_title(L"My Service", L"svc", title, std::size(title));
  EXPECT_STREQ(title, L"[KOVI] My Service");
  console_title(L"", L"svc", title, std::size(title));
  EXPECT_STREQ(title, L"[KOVI] svc");
  console_title(nullptr, L"svc", title, std::size(title));
  EXPECT_STREQ(title, L"[KOVI] svc");
  wchar_t short_title[6];
  console_title(L"My Service", L"svc", short_title, std::size(short_title));
  EXPECT_STREQ(short_title, L"[KOVI");
}

TEST(banner, fills_rows_4_to_20_and_columns_6_to_73_with_two_reds_only) {
  EXPECT_EQ(BANNER_TOP, 4);
  EXPECT_EQ(BANNER_TOP + BANNER_PICTURE_ROWS - 1, 20);
  EXPECT_EQ(BANNER_LEFT, 6);
  EXPECT_EQ(BANNER_LEFT + BANNER_PICTURE_COLUMNS - 1, 73);
  EXPECT_EQ(BANNER_FACE, 0xC0);
  EXPECT_EQ(BANNER_EDGE, 0x40);
  size_t faces = 0, edges = 0;
  for (const char *row : banner_picture) {
    ASSERT_EQ(strlen(row), static_cast<size_t>(BANNER_PICTURE_COLUMNS));
    for (const char *cell = row; *cell; ++cell) {
      ASSERT_TRUE(*cell == ' ' || *cell == '#' || *cell == '+') << row;
      faces += *cell == '#';
      edges += *cell == '+';
    }
  }
  EXPECT_GT(faces, 0u);
  EXPECT_GT(edges, 0u);
  EXPECT_EQ(banner_attribute('#'), BANNER_FACE);
  EXPECT_EQ(banner_attribute('+'), BANNER_EDGE);
  EXPECT_EQ(banner_attribute(' '), 0);
}
