#include "config.h"
#include "owned.h"

#include <cerrno>
#include <cstdint>
#include <cwchar>

namespace {

constexpr unsigned long HIGHEST_PROCESSOR = 63;
constexpr size_t AFFINITY_ITEMS = 64;

struct affinity_item {
  int32_t first = -1, last = -1;
};

// wcstoul with the automatic base (leading blanks and a sign accepted), but
// stopping at the first character that can't continue the number. Converted, bad syntax for a
// spot without a number (which would otherwise read as processor 0), or an unreadable number
// when it can't be held.
affinity_conversion read_processor(const wchar_t *text, const wchar_t **end, unsigned long *value) {
  wchar_t *stop = nullptr;
  errno = 0;
  *value = wcstoul(text, &stop, 0);
  *end = stop ? stop : text;
  if (*end == text) return affinity_conversion::bad_syntax;
  return errno == ERANGE ? affinity_conversion::unreadable_number : affinity_conversion::converted;
}

}  // namespace

// An empty spot, a range that runs backwards and more than 64 items are bad syntax: what a user
// may have meant by "1,,2" or "3-1" is not guessed.
affinity_conversion list_to_mask(const wchar_t *text, ULONGLONG *mask) {
  if (!mask) return affinity_conversion::no_output;
  *mask = 0;
  if (!text) return affinity_conversion::converted;
  affinity_item items[AFFINITY_ITEMS];
  size_t count = 0;
  const wchar_t *at = text;
  while (*at) {
    // Overlapping or repeated items are the only way past 64; the table holds no more.
    if (count == AFFINITY_ITEMS) return affinity_conversion::bad_syntax;
    unsigned long first = 0;
    affinity_conversion read = read_processor(at, &at, &first);
    if (read != affinity_conversion::converted) return read;
    if (first > HIGHEST_PROCESSOR) return affinity_conversion::processor_too_high;
    affinity_item &item = items[count++];
    item.first = item.last = static_cast<int32_t>(first);
    if (!*at) break;
    if (*at == L',') {
      if (!*++at) return affinity_conversion::bad_syntax;
      continue;
    }
    if (*at != L'-') return affinity_conversion::bad_syntax;
    ++at;
    if (!*at) return affinity_conversion::bad_syntax;
    unsigned long last = 0;
    if (read_processor(at, &at, &last) != affinity_conversion::converted) return affinity_conversion::bad_syntax;
    if (last > HIGHEST_PROCESSOR) return affinity_conversion::processor_too_high;
    if (*at && *at != L',') return affinity_conversion::bad_syntax;
    if (last < first) return affinity_conversion::bad_syntax;
    item.last = static_cast<int32_t>(last);
    if (*at == L',' && !*++at) return affinity_conversion::bad_syntax;
  }
  for (size_t i = 0; i < count; ++i) {
    if (items[i].first < 0) continue;
    for (int32_t processor = items[i].first; processor <= items[i].last; ++processor) *mask |= 1ULL << processor;
  }
  return affinity_conversion::converted;
}

// Not formatted also when the first or last processor of a run could not be written (text null).
affinity_conversion mask_to_list(ULONGLONG mask, wchar_t **text) {
  if (!text) return affinity_conversion::no_output;
  *text = nullptr;
  if (!mask) return affinity_conversion::converted;
  affinity_item runs[AFFINITY_ITEMS];
  size_t count = 0;
  for (int32_t bit = 0; bit < 64; ++bit) {
    if (!(mask & (1ULL << bit))) continue;
    if (count && runs[count - 1].last == bit - 1)
      runs[count - 1].last = bit;
    else
      runs[count++] = {bit, bit};
  }
  // Six characters a run: a comma, two digits, the range sign and two more digits; the first run
  // has no comma, which leaves room for the terminator.
  size_t capacity = count * 6;
  heap_ptr<wchar_t> out(static_cast<wchar_t *>(heap_alloc_zero(capacity * sizeof(wchar_t))));
  if (!out) return affinity_conversion::not_formatted;
  size_t used = 0;
  for (size_t i = 0; i < count; ++i) {
    int written =
        _snwprintf(out.get() + used, capacity - used - 1, i ? L",%u" : L"%u", static_cast<unsigned>(runs[i].first));
    if (written < 0) return affinity_conversion::not_formatted;
    used += static_cast<size_t>(written);
    if (runs[i].first == runs[i].last) continue;
    written = _snwprintf(out.get() + used, capacity - used - 1, runs[i].last == runs[i].first + 1 ? L",%u" : L"-%u",
                         static_cast<unsigned>(runs[i].last));
    if (written < 0) return affinity_conversion::not_formatted;
    used += static_cast<size_t>(written);
  }
  *text = out.release();
  return affinity_conversion::converted;
}

// The length of the run of processors from 0 in the system mask; 64 when it can't be read.
int processor_count() {
  DWORD_PTR process_mask = 0, system_mask = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) return 64;
  ULONGLONG mask = system_mask;
  int count = 0;
  while (count < 64 && (mask & (1ULL << count))) ++count;
  return count;
}
