// The matcher's votes and the cells it counts them in.
//
// Every index entry a lookup returns is a vote: this track has this pair at
// this reference frame, and the query has it at that query frame, with this
// difference of anchor frequency. Votes of one track that lie on one line
// (reference frame = offset + scale x query frame, at one frequency shift)
// are a match. Before lines are fitted, votes are counted in coarse cells of
// (track, frequency shift, time offset), which finds the few tracks worth
// fitting without sorting all the votes.
//
// Internal to the matcher. Threads: any; a CellCounts is used by one thread.
#ifndef ZV_FINGERPRINT_MATCHER_VOTE_CELLS_H_
#define ZV_FINGERPRINT_MATCHER_VOTE_CELLS_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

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

// Counts per cell: an open-addressing hash table.
class CellCounts {
 public:
  // Empties the table for counting `n` votes. It starts small (votes fall
  // in far fewer cells than there are votes), or at the size it reached
  // before (the stages of a search fall in about as many cells), and
  // doubles as cells are added, so only the memory the cells need is
  // cleared; memory from before is kept (PodVector), and a doubling moves
  // the cells into the memory of the table before (kept too), so a search
  // faults in the pages of its largest table and the one before it, once.
  void Reset(size_t n);
  void Add(uint64_t key) {
    size_t slot = Find(key);
    if (keys_[slot] != key) {
      if (kSlotsPerKey * (used_ + 1) > keys_.size()) {
        Grow();
        slot = Find(key);
      }
      keys_[slot] = key;
      ++used_;
    }
    ++counts_[slot];
  }
  int Get(uint64_t key) const {
    const size_t slot = Find(key);
    return keys_[slot] == key ? counts_[slot] : 0;
  }
  // Calls f(key, count) for every cell counted, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] != kEmpty) f(keys_[i], counts_[i]);
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  // Multiplicative (Fibonacci) hashing: 2^64 / the golden ratio; the bits
  // from kHashShift up pick the slot.
  static constexpr uint64_t kGoldenRatio = 0x9E3779B97F4A7C15ull;
  static constexpr int kHashShift = 20;
  size_t Find(uint64_t key) const {
    size_t slot = (key * kGoldenRatio) >> kHashShift & mask_;
    while (keys_[slot] != kEmpty && keys_[slot] != key) slot = (slot + 1) & mask_;
    return slot;
  }
  // Doubles the slots, keeping the counts.
  void Grow();
  // The table has at least kSlotsPerKey slots per cell counted.
  static constexpr size_t kSlotsPerKey = 2;
  PodVector<uint64_t> keys_;
  PodVector<int> counts_;
  PodVector<uint64_t> spareKeys_;  // the table before the last doubling, or before that
  PodVector<int> spareCounts_;
  size_t mask_ = 0;
  size_t used_ = 0;     // cells counted
  size_t reached_ = 0;  // the largest size a table has had
};

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_MATCHER_VOTE_CELLS_H_
