// Lines in a stream's bytes, 8-bit or UTF-16LE.
#include "logs.h"

#include <cstring>

namespace {

bool line_feed_at(const unsigned char *data, size_t offset, bool utf16) {
  return data[offset] == '\n' && (!utf16 || data[offset + 1] == 0);
}

}  // namespace

size_t last_lines_start(const unsigned char *data, size_t length, bool utf16, size_t wanted, size_t *found) {
  size_t unit = utf16 ? 2 : 1;
  if (utf16) length &= ~static_cast<size_t>(1);
  *found = 0;
  if (!length || !wanted) return length;
  // The line the data ends with counts whether or not its line feed has come.
  size_t end = length;
  if (line_feed_at(data, end - unit, utf16)) end -= unit;
  *found = 1;
  for (size_t offset = end; offset >= unit;) {
    offset -= unit;
    if (!line_feed_at(data, offset, utf16)) continue;
    if (*found == wanted) return offset + unit;
    ++*found;
  }
  return 0;
}

size_t byte_order_mark(const unsigned char *data, size_t length, bool *utf16) {
  static constexpr unsigned char UTF16_MARK[] = {0xFF, 0xFE}, UTF8_MARK[] = {0xEF, 0xBB, 0xBF};
  *utf16 = length >= sizeof UTF16_MARK && std::memcmp(data, UTF16_MARK, sizeof UTF16_MARK) == 0;
  if (*utf16) return sizeof UTF16_MARK;
  return length >= sizeof UTF8_MARK && std::memcmp(data, UTF8_MARK, sizeof UTF8_MARK) == 0 ? sizeof UTF8_MARK : 0;
}
