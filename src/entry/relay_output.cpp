#include "entry.h"
#include "catalogue.h"

#include <cstring>

namespace {

// How many of `count` bytes make whole UTF-8 sequences; the rest waits for the next read, so that
// a console gets no character cut in two.
size_t whole_utf8(const char *bytes, size_t count) {
  size_t start = count, followers = 0;
  while (start && followers < 3 && (static_cast<unsigned char>(bytes[start - 1]) & 0xC0) == 0x80) --start, ++followers;
  if (!start) return count;
  unsigned char lead = static_cast<unsigned char>(bytes[start - 1]);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return followers + 1 >= length ? count : start - 1;
}

}  // namespace

void relay_utf8(HANDLE source, FILE *stream) {
  char buffer[4096];
  size_t kept = 0;
  DWORD got = 0;
  while (ReadFile(source, buffer + kept, static_cast<DWORD>(sizeof buffer - kept), &got, nullptr) && got) {
    size_t count = kept + got, whole = whole_utf8(buffer, count);
    write_stream_utf8(stream, buffer, whole);
    kept = count - whole;
    memmove(buffer, buffer + whole, kept);
  }
  if (kept) write_stream_utf8(stream, buffer, kept);
}
