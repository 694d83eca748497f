// AppTimestampLines: the stamp's text, where stamps go in a stream of reads, and the logging
// thread putting them into its files.
#include <gtest/gtest.h>

#include "config.h"
#include "harness/harness.h"
#include "harness/rotation.h"
#include "redirection.h"

#include <string>
#include <vector>

TEST(format_line_stamp, writes_local_time_with_its_offset_or_utc_with_z) {
  struct row {
    SYSTEMTIME time;
    int offset;
    bool utc;
    const char *text;
  };
  // The third SYSTEMTIME member is the day of the week, left 0 because the stamp does not show it.
  // Offsets are minutes east of UTC: 330 gives +05:30, and -150 gives -02:30, with the sign
  // written once and both parts positive.
  const row rows[] = {
      {{2027, 1, 0, 3, 14, 5, 9, 123}, 60, false, "2027-01-03T14:05:09.123+01:00 "},
      {{2027, 1, 0, 3, 14, 5, 9, 123}, 0, false, "2027-01-03T14:05:09.123+00:00 "},
      {{2027, 1, 0, 3, 14, 5, 9, 123}, 0, true, "2027-01-03T14:05:09.123Z "},
      {{2027, 7, 0, 3, 19, 35, 9, 5}, 330, false, "2027-07-03T19:35:09.005+05:30 "},
      {{2026, 12, 0, 31, 23, 59, 59, 999}, -480, false, "2026-12-31T23:59:59.999-08:00 "},
      {{2027, 3, 0, 1, 0, 0, 0, 0}, -150, false, "2027-03-01T00:00:00.000-02:30 "},
      {{1999, 10, 0, 9, 8, 7, 6, 40}, 765, false, "1999-10-09T08:07:06.040+12:45 "},
  };
  for (const row &r : rows) {
    char text[LINE_STAMP_CAPACITY] = {};
    size_t length = format_line_stamp(r.time, r.offset, r.utc, text);
    // The string is built from the returned length, so the length must include the trailing space
    // that parts the stamp from its line.
    EXPECT_EQ(std::string(text, length), r.text);
  }
}

