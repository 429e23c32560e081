#include "fingerprint/matcher/vote_cells.h"

#include <algorithm>

namespace zv::fingerprint {
namespace {

// The table's first size at most: enough for the cells of a bin's votes
// (VoteBins::kVotesPerBin) of a large catalogue, nearly a cell per vote,
// and for those of a clean excerpt's votes (a few thousand cells), 256 kB
// to clear.
constexpr size_t kFirstSlots = 16384;

}  // namespace

Cell CellAt(uint64_t key) {
  const int shiftCell = static_cast<int>((key >> kOffsetBits) & kShiftMask) - kShiftBias;
  return {TrackOfCell(key), shiftCell * kShiftCell,
          static_cast<int>(key & kOffsetMask) - kOffsetBias};
}

void CellCounts::Reset(size_t n) {
  size_t size = 64;
  while (size < kFirstSlots && size < kSlotsPerKey * n) size *= 2;
  slots_.assign(size, {kEmpty, 0});
  mask_ = size - 1;
  used_ = 0;
  most_ = 0;
}

void CellCounts::Grow() {
  // Into the spare table (memory of an earlier, smaller table, already
  // faulted in), which then holds the old one.
  spare_.assign(slots_.size() * 2, {kEmpty, 0});
  slots_.swap(spare_);
  mask_ = slots_.size() - 1;
  for (const Slot& old : spare_) {
    if (old.key != kEmpty) slots_[Find(old.key)] = old;
  }
}

}  // namespace zv::fingerprint
