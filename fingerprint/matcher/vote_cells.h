// The matcher's votes and the cells it counts them in.
//
// Every index entry a lookup returns is a vote: this track has this pair at
// this reference frame, and the query has it at that query frame, with this
// difference of anchor frequency. Votes of one track that lie on one line
// (reference frame = offset + scale x query frame, at one frequency shift)
// are a match. Before lines are fitted, votes are counted in coarse cells of
// (track, frequency shift, time offset), which finds the few tracks worth
// fitting without sorting all the votes (vote_bins.h counts them a bin of
// tracks at a time).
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
inline int64_t TrackOfCell(uint64_t key) { return static_cast<int64_t>(key >> kCellBits); }

// Counts per cell: an open-addressing hash table, for the votes of one bin
// (vote_bins.h), small enough to stay in the processor's cache.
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
    most_ = std::max(most_, ++slots_[slot].count);
  }
  int Get(uint64_t key) const {
    const Slot& slot = slots_[Find(key)];
    return slot.key == key ? slot.count : 0;
  }
  // The largest count of a cell.
  int Most() const { return most_; }
  // Calls f(key, count) for every cell counted, in no particular order.
  template <typename F>
  void ForEach(F f) const {
    ForEachAtLeast(nullptr, f);
  }
  // Calls f(key, count) for every cell counted with at least *fewest votes
  // (all with a null `fewest`), in no particular order; f may change
  // *fewest, for the cells after. Cells below it cost one predictable
  // branch each, as empty slots do.
  template <typename F>
  void ForEachAtLeast(const int* fewest, F f) const {
    for (const Slot& slot : slots_) {
      if ((!fewest || slot.count >= *fewest) && slot.key != kEmpty) f(slot.key, slot.count);
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  // A cell's key and count side by side: one cache line holds both. An
  // empty slot's count is 0.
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
  // The table has at least kSlotsPerKey slots per cell counted: a quarter
  // full at most, a new cell's slot is nearly always empty at once.
  static constexpr size_t kSlotsPerKey = 4;
  PodVector<Slot> slots_;
  PodVector<Slot> spare_;  // the table before the last doubling, or before that
  size_t mask_ = 0;
  size_t used_ = 0;  // cells counted
  int most_ = 0;
};

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_MATCHER_VOTE_CELLS_H_
