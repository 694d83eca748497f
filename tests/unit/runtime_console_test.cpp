// The application's console: its title and the banner picture.
#include <gtest/gtest.h>

#include "runtime_internal.h"

#include <cstring>
#include <vector>

// Checks the console title, the banner's picture and colours, and that paint_banner leaves the
// same cells as a simpler reference painter, paint_run_by_run. Both painters write to whatever
// standard output is, so the last test puts a screen buffer of its own there. It scribbles over
// that buffer before each painter, reads the cells back and compares the two copies once the
// standard handles are restored.
TEST(console_title, names_the_display_name_or_else_the_key_name) {
  wchar_t title[64];
  console_title(L"My Service", L"svc", title, std::size(title));
  EXPECT_STREQ(title, L"[KOVI] My Service");
  console_title(L"", L"svc", title, std::size(title));
  EXPECT_STREQ(title, L"[KOVI] svc");
  console_title(nullptr, L"svc", title, std::size(title));
  EXPECT_STREQ(title, L"[KOVI] svc");
  // Six characters hold five and the terminator, so a title that is too long is cut to "[KOVI" and
  // still ends properly.
  wchar_t short_title[6];
  console_title(L"My Service", L"svc", short_title, std::size(short_title));
  EXPECT_STREQ(short_title, L"[KOVI");
}

TEST(banner, fills_rows_4_to_20_and_columns_6_to_73_with_two_reds_only) {
  EXPECT_EQ(BANNER_TOP, 4);
  // The last row and column count as part of the picture: 4 + 17 - 1 = 20 and 6 + 68 - 1 = 73.
  EXPECT_EQ(BANNER_TOP + BANNER_PICTURE_ROWS - 1, 20);
  EXPECT_EQ(BANNER_LEFT, 6);
  EXPECT_EQ(BANNER_LEFT + BANNER_PICTURE_COLUMNS - 1, 73);
  EXPECT_EQ(BANNER_FACE, 0xC0);
  EXPECT_EQ(BANNER_EDGE, 0x40);
  size_t faces = 0, edges = 0;
  for (const char *row : banner_picture) {
    // A length mismatch ends the test here: paint_run_by_run indexes each row up to
    // BANNER_PICTURE_COLUMNS and would read past the end of a shorter one.
    ASSERT_EQ(strlen(row), static_cast<size_t>(BANNER_PICTURE_COLUMNS));
    for (const char *cell = row; *cell; ++cell) {
      ASSERT_TRUE(*cell == ' ' || *cell == '#' || *cell == '+') << row;
      faces += *cell == '#';
      edges += *cell == '+';
    }
  }
  // A picture of blanks alone would pass the character check above, so both kinds of coloured cell
  // must occur.
  EXPECT_GT(faces, 0u);
  EXPECT_GT(edges, 0u);
  EXPECT_EQ(banner_attribute('#'), BANNER_FACE);
  EXPECT_EQ(banner_attribute('+'), BANNER_EDGE);
  EXPECT_EQ(banner_attribute(' '), 0);
}

namespace {

constexpr SHORT TEST_WIDTH = 100, TEST_HEIGHT = 40;

// Fills the whole buffer with a character and an attribute that the banner does not use. A cell
// that a painter skips then stays recognisable, and the second painter cannot pass on what the
// first one left behind.
void scribble(HANDLE buffer) {
  DWORD done = 0;
  FillConsoleOutputCharacterW(buffer, L'x', TEST_WIDTH * TEST_HEIGHT, COORD{0, 0}, &done);
  FillConsoleOutputAttribute(buffer, 0x1F, TEST_WIDTH * TEST_HEIGHT, COORD{0, 0}, &done);
}

std::vector<CHAR_INFO> read_cells(HANDLE buffer) {
  std::vector<CHAR_INFO> cells(TEST_WIDTH * TEST_HEIGHT);
  // Right and bottom are inclusive, hence the - 1. Cells come back row by row, so a cell is found
  // at row * TEST_WIDTH + column.
  SMALL_RECT region = {0, 0, TEST_WIDTH - 1, TEST_HEIGHT - 1};
  EXPECT_TRUE(ReadConsoleOutputW(buffer, cells.data(), COORD{TEST_WIDTH, TEST_HEIGHT}, COORD{0, 0}, &region));
  return cells;
}

// One run of cells of the same attribute, each holding a blank.
void paint_cells(WORD attribute, SHORT column, SHORT row, DWORD length) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  COORD at = {column, row};
  DWORD done = 0;
  FillConsoleOutputAttribute(output, attribute, length, at, &done);
  FillConsoleOutputCharacterW(output, L' ', length, at, &done);
}

