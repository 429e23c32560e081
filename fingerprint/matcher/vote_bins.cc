/*
 * Chains votes into per-bin blocks and ranks the tracks with the fullest cells. Reset must precede
 * the first Add, as it creates the bins. LeadingTracks then offers cell totals bin by bin.
 */
#include "fingerprint/matcher/vote_bins.h"

#include <algorithm>

namespace zv::fingerprint {

void VoteBins::Reset(double expected) {
  // 200,000 expected votes give 64 bins, since 32 x 4096 is only 131,072.
  size_t bins = 1;
  while (bins < kMaxBins && static_cast<double>(bins * kVotesPerBin) < expected) bins *= 2;
  // Fill starts at kBlockVotes so that an empty bin's first Add calls NewBlock.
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
  // Points to itself until a later block is linked; ForEachIn stops before reading it.
  next_.push_back(block);
  if (bin->size == 0) {
    bin->first = block;
  } else {
    next_[bin->last] = block;
  }
  bin->last = block;
  bin->fill = 0;
}

void Leaders::Offer(int64_t track, int count, uint64_t cell) {
  // Below the last of a full list: neither a new leader nor a better cell
  // of one.
  if (list_.size() == size_ && (size_ == 0 || count < list_.back().count)) return;
  const Candidate offered{track, count, cell};
  auto it = std::find_if(list_.begin(), list_.end(),
                         [&](const Candidate& c) { return c.track == track; });
  if (it != list_.end()) {
    // On equal counts the lowest key stays, whatever the order of offers.
    if (count < it->count || (count == it->count && cell >= it->cell)) return;
    *it = offered;
  } else if (list_.size() < size_) {
    list_.push_back(offered);
  } else if (Leads(offered, list_.back())) {
    list_.back() = offered;
  } else {
    return;
  }
  // Least and the early return need the weakest leader at the back.
  std::sort(list_.begin(), list_.end(), Leads);
}

}  // namespace zv::fingerprint
