#include <gtest/gtest.h>

#include "owned.h"
#include "config.h"

#include <string>

namespace {

// Sets one bit for each processor number, so {0, 2} gives 1 + 4 = 5. Numbers must lie in 0 to 63,
// because a wider shift of a 64-bit value is undefined.
ULONGLONG bits(std::initializer_list<int> processors) {
  ULONGLONG mask = 0;
  for (int p : processors) mask |= 1ULL << p;
  return mask;
}

std::wstring list_of(ULONGLONG mask) {
  wchar_t *text = nullptr;
  EXPECT_EQ(mask_to_list(mask, &text), affinity_conversion::converted);
  std::wstring result = text ? text : L"(null)";
  heap_free(text);
  return result;
}

}  // namespace

TEST(list_to_mask, parses_items_ranges_and_every_base) {
  struct case_t {
    const wchar_t *text;
    ULONGLONG mask;
  } cases[] = {
      {L"0-2,4-6,10,15", bits({0, 1, 2, 4, 5, 6, 10, 15})},
      {L"3,1-2", bits({1, 2, 3})},
      {L"0-63", ~0ULL},
      {L"0x3", bits({3})},
      {L"010", bits({8})},
      {L"0x0-0x3", bits({0, 1, 2, 3})},
      {L"3-3", bits({3})},
      {L"", 0},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.text, c.text + wcslen(c.text)));
    ULONGLONG mask = 0xDEAD;
    EXPECT_EQ(list_to_mask(c.text, &mask), affinity_conversion::converted);
    EXPECT_EQ(mask, c.mask);
  }
  ULONGLONG mask = 0xDEAD;
  EXPECT_EQ(list_to_mask(nullptr, &mask), affinity_conversion::converted);
  EXPECT_EQ(mask, 0u);
}

TEST(list_to_mask, gives_each_fault_its_result) {
  std::wstring sixty_five_items;
  for (int i = 0; i < 65; ++i) sixty_five_items += i ? L",1" : L"1";
  struct case_t {
    std::wstring text;
    affinity_conversion result;
  } cases[] = {
      {L"64", affinity_conversion::processor_too_high},
      {L"-1", affinity_conversion::processor_too_high},
      {L"0-64", affinity_conversion::processor_too_high},
      {L"1,a", affinity_conversion::bad_syntax},
      {L"1-", affinity_conversion::bad_syntax},
      {L"1-2-3", affinity_conversion::bad_syntax},
      {L"1;2", affinity_conversion::bad_syntax},
      {L"2-a", affinity_conversion::bad_syntax},
      {L"1 ", affinity_conversion::bad_syntax},
      {L"99999999999", affinity_conversion::unreadable_number},
      {L"1-99999999999", affinity_conversion::bad_syntax},
      {sixty_five_items, affinity_conversion::bad_syntax},
      // An empty spot would read as processor 0, and a backward range as none: neither is guessed.
      {L",5", affinity_conversion::bad_syntax},
      {L"1,,2", affinity_conversion::bad_syntax},
      {L",", affinity_conversion::bad_syntax},
      {L"1,2,", affinity_conversion::bad_syntax},
      {L" ", affinity_conversion::bad_syntax},
      {L"3-1", affinity_conversion::bad_syntax},
      {L"5-3,1", affinity_conversion::bad_syntax},
      {L"1,4-2", affinity_conversion::bad_syntax},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.text.begin(), c.text.end()));
    ULONGLONG mask = 0xDEAD;
    EXPECT_EQ(list_to_mask(c.text.c_str(), &mask), c.result);
  }
  EXPECT_EQ(list_to_mask(L"1", nullptr), affinity_conversion::no_output);
  // Sixty-four items are still taken.
  std::wstring sixty_four = sixty_five_items.substr(2);
  ULONGLONG mask = 0;
  EXPECT_EQ(list_to_mask(sixty_four.c_str(), &mask), affinity_conversion::converted);
  EXPECT_EQ(mask, bits({1}));
}

TEST(mask_to_list, writes_the_canonical_form) {
  struct case_t {
    ULONGLONG mask;
    const wchar_t *text;
  } cases[] = {
      {bits({0, 1, 2, 4, 5, 6, 10, 15}), L"0-2,4-6,10,15"},
      {bits({4, 5}), L"4,5"},
      {bits({1, 2, 3}), L"1-3"},
      {~0ULL, L"0-63"},
      {bits({0, 63}), L"0,63"},
      {bits({7}), L"7"},
      // The widest text: every run a pair of two-digit processors.
      {0x3333333333333333ULL,
       L"0,1,4,5,8,9,12,13,16,17,20,21,24,25,28,29,32,33,36,37,40,41,44,45,48,49,52,53,56,57,"
       L"60,61"},
      {0xAAAAAAAAAAAAAAAAULL,
       L"1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31,33,35,37,39,41,43,45,47,49,51,53,55,57,"
       L"59,61,63"},
  };
  for (const case_t &c : cases) {
    EXPECT_EQ(list_of(c.mask), c.text);
    ULONGLONG back = 0;
    EXPECT_EQ(list_to_mask(c.text, &back), affinity_conversion::converted);
    EXPECT_EQ(back, c.mask);
  }
  wchar_t *text = reinterpret_cast<wchar_t *>(1);
  EXPECT_EQ(mask_to_list(0, &text), affinity_conversion::converted);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(mask_to_list(1, nullptr), affinity_conversion::no_output);
}

TEST(processor_count, is_the_run_of_processors_from_zero) {
  DWORD_PTR process_mask = 0, system_mask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
  // Counts up to the first gap: a system mask of binary 1011 gives 2, although three processors
  // are present.
  int expected = 0;
  while (expected < 64 && (static_cast<ULONGLONG>(system_mask) & (1ULL << expected))) ++expected;
  EXPECT_EQ(processor_count(), expected);
  EXPECT_GE(processor_count(), 1);
}
