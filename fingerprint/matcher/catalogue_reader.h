// What a search reads from a catalogue: index entries by ranges of hashes,
// the number of entries per key group (to plan lookups within a budget),
// tracks' loudness envelopes, and one consistent snapshot for all of it.
//
// The matcher is written against this interface only. The catalogue
// (catalogue/catalogue.h) extends it: its SQLite store implements it on a
// local file, its store on a database server the same calls, where
// LookupRanges is one round trip for all the ranges of a search stage.
//
// Threads: one reader is used by one thread at a time. A failure is a
// Status made by the store (its code is the store's kind of failure); the
// matcher hands it on as it came.
#ifndef ZV_FINGERPRINT_MATCHER_CATALOGUE_READER_H_
#define ZV_FINGERPRINT_MATCHER_CATALOGUE_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/status.h"
#include "fingerprint/fingerprint.h"

namespace zv::fingerprint {

// Index entries are counted per key group: a hash without the low
// kCountShift bits of its anchor, so a group spans 2^kCountShift anchors.
constexpr int kCountShift = 4;
constexpr uint32_t kKeyGroups = 1u << (kHashBits - kCountShift);

// One entry of the index found by a lookup.
struct Hit {
  uint32_t hash;
  int32_t frame;
  int64_t track;
};

// The hashes lo ..hi, both included.
struct HashRange {
  uint32_t lo, hi;
};

class CatalogueReader {
 public:
  virtual ~CatalogueReader() = default;

  // Appends to *hits every index entry whose hash lies in ranges[0], then
  // those of ranges[1], and so on, and to *ends the size of *hits after
  // each range (so range i's entries are [ends[i - 1], ends[i])). Entries
  // of one range come in no promised order.
  virtual Status LookupRanges(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                              std::vector<size_t>* ends) = 0;

  // How many ranges a search hands LookupRanges at once. A local store
  // answers a call at the cost of its ranges alone, so a few dozen keep the
  // hits of one call small; a store on a server pays a round trip per call
  // and takes a whole search stage's ranges in one.
  virtual size_t RangesPerLookup() const { return 64; }

  // The number of index entries in each key group (hash >> kCountShift),
  // kKeyGroups of them, so a search can tell how many entries a lookup
  // returns before it makes it. *available false (and *counts empty) for a
  // catalogue that doesn't keep them.
  virtual Status KeyCounts(std::vector<uint32_t>* counts, bool* available) = 0;

  // The loudness envelope of track `id` (empty when there is no such track).
  virtual Status Loudness(int64_t id, std::vector<uint8_t>* envelope) = 0;

  // Runs `work` on one consistent snapshot of the catalogue: every read it
  // makes sees the same tracks and entries. Returns what `work` returned,
  // or a failure when the snapshot can't be taken or ended.
  virtual Status InSnapshot(const std::function<Status()>& work) = 0;

  // Appends to *hits every index entry whose hash lies in [lo, hi].
  Status Lookup(uint32_t lo, uint32_t hi, std::vector<Hit>* hits) {
    std::vector<size_t> ends;
    return LookupRanges({{lo, hi}}, hits, &ends);
  }
};

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_MATCHER_CATALOGUE_READER_H_
