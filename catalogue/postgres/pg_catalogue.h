// The catalogue on a PostgreSQL server, for catalogues that several
// machines share or that outgrow one disk: the same tracks, index, key
// counts and loudness envelopes as the SQLite file, read and written
// through the same calls.
//
// Tables (schema version kPgSchemaVersion in zv_schema):
//   tracks         one row per track, with its loudness envelope and the
//                  key groups of its index entries (to count them out when
//                  it is removed)
//   index_records  (bucket, batch, data, hashes, ends): one row of the
//                  index entries of one batch whose hashes share all but
//                  the low `shift` bits, where the batch's shift gives rows
//                  of about a hundred entries (RowShiftFor, at most the
//                  anchor field's kAnchorBits, so a row never spans two
//                  time steps); bucket = first hash << 4 | shift, so a
//                  lookup names exactly the rows it needs. `data` is one
//                  segment per hash, each whole groups of that hash packed
//                  as index_rows.h packs a row from that hash; `hashes`
//                  lists them and `ends` where each segment ends, so that a
//                  server regroups segments without reading them.
//                  Partitioned by range of bucket: one local partition, or
//                  foreign partitions on shard servers (postgres_fdw,
//                  asynchronous scans), their bounds on row boundaries.
//   batches        the batches whose rows readers read: level, shift,
//                  layout (3; 2 for rows of schema 2, without directory)
//                  and the tracks whose entries they hold (null for
//                  batches written before schema 4)
//   zv_merges      merges in progress, carried out a slice of hashes at a
//                  time over the writes that follow (pg_merges.h); their
//                  rows are read by no one until the merge is listed in
//                  batches in place of its sources
//   count_changes  per batch, the changes it made to the key counts
//   dropped        removed tracks whose entries some batch may still hold;
//                  readers leave them out
//   zv_garbage     batches merged away whose rows are still there: they go
//                  once no snapshot older than the merge is open on the
//                  catalogue's database, a bounded slice after each write
// Writers append (a batch's records with binary COPY in its transaction),
// so writers on several machines don't wait for each other; each write
// then carries merges on in proportion to what it wrote (pg_merges.h), one
// writer at a time (an advisory lock); a write succeeds once committed,
// whatever becomes of that merging. A search reads in one
// REPEATABLE READ READ ONLY transaction, each lookup one statement for all
// its ranges, and takes only rows of the batches its snapshot lists: a
// shard's share of a batch or merge not yet listed, or of batches merged
// away, is never read.
//
// Timeouts: connecting kConnectTimeout (5 s); a search's statements
// kSearchTimeout (8 s) in all, the time spent waiting for the servers (not
// the matcher's own work between statements), so that zv-shazam waits for
// servers well within its 15 s; a statement of zv-catalog kWriteTimeout
// (10 min).
//
// Schema 1 keyed rows by hash >> 6 for every batch, schema 2 had no
// directories, schema 3 no track lists, schema 4 merged whole levels in
// one transaction: a writer upgrades each in place (schema 1's rows become
// shift-6 rows; rows without directory are merged through the client), a
// reader reads them as they are.
//
// Threads: one PgCatalogue is used by one thread at a time.
#ifndef ZV_CATALOGUE_POSTGRES_PG_CATALOGUE_H_
#define ZV_CATALOGUE_POSTGRES_PG_CATALOGUE_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/postgres/pg_connection.h"
#include "catalogue/postgres/pg_merges.h"
#include "catalogue/postgres/pg_rows.h"

namespace zv::catalogue {

constexpr int kPgSchemaVersion = 5;
constexpr std::chrono::seconds kSearchTimeout{8};
constexpr std::chrono::minutes kWriteTimeout{10};

class PgCatalogue : public Catalogue {
 public:
  // Connects to the server of `conninfo`. kRead: the catalogue must be
  // there with a schema this tool knows; kUpdate makes it (tables in the
  // connection's search path) when it isn't. A failure's kind (ProblemOf)
  // says what went wrong: kUnreachable, kAuthRefused, kMissing (no such
  // database, or no catalogue in it), kNewer (made by a newer tool),
  // kTimedOut.
  static StatusOr<std::unique_ptr<PgCatalogue>> Open(const std::string& conninfo, Mode mode);

  // Makes a new catalogue at the coordinator `conninfo` whose index lies
  // on `shards` (connection strings, one or more), each holding an equal
  // range of buckets; the tools then speak to the coordinator only. The
  // coordinator reaches each shard as the shard string's user, with its
  // password when it gives one (kept in the coordinator's user mappings,
  // which only their owner and superusers can read). A failure (kOther)
  // when the coordinator already holds a catalogue.
  static Status CreateSharded(const std::string& conninfo, const std::vector<std::string>& shards);

