// The catalogue's index of landmarks, kept as sorted runs inside the
// catalogue's SQLite file, so that adding a track writes about its own
// entries rather than pages all over one big index.
//
// Each write transaction appends one run: the entries it added, sorted in
// index order (hash, track, frame) and packed into rows by the high bits of
// the hash, the rows stored in records of consecutive rows (index_rows.h),
// keyed (run, first row) so a run's records lie together at the end of the
// table. Runs written before records (schema 5) have a row per record.
// Runs of about the same size are merged into one (kFanIn at a time), so a
// catalogue of N tracks keeps a few runs per factor of kFanIn in size and
// each entry is rewritten a few times in its life.
//
// A merge is paced by the writes: when kFanIn runs of one size are there,
// the merge is listed (index_merges; its sources marked in index_runs) and
// each write transaction then merges about kWorkPerEntry entries per entry
// it wrote, plus kWorkPerWrite, for each merge in progress (so merges
// keep up however many sizes the catalogue spans), the smallest merges
// first, a slice of the merged run's rows at a time, in the transaction's
// own commit. The merged run is listed in index_runs, in place of its
// sources, by the transaction that writes its last slice: until then
// readers read the sources and never the merged run's rows, so a lookup
// sees each entry once whatever state a merge is in. The sources' records are then deleted at the
// same pace (index_garbage). A writer killed between slices leaves the merge listed as of its last
// commit; the next writer goes on from there.
//
// A removed track's entries stay in their runs until a merge drops them;
// until then the track is listed as dropped and lookups skip it. A merge
// leaves out the tracks dropped when each slice is written. Everything is
// in the catalogue's transactions: a writer killed at any moment leaves
// the runs and merges of the last commit.
//
// Used by Catalogue only, on its thread and connection. Failures are
// returned as a Status of their kind (ProblemOf): the database's, read from
// the connection where the failure happens (sqlite_status.h), or kOther for
// an index that can't be read as written.
#ifndef ZV_CATALOGUE_SQLITE_RUN_INDEX_H_
#define ZV_CATALOGUE_SQLITE_RUN_INDEX_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/index_rows.h"
#include "catalogue/sqlite/sqlite_status.h"
#include "common/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zv::catalogue {

class RunIndex {
 public:
  // The tables of the index, made in the transaction that makes the
  // catalogue (with kMergeTables).
  static const char* const kTables;
  // Upgrades the tables of schema 5, whose runs all have a row per record.
  static const char* const kUpgradeFromRowPerRecord;
  // The tables of merges in progress and of runs merged away, made with
  // kTables, and in the upgrade of schemas 5 and 6 (whose merges were done
  // whole in the transaction that made them due) after
  // kUpgradeToPacedMerges, which marks the runs a merge takes.
  static const char* const kMergeTables;
  static const char* const kUpgradeToPacedMerges;
  // The runs a lookup keeps in memory, smallest first, up to this many
  // entries in all: about 5 MB packed, read in a few milliseconds.
  static constexpr int64_t kCachedEntries = int64_t{1} << 20;

  // Entries merged (and as many deleted merged away) in a write
  // transaction's commit: this many per entry it wrote, plus
  // kWorkPerWrite, so that small writes and removals still move merges
  // on. An entry is merged about once per factor of kFanIn in the
  // catalogue's size.
  static constexpr int64_t kWorkPerEntry = 4;
  static constexpr int64_t kWorkPerWrite = int64_t{1} << 12;

  // `cachedEntries`: see CacheRuns (tests lower it to read runs from the
  // file); `workPerEntry`, `workPerWrite`: the pace of merges (tests lower
  // it to carry a merge over several writes).
  explicit RunIndex(sqlite3* db, int64_t cachedEntries = kCachedEntries,
                    int64_t workPerEntry = kWorkPerEntry, int64_t workPerWrite = kWorkPerWrite)
      : db_(db),
        cachedEntries_(cachedEntries),
        workPerEntry_(workPerEntry),
        workPerWrite_(workPerWrite) {}
  ~RunIndex();
  RunIndex(const RunIndex&) = delete;
  RunIndex& operator=(const RunIndex&) = delete;

  // CatalogueReader::LookupRanges, each range's entries in index order,
  // the entries added in the open transaction included. Called inside a
  // transaction, so the runs don't change under it.
  Status Lookup(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                std::vector<size_t>* ends);

  // Adds `entries` (any order, repeats allowed) to the open transaction's
  // run and appends the key group of each one added to *groups. With
  // `mayExist`, entries already in the index are left out (else the
  // caller promises there are none: a new track's). False for a hash
  // outside the key space (below 2^kHashBits).
  Status Add(std::vector<Hit> entries, bool mayExist, std::vector<uint32_t>* groups);

  // Takes track `id` out of the index: its entries added in the open
  // transaction go, those in runs are skipped from now on and dropped by
  // merges. `hashes` are its distinct hashes, ascending (where to find its
  // entries); the key group of each entry taken out is appended to *groups.
  Status RemoveTrack(int64_t id, const std::vector<uint32_t>& hashes,
                     std::vector<uint32_t>* groups);

  // The highest track id listed as dropped (0: none): ids of new tracks
  // must lie above it.
  StatusOr<int64_t> LastDropped();

