#include "fingerprint/vote_cells.h"

namespace zv::fingerprint {
namespace {

// The table's first size: enough for the cells of a clean excerpt's votes
// (a few thousand), 48 kB to clear.
constexpr size_t kFirstSlots = 4096;

}  // namespace

Cell CellAt(uint64_t key) {
  const int shiftCell = static_cast<int>((key >> kOffsetBits) & kShiftMask) - kShiftBias;
  return {static_cast<int64_t>(key >> kCellBits), shiftCell * kShiftCell,
          static_cast<int>(key & kOffsetMask) - kOffsetBias};
}

void CellCounts::Reset(size_t n) {
  size_t size = 64;
  while (size < kFirstSlots && size < kSlotsPerKey * n) size *= 2;
  keys_.assign(size, kEmpty);
  counts_.assign(size, 0);
  mask_ = size - 1;
  used_ = 0;
}

void CellCounts::Grow() {
  // Into the spare table (memory of an earlier, smaller table of this or an
  // earlier stage, already faulted in), which then holds the old one.
  spareKeys_.assign(keys_.size() * 2, kEmpty);
  spareCounts_.assign(spareKeys_.size(), 0);
  keys_.swap(spareKeys_);
  counts_.swap(spareCounts_);
  mask_ = keys_.size() - 1;
  for (size_t i = 0; i < spareKeys_.size(); ++i) {
    if (spareKeys_[i] == kEmpty) continue;
    const size_t slot = Find(spareKeys_[i]);
    keys_[slot] = spareKeys_[i];
    counts_[slot] = spareCounts_[i];
  }
}

}  // namespace zv::fingerprint
