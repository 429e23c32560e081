// A search stage's votes kept in bins by track, and the tracks whose cells
// hold the most votes: the candidates whose lines are fitted.
//
// At 100,000 tracks a stage's two million votes fall in about as many
// cells, so one table of all the cells (tens of MB) would miss the cache at
// every vote. All the votes of a track lie in one bin, so its cells (the
// next offset cell of each included) are counted with the bin's alone, in
// a table that stays in the cache, and a candidate's votes are read from
// its bin alone.
//
// Internal to the matcher. Threads: any; a VoteBins, CellCounts and
// Leaders are used by one thread.
#ifndef ZV_FINGERPRINT_MATCHER_VOTE_BINS_H_
#define ZV_FINGERPRINT_MATCHER_VOTE_BINS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "fingerprint/fingerprint.h"
#include "fingerprint/matcher/vote_cells.h"
#include "fingerprint/pod_vector.h"

namespace zv::fingerprint {

// A vote as a stage keeps it, in 16 bytes rather than a Vote's 24: the
// track and the hash in one word (track ids are row numbers, below 2^44;
// CellOf already takes them for below 2^40), the reference frame, and the
// query pair the vote came from, whose frame and anchor give the vote's
// query frame and shift.
struct StoredVote {
  uint64_t trackHash;  // track << kHashBits | hash
  int32_t referenceFrame;
  uint32_t pair;  // index into the query's pairs
};

inline int64_t TrackOf(const StoredVote& v) {
  return static_cast<int64_t>(v.trackHash >> kHashBits);
}

// A stage's votes in bins by track: all the votes of a track lie in one
// bin, in the order they were added. A bin is a chain of blocks of
// kBlockVotes in one pool, so the votes are written once, wherever they
// go, and no bin is copied as it grows.
class VoteBins {
 public:
  // Votes per bin that a bin's table holds in the cache.
  static constexpr size_t kVotesPerBin = 4096;
  static constexpr size_t kMaxBins = 4096;
  static constexpr uint32_t kBlockVotes = 256;  // 4 kB

  // Empties the bins and sets their number for about `expected` votes
  // (a power of two, from 1 to kMaxBins), reserving room for them. The
  // memory is kept.
  void Reset(double expected);
  void Add(const StoredVote& v) {
    Bin& bin = bins_[BinOf(TrackOf(v))];
    if (bin.fill == kBlockVotes) NewBlock(&bin);
    pool_[size_t{bin.last} * kBlockVotes + bin.fill++] = v;
    ++bin.size;
    ++size_;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t bins() const { return bins_.size(); }
  // The bin of `track`'s votes.
  size_t BinOf(int64_t track) const {
    return static_cast<size_t>((static_cast<uint64_t>(track) * kGoldenRatio) >> 40) & mask_;
  }
  size_t BinSize(size_t bin) const { return bins_[bin].size; }
  // Calls f(vote) for every vote of bin `bin`, in the order they were added.
  template <typename F>
  void ForEachIn(size_t bin, F f) const {
    const Bin& b = bins_[bin];
    if (b.size == 0) return;
    for (uint32_t block = b.first;; block = next_[block]) {
      const StoredVote* votes = pool_.data() + size_t{block} * kBlockVotes;
      const uint32_t n = block == b.last ? b.fill : kBlockVotes;
      for (uint32_t i = 0; i < n; ++i) f(votes[i]);
      if (block == b.last) return;
    }
  }

 private:
  static constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;
  struct Bin {
    uint32_t first, last;  // its first and last block
    uint32_t fill;         // votes in its last block
    size_t size;           // its votes
  };
  void NewBlock(Bin* bin);
  PodVector<StoredVote> pool_;  // blocks of kBlockVotes
  PodVector<uint32_t> next_;    // per block: the bin's next block
  PodVector<Bin> bins_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// A track with its best cell: the most votes in one cell counted with the
// next offset cell, and among cells with as many the lowest key.
struct Candidate {
  int64_t track;
  int count;
  uint64_t cell;
};

// Whether `a` leads `b`: more votes, or as many and a lower track id.
inline bool Leads(const Candidate& a, const Candidate& b) {
  return a.count != b.count ? a.count > b.count : a.track < b.track;
}

// The `size` leading tracks, each with its best cell, from cells offered
// in any order (a track's cells may come in any order among other tracks').
class Leaders {
 public:
  explicit Leaders(size_t size) : size_(size) {}
  // The fewest votes an offered cell needs to change the leaders.
  int Least() const {
    if (list_.size() < size_) return std::numeric_limits<int>::min();
    return size_ == 0 ? std::numeric_limits<int>::max() : list_.back().count;
  }
  void Offer(int64_t track, int count, uint64_t cell);
  // The leaders, leading first.
  std::vector<Candidate> Take() { return std::move(list_); }

 private:
  size_t size_;
  std::vector<Candidate> list_;  // leading first
};

// The `size` leading tracks of `votes` (Leads), each with its best cell,
// among cells that with the next offset cell hold at least `least` votes;
// `cellOf(vote)` is a vote's cell key (CellOf). `counts` is the table the
// bins are counted in.
template <typename CellOfVote>
std::vector<Candidate> LeadingTracks(const VoteBins& votes, CellOfVote cellOf, int least,
                                     size_t size, CellCounts* counts) {
  Leaders leaders(size);
  for (size_t bin = 0; bin < votes.bins(); ++bin) {
    if (votes.BinSize(bin) == 0) continue;
    counts->Reset(votes.BinSize(bin));
    votes.ForEachIn(bin, [&](const StoredVote& v) { counts->Add(cellOf(v)); });
    // Most cells of a large catalogue hold a vote or two: only cells that
    // with the bin's largest count could hold enough are looked at (and
    // their next cell looked up).
    auto fewest = [&] {
      const int64_t f = int64_t{std::max(least, leaders.Least())} - counts->Most();
      return static_cast<int>(std::max<int64_t>(f, std::numeric_limits<int>::min()));
    };
    int atLeast = fewest();
    counts->ForEachAtLeast(&atLeast, [&](uint64_t cell, int count) {
      const int total = count + counts->Get(cell + 1);
      if (total < std::max(least, leaders.Least())) return;
      leaders.Offer(TrackOfCell(cell), total, cell);
      atLeast = fewest();
    });
  }
  return leaders.Take();
}

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_MATCHER_VOTE_BINS_H_
