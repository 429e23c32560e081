// The packed rows of the catalogue's index. The index is kept as sorted
// runs (catalogue.cc); a run is split into rows by the high bits of the
// hash, and a row holds that slice of the run's entries, in index order
// (hash, track, frame), packed:
//
//   per hash:  (hash - previous hash) * 2, plus 1 when more than one
//              entry has it (the first from the row's first hash); then,
//              when more than one, their number - 2
//   per entry: track - previous track (the first of a hash from the
//              run's base track), then the frame (as 32 unsigned bits)
//              when the track changed, else frame - previous frame
//
// all as unsigned LEB128 numbers (varint.h). A three-minute track's 6,000
// entries take about 5 bytes each alone in a run, a little over 4 among
// thousands of tracks.
//
// Threads: any; no state.
#ifndef ZV_CATALOGUE_INDEX_ROWS_H_
#define ZV_CATALOGUE_INDEX_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"

namespace zv::catalogue {

// The hash bits below a run's row key for a run of `entries` entries: rows
// of a few dozen entries, so a lookup decodes little beside what it
// returns.
int RowShiftFor(uint64_t entries);

// Appends the packed entries [begin, end) to *out. They are in index
// order, distinct, with hashes from `first` on and tracks from `base` on.
void PackRow(const Hit* begin, const Hit* end, uint32_t first, int64_t base, std::string* out);

// Appends the entries of a packed row to *out. False when the row is
// damaged (what was read before the damage stays appended).
bool UnpackRow(const uint8_t* data, size_t size, uint32_t first, int64_t base,
               std::vector<Hit>* out);
// The same, appending only the entries with hashes in [lo, hi]. Entries
// below lo are stepped over, checked only for ending inside the row;
// nothing past hi is read.
bool UnpackRow(const uint8_t* data, size_t size, uint32_t first, int64_t base, uint32_t lo,
               uint32_t hi, std::vector<Hit>* out);

// Rows are stored in records of consecutive rows of one run, keyed by
// their first row's key, so that reading a run steps through a few
// thousand records rather than one per row. Per row: its key less the
// previous row's in the record (0 for the first), its size, then its
// bytes (the sizes as unsigned LEB128 numbers). A record is filled up to
// kRecordBytes, so it stays within one page of the catalogue's index
// table (SQLite moves the rest of a larger one to an overflow page); a
// larger row has a record of its own.
constexpr size_t kRecordBytes = 900;

// One row of a record: its key and packed entries (pointing into the
// record).
struct RowView {
  int64_t key;
  const uint8_t* data;
  size_t size;
};

// Appends a row to *record; `gap` is its key less the previous row's (0
// for a record's first row).
void AppendToRecord(int64_t gap, const std::string& row, std::string* record);

// Appends the rows of a record whose first row has key `first` to *rows.
// False when the record is damaged (the rows read before the damage stay
// appended).
bool SplitRecord(const uint8_t* data, size_t size, int64_t first, std::vector<RowView>* rows);

// Index order.
inline bool IndexOrder(const Hit& a, const Hit& b) {
  if (a.hash != b.hash) return a.hash < b.hash;
  return a.track != b.track ? a.track < b.track : a.frame < b.frame;
}
inline bool SameEntry(const Hit& a, const Hit& b) {
  return a.hash == b.hash && a.track == b.track && a.frame == b.frame;
}

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_INDEX_ROWS_H_