namespace {

// Two arrival times that differ in seconds and milliseconds, so the expected text shows which read
// a stamp was taken from.
const SYSTEMTIME FIRST = {2027, 1, 0, 3, 14, 5, 9, 123}, SECOND = {2027, 1, 0, 3, 14, 5, 10, 7};
const std::string FIRST_STAMP = "2027-01-03T14:05:09.123Z ", SECOND_STAMP = "2027-01-03T14:05:10.007Z ";

FILETIME file_time(const SYSTEMTIME &time) {
  FILETIME result = {};
  SystemTimeToFileTime(&time, &result);
  return result;
}

// Turns ASCII into little-endian UTF-16 as raw bytes: "a\n" becomes 61 00 0A 00. Staying in bytes
// lets a test cut a read in the middle of a unit.
std::string wide(const std::string &ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// Feeds the reads one by one as the logging thread does, each arriving at the time given, and
// returns what the stamper made of them, handed on in pieces of at most `capacity` bytes. An odd
// byte of UTF-16 left over from a read goes in front of the next one. With `ended`, the output
// then ends, as when its launch is over.
std::string stamped(const std::vector<std::pair<std::string, SYSTEMTIME>> &reads, bool utf16, size_t capacity,
                    bool ended = false) {
  line_stamper stamper;
  line_stamper_start(&stamper, TIMESTAMP_LINES_UTC, utf16);
  std::string output, carried;
  std::vector<unsigned char> out(capacity);
  for (const auto &[bytes, time] : reads) {
    FILETIME now = file_time(time);
    // The clock is set once per read, before its bytes are stamped, so lines that begin in the
    // same read share one time.
    line_stamper_clock(&stamper, &now);
    std::string data = carried + bytes;
    size_t at = 0;
    while (at < data.size()) {
      size_t consumed = 0;
      // A call may take only part of the input when the output buffer is full, so the loop goes on
      // from what was consumed.
      size_t produced = stamp_lines(&stamper, reinterpret_cast<const unsigned char *>(data.data()) + at,
                                    data.size() - at, out.data(), out.size(), &consumed);
      // Nothing consumed means that what is left cannot be handled yet, such as half a UTF-16
      // unit. Without this exit the loop would never end.
      if (!consumed) break;
      output.append(reinterpret_cast<const char *>(out.data()), produced);
      at += consumed;
    }
    carried = data.substr(at);
  }
  // Four bytes hold the longest line end, CR LF in UTF-16. Only the first `end` bytes are read
  // below, and that is 0 when the output has not ended.
  unsigned char line_end[4];
  size_t end = ended ? line_stamper_finish(&stamper, line_end) : 0;
  // Bytes still waiting for the rest of their unit are appended unchanged, so a case can show that
  // they were neither lost nor stamped.
  return output + carried + std::string(reinterpret_cast<const char *>(line_end), end);
}

}  // namespace

TEST(stamp_lines, puts_one_stamp_in_front_of_each_line_when_its_first_byte_arrives) {
  const std::string S1 = FIRST_STAMP, S2 = SECOND_STAMP, W1 = wide(FIRST_STAMP), W2 = wide(SECOND_STAMP);
  // Far longer than the small output pieces used below, so one line has to continue over many
  // calls without getting a second stamp.
  const std::string line_1mib = std::string(1 << 20, 'x') + "\n";
  struct stamp_case {
    const char *what;
    bool utf16;
    std::vector<std::pair<std::string, SYSTEMTIME>> reads;
    std::string expected;
  };
  // A stamp belongs to the read that brought the line's first byte. For "on" then "e\ntwo", the
  // first line keeps the first time although it ends in the second read, and "two" gets the second
  // time. In UTF-16 only the whole unit 000A ends a line: the bytes 05 0A 0A 4E are the units 0A05
  // and 4E0A, so neither does.
  const stamp_case cases[] = {
      {"lines in one read", false, {{"one\ntwo\n", FIRST}}, S1 + "one\n" + S1 + "two\n"},
      {"a line split across two reads has the first read's time",
       false,
       {{"on", FIRST}, {"e\ntwo", SECOND}},
       S1 + "one\n" + S2 + "two"},
      {"a read that ends with a line feed leaves the next stamp to the next read",
       false,
       {{"one\n", FIRST}, {"two\n", SECOND}},
       S1 + "one\n" + S2 + "two\n"},
      {"lines of one byte", false, {{"\n\n\n", FIRST}}, S1 + "\n" + S1 + "\n" + S1 + "\n"},
      {"a line of 1 MiB in one read", false, {{line_1mib, FIRST}}, S1 + line_1mib},
      {"a line of 1 MiB over many reads",
       false,
       {{line_1mib.substr(0, 65536), FIRST}, {line_1mib.substr(65536), SECOND}},
       S1 + line_1mib},
      {"carriage returns are part of their line", false, {{"a\r\nb\r\n", FIRST}}, S1 + "a\r\n" + S1 + "b\r\n"},
      {"a UTF-8 mark at the start of the output comes before the first stamp",
       false,
       {{"\xEF\xBB\xBFone\n", FIRST}},
       "\xEF\xBB\xBF" + S1 + "one\n"},
      {"a mark later on is part of its line",
       false,
       {{"a\n\xEF\xBB\xBF\n", FIRST}},
       S1 + "a\n" + S1 + "\xEF\xBB\xBF\n"},
      {"UTF-16 lines get UTF-16 stamps", true, {{wide("one\ntwo\n"), FIRST}}, W1 + wide("one\n") + W1 + wide("two\n")},
      {"a UTF-16 mark comes before the first stamp",
       true,
       {{"\xFF\xFE" + wide("a\n"), FIRST}},
       "\xFF\xFE" + W1 + wide("a\n")},
      {"a UTF-16 line feed split between two reads ends its line there",
       true,
       {{wide("a") + "\n", FIRST}, {std::string(1, '\0') + wide("b\n"), SECOND}},
       W1 + wide("a\n") + W2 + wide("b\n")},
      {"a UTF-16 unit split between two reads",
       true,
       {{wide("ab").substr(0, 3), FIRST}, {wide("ab").substr(3) + wide("\n"), SECOND}},
       W1 + wide("ab\n")},
      {"a byte 0A inside a UTF-16 character ends no line",
       true,
       {{std::string("\x05\x0A\x0A\x4E", 4) + wide("\n"), FIRST}},
       W1 + std::string("\x05\x0A\x0A\x4E", 4) + wide("\n")},
      {"an odd last byte of UTF-16 output waits for the rest of its unit",
       true,
       {{wide("a\n") + "z", FIRST}},
       W1 + wide("a\n") + "z"},
  };
  for (const stamp_case &c : cases) {
    // A roomy buffer comes first; if only the smaller pieces below fail, the fault lies in
    // resuming between calls.
    EXPECT_EQ(stamped(c.reads, c.utf16, 2 * LOGGING_CHUNK_SIZE), c.expected) << c.what;
    // However small the pieces it hands on, the output is the same.
    for (size_t capacity : {STAMPED_OUTPUT_MINIMUM, STAMPED_OUTPUT_MINIMUM + 1, size_t{4096}})
      EXPECT_EQ(stamped(c.reads, c.utf16, capacity), c.expected) << c.what << ", pieces of " << capacity;
  }
}

// A launch that ends in the middle of a line has that line ended, with the line break its other
// lines had, so that the next launch's first stamp begins a line.
TEST(line_stamper_finish, ends_an_unfinished_last_line_as_the_output_ended_its_lines) {
  const std::string S1 = FIRST_STAMP, S2 = SECOND_STAMP, W1 = wide(FIRST_STAMP);
  struct finish_case {
    const char *what;
    bool utf16;
    std::vector<std::pair<std::string, SYSTEMTIME>> reads;
    std::string expected;
  };
  // The line end is copied from the lines already seen, and CR LF is used when none has ended yet.
  // A trailing carriage return gets just the line feed, so "a\r" becomes "a\r\n" and not
  // "a\r\r\n". Output that stops at the start of a line, or that never began, gets nothing.
  const finish_case cases[] = {
      {"after CR LF lines", false, {{"a\r\npartial", FIRST}}, S1 + "a\r\n" + S1 + "partial\r\n"},
      {"after bare LF lines", false, {{"a\nb", FIRST}}, S1 + "a\n" + S1 + "b\n"},
      {"a first line that never ended", false, {{"partial", FIRST}}, S1 + "partial\r\n"},
      {"a CR LF split between two reads", false, {{"a\r", FIRST}, {"\nb", SECOND}}, S1 + "a\r\n" + S2 + "b\r\n"},
      {"a last carriage return gets its line feed", false, {{"a\r", FIRST}}, S1 + "a\r\n"},
      {"output that ends at a line's start", false, {{"a\n", FIRST}}, S1 + "a\n"},
      {"no output", false, {}, ""},
      {"UTF-16 after CR LF lines", true, {{wide("a\r\nb"), FIRST}}, W1 + wide("a\r\n") + W1 + wide("b\r\n")},
      {"UTF-16 after bare LF lines", true, {{wide("a\nb"), FIRST}}, W1 + wide("a\n") + W1 + wide("b\n")},
  };
  for (const finish_case &c : cases) {
    SCOPED_TRACE(c.what);
    // The second call to stamped, for the message, runs only when the comparison fails.
    EXPECT_TRUE(stamped(c.reads, c.utf16, 4096, true) == c.expected) << stamped(c.reads, c.utf16, 4096, true);
  }
}
