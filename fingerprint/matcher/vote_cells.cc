#include "fingerprint/matcher/vote_cells.h"

#include <algorithm>

namespace zv::fingerprint {
namespace {

// The table's first size at most: enough for the cells of a bin's votes of
// a large catalogue (nearly a cell per vote) and for those of a clean
// excerpt's votes (a few thousand cells), 128 kB to clear.
constexpr size_t kFirstSlots = 2 * VoteBins::kVotesPerBin;

}  // namespace

Cell CellAt(uint64_t key) {
  const int shiftCell = static_cast<int>((key >> kOffsetBits) & kShiftMask) - kShiftBias;
  return {static_cast<int64_t>(key >> kCellBits), shiftCell * kShiftCell,
          static_cast<int>(key & kOffsetMask) - kOffsetBias};
}

void CellCounts::Reset(size_t n) {
  size_t size = 64;
  while (size < kFirstSlots && size < kSlotsPerKey * n) size *= 2;
  slots_.assign(size, {kEmpty, 0});
  mask_ = size - 1;
  used_ = 0;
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

void VoteBins::Reset(double expected) {
  size_t bins = 1;
  while (bins < kMaxBins && static_cast<double>(bins * kVotesPerBin) < expected) bins *= 2;
  bins_.assign(bins, {0, 0, kBlockVotes, 0});
  mask_ = bins - 1;
  size_ = 0;
  pool_.clear();
  next_.clear();
  // The votes, and a partly filled block per bin.
  const size_t blocks = static_cast<size_t>(expected) / kBlockVotes + 2 * bins;
  pool_.reserve(blocks * kBlockVotes);
  next_.reserve(blocks);
}

void VoteBins::NewBlock(Bin* bin) {
  const auto block = static_cast<uint32_t>(next_.size());
  pool_.extend(kBlockVotes);
  next_.push_back(block);
  if (bin->size == 0) {
    bin->first = block;
  } else {
    next_[bin->last] = block;
  }
  bin->last = block;
  bin->fill = 0;
}

}  // namespace zv::fingerprint
