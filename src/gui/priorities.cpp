/*
 * Turns a position in the priority list into a Windows priority class and back through one shared
 * table, with normal priority as the answer for whatever the table does not hold.
 */
#include "gui.h"

namespace {

// By list position: Realtime, High, Above normal, Normal, Below normal, Low.
constexpr DWORD priority_classes[] = {REALTIME_PRIORITY_CLASS,     HIGH_PRIORITY_CLASS,
                                      ABOVE_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS,
                                      BELOW_NORMAL_PRIORITY_CLASS, IDLE_PRIORITY_CLASS};

}  // namespace

DWORD priority_of_position(int position) {
  // Negatives are refused first, as the cast would make them huge sizes.
  if (position < 0 || static_cast<size_t>(position) >= std::size(priority_classes)) return NORMAL_PRIORITY_CLASS;
  return priority_classes[position];
}

int position_of_priority(DWORD priority) {
  DWORD masked = priority & PRIORITY_MASK;
  for (size_t i = 0; i < std::size(priority_classes); ++i)
    if (priority_classes[i] == masked) return static_cast<int>(i);
  return PRIORITY_NORMAL_POSITION;
}
