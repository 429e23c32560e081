// The matcher's votes and the cells it counts them in.
//
// Every index entry a lookup returns is a vote: this track has this pair at
// this reference frame, and the query has it at that query frame, with this
// difference of anchor frequency. Votes of one track that lie on one line
// (reference frame = offset + scale x query frame, at one frequency shift)
// are a match. Before lines are fitted, votes are counted in coarse cells of
// (track, frequency shift, time offset), which finds the few tracks worth
// fitting without sorting all the votes; the votes are kept in bins by
// track, so that cells are counted one bin at a time within the cache.
//
// Internal to the matcher. Threads: any; a CellCounts is used by one thread.
#ifndef ZV_FINGERPRINT_MATCHER_VOTE_CELLS_H_
#define ZV_FINGERPRINT_MATCHER_VOTE_CELLS_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fingerprint/fingerprint.h"
#include "fingerprint/pod_vector.h"

namespace zv::fingerprint {

struct Vote {
  int64_t track;
  int32_t queryFrame;
  int32_t referenceFrame;
  float shift;  // query log frequency - reference log frequency
  uint32_t hash;
};

// A cell's extent: kShiftCell log-frequency units of shift by kOffsetCell
// frames of offset (reference frame - query frame).
constexpr double kShiftCell = 2;  // log-frequency units
constexpr int kOffsetCell = 96;   // frames: 1.5 s

// A cell of votes as one key: the track above kCellBits, then the shift
// cell and the offset cell, each biased to be non-negative. Track ids of a
// catalogue are row numbers, far below 2^40. The key of the next offset
// cell of the same track and shift is one more.
constexpr int kOffsetBits = 17;
constexpr int kShiftBits = 7;
constexpr int kCellBits = kOffsetBits + kShiftBits;
constexpr uint64_t kOffsetMask = (1u << kOffsetBits) - 1, kShiftMask = (1u << kShiftBits) - 1;
constexpr int kOffsetBias = 1 << (kOffsetBits - 1), kShiftBias = 1 << (kShiftBits - 1);

// Inline: called for every vote.
inline uint64_t CellOf(const Vote& v) {
  const int64_t shiftCell =
      std::clamp<int64_t>(std::lround(v.shift / kShiftCell) + kShiftBias, 0, kShiftMask);
  const int64_t offsetCell =
      std::clamp<int64_t>(static_cast<int64_t>(std::floor((v.referenceFrame - v.queryFrame) /
                                                          static_cast<double>(kOffsetCell))) +
                              kOffsetBias,
                          0, kOffsetMask - 1);
  return static_cast<uint64_t>(v.track) << kCellBits |
         static_cast<uint64_t>(shiftCell) << kOffsetBits | static_cast<uint64_t>(offsetCell);
}

// What a cell key holds.
struct Cell {
  int64_t track;
  double shift;  // the cell's centre, log-frequency units
  int offset;    // the cell's index: offsets offset x kOffsetCell ..+ kOffsetCell
};
Cell CellAt(uint64_t key);

// Counts per cell: an open-addressing hash table, small enough for the
// votes of one bin (VoteBins) to stay in the processor's cache.
class CellCounts {
 public:
  // Empties the table for counting the cells of `n` votes. It starts at
  // what `n` votes need, or smaller when that is large (votes of a small
  // catalogue fall in far fewer cells than there are votes), and doubles as
  // cells are added, so only the memory the cells need is cleared; the
  // memory is kept (PodVector), and a doubling moves the cells into the
  // memory of the table before (kept too), so the tables of a search fault
  // in their pages once.
  void Reset(size_t n);
  void Add(uint64_t key) {
    size_t slot = Find(key);
    if (slots_[slot].key != key) {
      if (kSlotsPerKey * (used_ + 1) > slots_.size()) {
        Grow();
        slot = Find(key);
      }
      slots_[slot].key = key;
      ++used_;
    }
    ++slots_[slot].count;
  }
  int Get(uint64_t key) const {
    const Slot& slot = slots_[Find(key)];
    return slot.key == key ? slot.count : 0;
  }
  // Calls f(key, count) for every cell counted, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    for (const Slot& slot : slots_) {
      if (slot.key != kEmpty) f(slot.key, slot.count);
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  // A cell's key and count side by side: one cache line holds both.
  struct Slot {
    uint64_t key;
    int count;
  };
  // Multiplicative (Fibonacci) hashing: 2^64 / the golden ratio; the bits
  // from kHashShift up pick the slot.
  static constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;
  static constexpr int kHashShift = 20;
  size_t Find(uint64_t key) const {
    size_t slot = (key * kGoldenRatio) >> kHashShift & mask_;
    while (slots_[slot].key != kEmpty && slots_[slot].key != key) slot = (slot + 1) & mask_;
    return slot;
  }
  // Doubles the slots, keeping the counts.
  void Grow();
  // The table has at least kSlotsPerKey slots per cell counted.
  static constexpr size_t kSlotsPerKey = 2;
  PodVector<Slot> slots_;
  PodVector<Slot> spare_;  // the table before the last doubling, or before that
  size_t mask_ = 0;
  size_t used_ = 0;  // cells counted
};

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
// bin, in the order they were added. A bin's cells are counted on their
// own in a table that stays in the processor's cache (one table for all
// the votes of a large catalogue, which fall in about as many cells as
// there are votes, would miss the cache at every vote), and a candidate's
// votes are read from its bin alone. A bin is a chain of blocks of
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

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_MATCHER_VOTE_CELLS_H_
