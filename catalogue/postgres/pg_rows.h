// The index rows of the catalogue on PostgreSQL as the store and its
// merges both read and write them: a row's key (its first hash and shift),
// the directory of its segments, the binary values of results, integer
// arrays as text, the key-count changes, and writing a batch's rows with
// COPY. index_records (pg_catalogue.h) holds one row per batch and row
// key; a row's `data` is one segment per hash, packed as index_rows.h packs
// a row from that hash, `hashes` lists the segments' hashes and `ends`
// where each ends.
//
// Threads: any; no state (the functions taking a connection use it on the
// caller's thread).
#ifndef ZV_CATALOGUE_POSTGRES_PG_ROWS_H_
#define ZV_CATALOGUE_POSTGRES_PG_ROWS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/postgres/pg_connection.h"

namespace zv::catalogue {

constexpr uint32_t kHashSpace = 1u << kHashBits;
// A row's key holds its shift in the low kShiftBits bits.
constexpr int kShiftBits = 4;
// Rows span at most one time step's anchors; shard bounds and merge slices
// fall on multiples of that span, so that no row straddles one.
constexpr int kMaxRowShift = fingerprint::kAnchorBits;
constexpr uint32_t kMaxRowSpan = 1u << kMaxRowShift;

// The key of the row of shift `shift` that starts at hash `first` (schema
// 2 on; schema 1's keys are the store's own business).
inline int64_t RowKeyOf(uint32_t first, int shift) {
  return (int64_t{first} << kShiftBits) | shift;
}
// The row shift of a batch of `entries` entries: rows of about four times
// the SQLite file's few dozen entries, since a row here costs a tuple's
// header and two index entries (a lookup decodes a little more of a small
// batch's rows; a large batch's are one hash each either way).
int RowShift(uint64_t entries);

// A statement's parameter: text, or bytes (bytea) when `bytes`.
struct PgParam {
  std::string value;
  bool bytes = false;
};
// PgConnection::Exec with `params`.
StatusOr<PgResult> ExecParams(PgConnection* db, const std::string& sql,
                              const std::vector<PgParam>& params, bool binaryResult);

// Binary-format values of a result.
int64_t Int64(pg_result* r, int row, int col);
int32_t Int32(pg_result* r, int row, int col);
double Double(pg_result* r, int row, int col);
std::string Bytes(pg_result* r, int row, int col);
// True when the text value at (row, col) is "t".
bool IsTrue(pg_result* r, int row, int col);

// An integer array's text ("{1,2,3}") from `values`, and back: false when
// `text` isn't one.
std::string IntArray(const std::vector<int64_t>& values);
bool ParseIntArray(const std::string& text, std::vector<int64_t>* values);
// The tracks whose entries `entries` holds, ascending.
std::vector<int64_t> TracksOf(const std::vector<Hit>& entries);

// Key-count changes, as count_changes holds them: (group gap, change)
// pairs for the groups that changed. AddCounts adds them to *sums (one per
// key group); false when `data` is damaged.
std::string PackCounts(const std::vector<int64_t>& changes);
bool AddCounts(const std::string& data, std::vector<int64_t>* sums);

// Appends the entries with hashes in [lo, hi] of a row with a directory:
// `hashArray` and `endArray` are its integer[] values in binary form. False
// when the row is damaged.
bool UnpackSegments(const uint8_t* data, size_t size, const char* hashArray, int hashLength,
                    const char* endArray, int endLength, uint32_t lo, uint32_t hi,
                    std::vector<Hit>* out);

// Writes `entries` (sorted, distinct) as batch `batch`'s rows of `shift`
// into index_records, in the open transaction: with binary COPY, or on a
// coordinator (`sharded`) through a temporary table, so that the rows
// reach the shards in batches.
Status WriteRows(PgConnection* db, bool sharded, const std::vector<Hit>& entries, int64_t batch,
                 int shift);

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_POSTGRES_PG_ROWS_H_