  // Before the open transaction commits: writes its run, lists the merges
  // that fall due, and carries merges on and deletes runs merged away at
  // the pace of what the transaction wrote.
  Status Commit();
  // The open transaction carries out every merge in progress or falling
  // due whole, and deletes the runs merged away (bulk_index.h builds
  // catalogues as a store whose merges kept up would hold them).
  void MergeWholeAtCommit() { mergeWhole_ = true; }
  // The open transaction was rolled back: forgets its entries.
  void Abandon() {
    pending_.clear();
    cache_.clear();
    mergeWhole_ = false;
  }

  // In the transaction that upgrades a catalogue of schema 5 (after
  // kUpgradeFromRowPerRecord): rewrites the runs lookups hold in memory
  // (the smallest, see CacheRuns) in records, so reading them is quicker
  // from then on (after kUpgradeToPacedMerges). Larger runs keep a row per
  // record until they are merged.
  Status StoreHeldRunsInRecords();

  // In the transaction that upgrades a catalogue: makes the tables and
  // moves the entries of the old one-table index (`landmarks`) into one
  // run, then drops that table.
  Status UpgradeFromTable();

 private:
  struct Run {
    int64_t id, entries;
    int shift;
    int64_t base;
    bool records;         // rows stored in records of several (else one per record)
    int64_t merging = 0;  // the merged run a merge in progress makes of it (0: none)
  };
  // A merge in progress: the run it makes (not listed yet), how far it has
  // come, and its sources.
  struct Merge {
    int64_t run = 0;
    int shift = 0;
    int64_t base = 0, entries = 0;  // entries: written so far
    int64_t nextRow = 0;            // the merged run's first row key not yet written
    std::vector<Run> sources;
    int64_t size() const;  // the sources' entries
  };
  class Writer;
  class Cursor;
  // A run's rows held in memory as stored. A run never changes once
  // written and its id is never given again, so this stays right for as
  // long as the run exists.
  struct CachedRun {
    std::vector<int64_t> rows;     // row keys, ascending
    std::vector<uint32_t> begins;  // where each row's entries start in bytes
    std::vector<uint32_t> ends;    // and where they end
    std::string bytes;             // the records as stored
  };

  Status ReadRuns(std::vector<Run>* runs);
  // The runs with the merges they are in: the writer's, after upgrading.
  Status ReadRunsToMerge(std::vector<Run>* runs);
  // Appends the runs a statement of either kind gives.
  Status StepRuns(sqlite3_stmt* stmt, std::vector<Run>* runs);
  Status ReadDropped();
  // Every entry of `runs` with a hash in [lo, hi], in index order per run,
  // dropped tracks left out, appended to *hits; *parts gets the end of
  // each run's.
  Status ReadRange(const std::vector<Run>& runs, uint32_t lo, uint32_t hi, std::vector<Hit>* hits,
                   std::vector<size_t>* parts);
  // Writes sorted, distinct entries as a new run.
  Status WriteRun(const std::vector<Hit>& entries);
  // A run id never given before (AUTOINCREMENT never gives one twice).
  StatusOr<int64_t> NewRunId();
  // Lists a run whose records are written.
  Status ListRun(const Run& run);
  // Lists a merge of `inputs` and marks them; *merge gets it.
  Status ListMerge(const std::vector<Run>& inputs, Merge* merge);
  // Lists the merges due among the runs not in one: kFanIn of a size.
  Status ListDueMerges();
  // The merges in progress, the smallest first.
  Status ReadMerges(std::vector<Merge>* merges);
  // Merges `merge`'s next rows, at least one and at most what takes it
  // past `budget` entries read, leaving out dropped tracks; *read gets the
  // entries read, *finished whether it was the last slice (the merged run
  // is then listed in place of its sources, which go to index_garbage).
  Status MergeSlice(Merge* merge, int64_t budget, int64_t* read, bool* finished);
  // Carries the merges in progress on by about `budget` entries, listing
  // those that fall due meanwhile.
  Status CarryMerges(int64_t budget);
  // Deletes about `budget` entries' worth of records of runs merged away.
  Status DeleteGarbage(int64_t budget);
  bool Dropped(int64_t track) const;
  // Appends the rows of the record with key `key` of `run` to *rows.
  static bool RowsOf(const Run& run, int64_t key, const void* data, int size,
                     std::vector<RowView>* rows);
  // Keeps the smallest runs, up to cachedEntries_ entries in all, in
  // cache_ (a search makes thousands of lookups: one statement per run
  // and range costs more than the rows it reads), and forgets runs gone.
  Status CacheRuns(const std::vector<Run>& runs);

  sqlite3* db_;
  const int64_t cachedEntries_;
  const int64_t workPerEntry_, workPerWrite_;
  // runs_ reads the column saying how a run's rows are stored (a catalogue
  // of schema 5 has none until a writer upgrades it).
  bool runsSayHowStored_ = false;
  Stmt rows_;        // a run's records in a range of row keys
  Stmt recordRows_;  // a run's records from a row key down
  Stmt runs_;
  Stmt runsToMerge_;
  Stmt dropped_;
  bool mergeWhole_ = false;             // see MergeWholeAtCommit
  std::vector<Hit> pending_;            // the open transaction's entries, sorted, distinct
  std::vector<int64_t> droppedIds_;     // sorted
  std::map<int64_t, CachedRun> cache_;  // by run id
  std::vector<size_t> parts_;           // work space
  std::vector<RowView> views_;          // work space
  std::vector<std::pair<int64_t, std::string>> held_;  // work space: records by key
};

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_SQLITE_RUN_INDEX_H_
