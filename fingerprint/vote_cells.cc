#include "fingerprint/vote_cells.h"

namespace zv::fingerprint {
namespace {

// The table never has fewer slots, and at least twice as many as keys.
constexpr size_t kMinSlots = 64;
constexpr size_t kSlotsPerKey = 2;

}  // namespace

Cell CellAt(uint64_t key) {
  const int shiftCell = static_cast<int>((key >> kOffsetBits) & kShiftMask) - kShiftBias;
  return {static_cast<int64_t>(key >> kCellBits), shiftCell * kShiftCell,
          static_cast<int>(key & kOffsetMask) - kOffsetBias};
}

void CellCounts::Reset(size_t n) {
  size_t size = kMinSlots;
  while (size < kSlotsPerKey * n) size *= 2;
  keys_.assign(size, kEmpty);
  counts_.assign(size, 0);
  mask_ = size - 1;
}

}  // namespace zv::fingerprint
