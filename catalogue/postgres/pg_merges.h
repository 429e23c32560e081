// Merges of the catalogue's batches on PostgreSQL (pg_catalogue.h), paced
// by what the writers write, and the deletion of the rows they leave
// behind.
//
// Batches are levelled: a batch written takes the level of its size (0
// below kFirstLevelEntries entries, each further level kFanIn times as
// many), a merged one the level above its sources' (or its size's, if
// higher), so each entry is written again once per level. kFanIn batches
// of one level not yet being merged make a merge due; batches of
// kTopEntries or more are never merged again, so no merge rewrites more
// than kFanIn batches below that size, whatever the catalogue's size.
//
// A merge is listed in zv_merges when it becomes due (its sources, the
// merged batch's number, shift and level, the removed tracks to leave out)
// and is then carried out a slice of hashes at a time over the writes that
// follow: each write transaction, once committed, merges about
// kWorkPerEntry entries per entry it wrote, plus kWorkPerWrite, the lowest
// level first (less what the writer's slices, made of whole rows, merged
// beyond the earlier writes' share). So what a write costs does not depend on how large the
// catalogue is or on which merge happens to be due. An entry is merged
// again at most once per level (a track's batch of its own, 6,000 entries,
// four times before it is part of a batch of kTopEntries), and the pace is
// above that, so merges keep up.
//
// A slice is [lo, hi) of hashes on multiples of the widest row's span: the
// merged batch's rows there are made again from the sources' rows there
// (any left by a slice that did not finish deleted first), by a statement
// on the server that holds them (on every shard at once, through dblink,
// in the shard's own transaction), or, when a source may hold entries of removed
// tracks or has rows without directory, through this client, which
// decodes them and leaves those entries out. Then the coordinator's
// transaction records how far the merge has come; the one that does the
// last slice lists the merged batch in place of its sources. Readers read
// only rows of the batches their snapshot lists, so they see the sources
// or the merged batch, complete, never both or neither, whatever state a
// merge is in. A writer that stops half way leaves the merge listed; the
// next writer goes on from the last slice recorded, doing again any slice
// a shard committed but the coordinator did not.
//
// The sources then go to zv_garbage with their sizes and the transaction
// that listed the merge, and once no snapshot on the catalogue's database
// may still list them, each write deletes their rows a slice of hashes at
// a time, paced as the merges are: the rows merged away go as fast as
// merges make them, and what a write deletes is in proportion to what it
// wrote (a row of a large batch holds a page of entries, one of a small
// batch a few).
//
// One writer at a time merges and deletes (advisory locks); another skips
// the work, which the next writer holding the lock takes up. The work is
// not part of the write it follows: a failure (a shard out of reach)
// leaves it for the next write, and a shard's link cut since an earlier
// write (the shard restarted) is opened afresh.
//
// Threads: the writer's, as its PgCatalogue.
#ifndef ZV_CATALOGUE_POSTGRES_PG_MERGES_H_
#define ZV_CATALOGUE_POSTGRES_PG_MERGES_H_

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/postgres/pg_connection.h"

namespace zv::catalogue {

class PgMerges {
 public:
  static constexpr int kFanIn = 8;
  static constexpr int64_t kFirstLevelEntries = int64_t{1} << 18;
  static constexpr int64_t kTopEntries = int64_t{1} << 24;
  // Entries merged after a write: this many per entry it wrote, plus
  // kWorkPerWrite (so that small writes, or removals, still move merges
  // on).
  static constexpr int64_t kWorkPerEntry = 4;
  static constexpr int64_t kWorkPerWrite = int64_t{1} << 12;
  // The level of a batch written with `entries` entries.
  static int LevelOf(int64_t entries);
  // What schema 5 adds to schema 4: the table of merges in progress, and
  // the garbage's sizes and progress.
  static const char* const kSchemaSql;

  // A shard of the index: its foreign server and its table there (quoted
  // for SQL), as the foreign partition names them.
  struct Shard {
    std::string server, table;
  };

  // Merges the catalogue on `db` (a writer's connection, no transaction
  // open between calls), whose index lies on `shards` (none: on `db`'s
  // server). `name` names the catalogue in messages.
  PgMerges(PgConnection* db, std::vector<Shard> shards, std::string name);

  // After a write transaction that wrote `written` index entries
  // committed: lists the merges that are due, merges about
  // kWorkPerEntry * written + kWorkPerWrite entries of those listed (each
  // slice its own transaction), and deletes the rows of as many entries
  // merged away. A failure leaves every merge and every batch merged away
  // as its last committed slice left it (the caller's write stands).
  Status AfterWrite(int64_t written);

 private:
  struct Merge {
    int64_t merged = 0, entries = 0;
    int level = 0, shift = 0;
    uint32_t doneTo = 0;  // hashes below this are merged
    bool throughClient = false;
    std::string sources;        // an array's text
    std::vector<int64_t> drop;  // removed tracks to leave out, sorted
    std::string tracks;         // through the client: the tracks merged so far (an array's text)
  };

  // Lists each merge that is due, in one transaction.
  Status StartDue();
  // Merges the next slice of `merge`, of about `budget` entries; *cost gets
  // the entries it covered.
  Status MergeSlice(Merge* merge, int64_t budget, int64_t* cost);
  // The slice [lo, hi) through this client, in the open transaction; adds
  // the tracks it wrote to merge->tracks.
  Status SliceThroughClient(Merge* merge, uint32_t lo, uint32_t hi);
  // In the open transaction, after the last slice: lists the merged batch
  // in place of its sources (*abandoned when another writer merged them
  // meanwhile; nothing is changed then).
  Status Complete(const Merge& merge, bool* abandoned);
  // Forgets a merge whose sources are gone: its rows become garbage.
  Status Abandon(const Merge& merge);
  // Deletes the rows of about `budget` entries from each server holding
  // index rows, of batches merged away that no open snapshot can list.
  Status DropGarbage(int64_t budget);
  // Runs `sql` (statements, committed on their own) on shard `i` over this
  // session's dblink connection to it.
  Status OnShard(size_t i, const std::string& sql);
  // Runs sql[i] (one statement, committed on its own) on each shard i, the
  // shards at the same time; when one fails, those still running are not
  // awaited (each may commit or not: every shard statement may run again).
  Status OnShards(const std::vector<std::string>& sql);
  // Closes this session's dblink connection to shard `i` (what was begun
  // there and not committed is rolled back).
  void Unlink(size_t i);
  // Runs `sql` in the open transaction on this connection.
  StatusOr<PgResult> Exec(const std::string& sql, const std::vector<std::string>& params = {});
  Status Damaged(const std::string& what) const;

  PgConnection* db_;
  const std::vector<Shard> shards_;
  std::vector<bool> linked_;  // per shard: its dblink connection is open
  int64_t ahead_ = 0;         // entries merged ahead of the pace so far
  const std::string name_;
};

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_POSTGRES_PG_MERGES_H_
