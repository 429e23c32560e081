#include "fingerprint/matcher/vote_cells.h"

#include <algorithm>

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
  // The largest table `n` votes can need.
  size_t most = size;
  while (most < kSlotsPerKey * (n + 1)) most *= 2;
  // A search's stages fall in about as many cells each: a table starts at
  // the size the last one reached (clearing memory that is faulted in
  // already), so it seldom doubles again, and its pages stay those of one
  // table rather than of both.
  size = std::max(size, std::min(reached_, most));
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
  reached_ = std::max(reached_, keys_.size());
  for (size_t i = 0; i < spareKeys_.size(); ++i) {
    if (spareKeys_[i] == kEmpty) continue;
    const size_t slot = Find(spareKeys_[i]);
    keys_[slot] = spareKeys_[i];
    counts_[slot] = spareCounts_[i];
  }
}

}  // namespace zv::fingerprint