// The banner as it was painted before it was written as one block: each row cleared to black,
// then every run of equal cells of the picture filled on its own.
void paint_run_by_run() {
  for (SHORT row = 0; row < BANNER_ROWS; ++row) {
    paint_cells(0, 0, row, BANNER_WIDTH);
    if (row < BANNER_TOP || row >= BANNER_TOP + BANNER_PICTURE_ROWS) continue;
    const char *cells = banner_picture[row - BANNER_TOP];
    for (SHORT start = 0; start < BANNER_PICTURE_COLUMNS;) {
      // A run is at least one cell long, since a cell equals itself, so start moves on each time.
      // A row beginning "  ##+" gives the runs 0 to 2, 2 to 4 and 4 to 5, with the end excluded.
      SHORT end = start;
      while (end < BANNER_PICTURE_COLUMNS && cells[end] == cells[start]) ++end;
      // A blank has attribute 0, which clearing the row has already painted, so its run is
      // skipped.
      if (WORD attribute = banner_attribute(cells[start]))
        paint_cells(attribute, static_cast<SHORT>(BANNER_LEFT + start), row, static_cast<DWORD>(end - start));
      start = end;
    }
  }
}

}  // namespace

TEST(banner, one_block_write_leaves_the_console_as_painting_it_run_by_run_did) {
  // A screen buffer of the test's own, larger than the banner, stands in for the service's
  // console: painting goes to whatever standard output is.
  bool own_console = GetConsoleWindow() == nullptr;
  HANDLE saved[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  if (own_console) {
    FreeConsole();
    ASSERT_TRUE(AllocConsole());
  }
  HANDLE buffer = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
  ASSERT_NE(buffer, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetConsoleScreenBufferSize(buffer, COORD{TEST_WIDTH, TEST_HEIGHT}));
  SetStdHandle(STD_OUTPUT_HANDLE, buffer);

  scribble(buffer);
  paint_run_by_run();
  std::vector<CHAR_INFO> by_runs = read_cells(buffer);
  scribble(buffer);
  paint_banner();
  std::vector<CHAR_INFO> block = read_cells(buffer);

  SetStdHandle(STD_INPUT_HANDLE, saved[0]);
  SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
  SetStdHandle(STD_ERROR_HANDLE, saved[2]);
  CloseHandle(buffer);
  if (own_console) FreeConsole();

  size_t painted = 0, differing = 0;
  for (SHORT row = 0; row < TEST_HEIGHT; ++row) {
    for (SHORT column = 0; column < TEST_WIDTH; ++column) {
      const CHAR_INFO &a = by_runs[static_cast<size_t>(row * TEST_WIDTH + column)],
                      &b = block[static_cast<size_t>(row * TEST_WIDTH + column)];
      if (a.Char.UnicodeChar != b.Char.UnicodeChar || a.Attributes != b.Attributes) ++differing;
      bool inside = row < BANNER_ROWS && column < BANNER_WIDTH;
      // Outside the banner nothing is touched; inside every cell holds a blank.
      EXPECT_EQ(b.Char.UnicodeChar, inside ? L' ' : L'x') << row << "," << column;
      if (inside && b.Attributes) ++painted;
    }
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(painted, 400u);
}
