// The catalogue of the user's own music: an SQLite database (WAL mode, so the
// catalogue tool may add tracks while recognition reads) holding the tracks
// (path, content hash, title, artist, ISRC, genres, duration) and the index
// of their landmarks (sorted runs, run_index.h). Every statement binds its values; no SQL is built
// from input. PRAGMA user_version holds the schema version.
//
// Threads: one Catalogue is used by one thread at a time. Several processes
// may open the same file; writers wait for each other (busy timeout).
// Failures are returned as a Status of their kind (ProblemOf), set where
// the failure happens (sqlite_status.h).
#ifndef ZV_CATALOGUE_SQLITE_SQLITE_CATALOGUE_H_
#define ZV_CATALOGUE_SQLITE_SQLITE_CATALOGUE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/sqlite/run_index.h"
#include "catalogue/sqlite/sqlite_status.h"
#include "fingerprint/fingerprint.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zv::catalogue {

// 2: the bass band in the fingerprint and the tracks' loudness envelopes.
// 3: the index entry counts per key group (KeyCounts); a schema-2
// catalogue is upgraded in place when opened for update, and read without
// them.
// 4: the counts change by one row of differences per change of the index,
// folded into the counts now and then, instead of all the counts rewritten
// per track. Schemas 2 and 3 are upgraded in place when opened for update
// and read as they are.
// 5: the index as sorted runs (run_index.h) instead of one table in hash
// order, so that a track added writes about its own entries. Schemas 2 to
// 4 are upgraded in place when opened for update and read as they are.
// 6: a run's rows stored in records of several consecutive rows, so that
// reading a run steps through a sixth as many records. Schema 5 is read as
// it is and upgraded in place when opened for update: a column says how
// each run is stored, the runs lookups hold in memory are rewritten in
// records, larger ones keep a row per record until they are merged.
// 7: merges of runs paced over the writes that follow (run_index.h): the
// merges in progress and the runs merged away whose records are still to
// be deleted have tables of their own, and a run says which merge takes
// it in. Schemas 5 and 6 are read as they are and upgraded in place when
// opened for update (the merges then go on paced); a schema-6 writer
// refuses a schema-7 catalogue as newer.
constexpr int kSchemaVersion = 7;
// The oldest schema whose fingerprints compare with today's.
constexpr int kOldestReadableSchema = 2;

class SqliteCatalogue : public Catalogue {
 public:
  // kRead: the file must exist with a known schema; kUpdate: created (with
  // its folder) when missing.
  // A failure when the file is missing (kRead), unreadable, not
  // a catalogue, of a newer schema, or older than kOldestReadableSchema
  // (its fingerprints can't be compared with today's: the message says to
  // build it again). kUpdate upgrades an older readable one in place.
  // A catalogue that can be read but not written (a read-only folder,
  // another user's) opens for kRead all the same; it is then read as it
  // was last checkpointed. The failure's kind is ProblemOf(status).
  static StatusOr<std::unique_ptr<SqliteCatalogue>> Open(const std::string& path, Mode mode);
  ~SqliteCatalogue() override;
  SqliteCatalogue(const SqliteCatalogue&) = delete;
  SqliteCatalogue& operator=(const SqliteCatalogue&) = delete;

  // Catalogue.
  Status FindByPath(const std::string& path, Track* track, bool* found) override;
  Status FindById(int64_t id, Track* track, bool* found) override;
  Status Put(Track* track, const std::vector<Landmark>& landmarks,
             const std::vector<uint8_t>& loudness) override;
  Status Remove(const std::string& path, bool* removed) override;
  Status List(std::vector<Track>* tracks) override;
  Status Totals(int64_t* tracks, double* seconds) override;
  // Copies the write-ahead log into the catalogue and empties it, so that
  // readers that can't use the log (a read-only folder) see every change.
  // Quietly does nothing when a reader holds it.
  void Checkpoint() override;
  // The index entries the transaction adds are written as one run when it
  // commits, with its share of the index's merges (run_index.h).
  Status InTransaction(const std::function<Status()>& work) override;

  // CatalogueReader. Entries come by range, each range in index order
  // (hash, track, frame). KeyCounts are not available on a catalogue of
  // schema 2 opened to read. The snapshot is a read transaction: the
  // lookups of one search see the same catalogue and take its lock once.
  Status LookupRanges(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                      std::vector<size_t>* ends) override;
  Status KeyCounts(std::vector<uint32_t>* counts, bool* available) override;
  Status Loudness(int64_t id, std::vector<uint8_t>* envelope) override;
  Status InSnapshot(const std::function<Status()>& work) override;

 private:
  // Benchmarks build large synthetic catalogues with it (bulk_index.h).
  friend Status AppendIndex(SqliteCatalogue* catalogue, const std::vector<Hit>& entries);

  explicit SqliteCatalogue(sqlite3* db) : db_(db), index_(db) {}
  Status Exec(const char* sql);
  StatusOr<Stmt> Prepare(const char* sql);
  // The failure of `what` that the database just reported.
  Status Failure(const char* what);
  void ReadTrack(sqlite3_stmt* stmt, Track* track);
  Status RemoveById(int64_t id);
  // Adds `entries` to the index (with `mayExist`, those already there are
  // left alone) and counts the ones added.
  Status AddEntries(std::vector<Hit> entries, bool mayExist);
  // Adds one (delta 1) or takes one away (delta -1) from the count of
  // each group listed, as often as it is listed, in the open transaction.
  void CountEntries(const std::vector<uint32_t>& groups, int delta);
  // When a transaction commits: its index run, and its count changes as
  // one row of differences, folded into the counts when the rows come to
  // more than the counts.
  Status CommitIndex();
  // In the open transaction (sqlite_schema.cc): makes the tables of a new
  // catalogue, unless another process made them meanwhile (a file with
  // other tables isn't a catalogue); upgrades an older readable schema to
  // kSchemaVersion, unless another process did.
  Status MakeSchema();
  Status UpgradeSchema();
  // PRAGMA user_version, and setting it to kSchemaVersion.
  StatusOr<int> ReadSchema();
  Status WriteSchema();
  Status ReadKeyCounts(std::vector<uint32_t>* counts);
  Status WriteKeyCounts(const std::vector<uint32_t>& counts);
  // Adds the rows of differences (schema 4) to *counts; *bytes is their
  // size.
  Status ApplyCountChanges(std::vector<uint32_t>* counts, int64_t* bytes);

  sqlite3* db_;
  RunIndex index_;
  Stmt lookup_;                        // schemas before 5, read as they are
  std::vector<int32_t> countChanges_;  // the open transaction's, per group
  int transactionDepth_ = 0;
  int schema_ = kSchemaVersion;
};

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_SQLITE_SQLITE_CATALOGUE_H_