  ~PgCatalogue() override;
  PgCatalogue(const PgCatalogue&) = delete;
  PgCatalogue& operator=(const PgCatalogue&) = delete;

  // Catalogue.
  Status FindByPath(const std::string& path, Track* track, bool* found) override;
  Status FindById(int64_t id, Track* track, bool* found) override;
  Status Put(Track* track, const std::vector<Landmark>& landmarks,
             const std::vector<uint8_t>& loudness) override;
  Status Remove(const std::string& path, bool* removed) override;
  Status List(std::vector<Track>* tracks) override;
  Status Totals(int64_t* tracks, double* seconds) override;
  Status InTransaction(const std::function<Status()>& work) override;
  // Every committed change is visible to every reader at once: nothing to do.
  void Checkpoint() override {}
  // The catalogue as messages name it: its connection settings without
  // the password.
  const std::string& name() const { return db_->name(); }

  // Adds index entries of tracks already stored (synthetic catalogues of
  // the benchmarks), in one batch, counted in the key counts.
  Status AppendIndex(const std::vector<Hit>& entries);

  // CatalogueReader.
  Status LookupRanges(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                      std::vector<size_t>* ends) override;
  // A search stage's ranges, all in one statement.
  size_t RangesPerLookup() const override { return kRangesPerStatement; }
  Status KeyCounts(std::vector<uint32_t>* counts, bool* available) override;
  Status Loudness(int64_t id, std::vector<uint8_t>* envelope) override;
  Status InSnapshot(const std::function<Status()>& work) override;

 private:
  // More ranges than any search stage makes (a stage's lookups are held
  // to about two million entries by the search's budget).
  static constexpr size_t kRangesPerStatement = size_t{1} << 20;

  explicit PgCatalogue(std::unique_ptr<PgConnection> db, Mode mode)
      : db_(std::move(db)), mode_(mode) {}
  // PgConnection::Exec: a failure's kind is the connection's translation.
  // Inside a search's snapshot, within what is left of its kSearchTimeout.
  StatusOr<PgResult> Exec(const std::string& sql);
  StatusOr<PgResult> Exec(const std::string& sql, const std::vector<PgParam>& params,
                          bool binaryResult = true);
  // Runs `exec`, within the open search's time left when there is one.
  StatusOr<PgResult> Timed(const std::function<StatusOr<PgResult>()>& exec);
  Status ReadTrack(const std::string& where, const std::string& value, Track* track, bool* found);
  Status RemoveById(int64_t id);
  // LookupRanges, inside the open snapshot.
  Status ReadRanges(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                    std::vector<size_t>* ends);
  // Put, inside the open transaction.
  Status PutTrack(Track* track, const std::vector<Landmark>& landmarks,
                  const std::vector<uint8_t>& loudness);
  // Reads the removed tracks, the row shifts in use and the batches listed
  // (one statement).
  Status ReadSnapshotState();
  // Upgrades a catalogue of an older schema to this one, in place, in one
  // transaction (UpgradeInTransaction), rolled back on a failure.
  Status Upgrade();
  Status UpgradeInTransaction();
  // Rewrites a schema-1 catalogue's row keys and partition bounds as
  // schema 2's, inside Upgrade's transaction.
  Status UpgradeRowKeys();
  // A row's key from its first hash and shift, and back, in this
  // catalogue's schema.
  int64_t RowKey(uint32_t first, int shift) const;
  void RowOfKey(int64_t key, uint32_t* first, int* shift) const;
  // Writes the open transaction's entries and count changes as one batch.
  Status CommitBatch();

  using Shard = PgMerges::Shard;

  std::unique_ptr<PgConnection> db_;
  const Mode mode_;
  int schema_ = kPgSchemaVersion;
  bool sharded_ = false;                      // the index has foreign partitions (writers)
  std::vector<Shard> shards_;                 // the index's shards (writers)
  std::unique_ptr<PgMerges> merges_;          // writers'
  int64_t written_ = 0;                       // entries the open transaction wrote
  int depth_ = 0;                             // open transactions or snapshots
  bool searching_ = false;                    // a search's snapshot is open (readers)
  PgConnection::Clock::duration waitLeft_{};  // its time left for statements
  std::vector<Hit> pending_;                  // the open transaction's entries
  std::vector<int64_t> countChanges_;         // the open transaction's, per key group
  std::vector<int64_t> dropped_;              // sorted, as of the open snapshot
  std::vector<int> shifts_;                   // the batches' row shifts, as of it
  std::vector<int64_t> batches_;              // sorted, the batches listed as of it
  std::vector<uint32_t> keyCounts_;           // read once
  bool haveKeyCounts_ = false;
};

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_POSTGRES_PG_CATALOGUE_H_
