#include "catalogue/postgres/pg_merges.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>

#include "catalogue/index_rows.h"
#include "catalogue/postgres/pg_rows.h"

namespace zv::catalogue {
namespace {

// Serialises merging, and deleting what merges left, among writers.
constexpr const char* kMergeLock = "7270102";
constexpr const char* kGarbageLock = "7270103";
// A slice covers at most about this many entries of its merge's sources
// (the client holds a slice's entries at once).
constexpr int64_t kSliceEntries = int64_t{1} << 22;
// Memory for a slice's sorts (the segments of up to a few million hashes).
constexpr const char* kMergeMemory = "SET LOCAL work_mem = '256MB'";
// The transaction's own id, as zv_garbage keeps it.
constexpr const char* kThisXid = "(txid_current() % 4294967296)::text::xid";

// Rows [loKey, hiKey) of a merged batch, made by the server that holds the
// rows of `sources` in `table`: each source row's directory unnested into
// its hashes' segments (each from the end of the one before; cut out of the
// row at once, so that what is sorted next is the segment, not the row),
// the segments of one hash from every source joined (in batch order: a
// segment is whole groups of one hash, so joined segments are one), then
// grouped into rows of `shift` with their directory. The merged batch's
// rows already there in the range go first.
std::string MergeSql(const std::string& table, const std::string& sources, int64_t merged,
                     int shift, int64_t loKey, int64_t hiKey) {
  const std::string s = std::to_string(shift), batch = std::to_string(merged);
  auto range = [&](const std::string& column) {
    return column + " >= " + std::to_string(loKey) + " AND " + column + " < " +
           std::to_string(hiKey);
  };
  return "DELETE FROM " + table + " WHERE batch = " + batch + " AND " + range("bucket") +
         "; INSERT INTO " + table +
         " (bucket, batch, hashes, ends, data) "
         "SELECT ((h >> " +
         s + ") << " + std::to_string(shift + 4) + ") | " + s + ", " + batch +
         ", array_agg(h ORDER BY h), array_agg(e ORDER BY h), "
         "string_agg(bytes, ''::bytea ORDER BY h) "
         "FROM (SELECT h, bytes, (sum(length(bytes)) OVER (PARTITION BY h >> " +
         s +
         " ORDER BY h))::integer AS e "
         "FROM (SELECT u.h, string_agg(u.segment, ''::bytea ORDER BY r.batch) AS bytes "
         "FROM " +
         table +
         " r CROSS JOIN LATERAL (SELECT x.h, substring(r.data FROM x.b + 1 FOR x.e - x.b) "
         "AS segment FROM unnest(r.hashes, r.ends, "
         "array_prepend(0, r.ends[1:cardinality(r.ends) - 1])) AS x (h, e, b) OFFSET 0) u "
         "WHERE r.batch = ANY('" +
         sources + "'::bigint[]) AND " + range("r.bucket") +
         " GROUP BY u.h) per_hash) placed "
         "GROUP BY h >> " +
         s;
}

// The garbage that may go (the FROM and WHERE of a query): its time is
// past (rows of a merge left unfinished by schema 4 are kept an hour) and
// no snapshot open on this database but this session's has an xmin at or
// before the transaction that listed the merge (as old or older: an age at
// least as great). A reader's snapshot pins its xmin until it ends, with
// or without an xid of its own.
constexpr const char* kDueGarbageSql =
    " FROM zv_garbage g WHERE after < now() AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a "
    "WHERE a.pid <> pg_backend_pid() AND a.datname = current_database() "
    "AND age(a.backend_xmin) >= age(g.listed_by))";

// The end of a slice from hash `lo` of batches of `entries` entries (spread
// over the hashes about evenly) that covers about `budget` of them, on
// whole widest rows; *cost gets the entries it covers.
uint32_t SliceEnd(uint32_t lo, int64_t entries, int64_t budget, int64_t* cost) {
  const auto all = static_cast<uint64_t>(std::max<int64_t>(entries, 1));
  const auto want = static_cast<uint64_t>(std::clamp<int64_t>(budget, 1, kSliceEntries));
  uint64_t span = (want * kHashSpace + all - 1) / all;
  span = (span + kMaxRowSpan - 1) / kMaxRowSpan * kMaxRowSpan;
  const auto hi = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{lo} + span, kHashSpace));
  *cost = std::max<int64_t>(1, static_cast<int64_t>(all * (hi - lo) / kHashSpace));
  return hi;
}

// The name of the coordinator's dblink link to shard `i`.
std::string LinkName(size_t i) { return "zv_link_" + std::to_string(i + 1); }

}  // namespace

const char* const PgMerges::kSchemaSql =
    "CREATE TABLE zv_merges (merged bigint PRIMARY KEY, level integer NOT NULL, "
    "sources bigint[] NOT NULL, entries bigint NOT NULL, shift integer NOT NULL, "
    "through_client boolean NOT NULL, drop_tracks bigint[] NOT NULL, tracks bigint[], "
    "done_to bigint NOT NULL); "
    "ALTER TABLE zv_garbage ADD COLUMN entries bigint, "
    "ADD COLUMN done_to bigint NOT NULL DEFAULT 0;";

int PgMerges::LevelOf(int64_t entries) {
  int level = 0;
  for (int64_t bound = kFirstLevelEntries; entries >= bound; bound *= kFanIn) ++level;
  return level;
}

PgMerges::PgMerges(PgConnection* db, std::vector<Shard> shards, std::string name)
    : db_(db), shards_(std::move(shards)), linked_(shards_.size(), false), name_(std::move(name)) {}

StatusOr<PgResult> PgMerges::Exec(const std::string& sql, const std::vector<std::string>& params) {
  if (params.empty()) return db_->Exec(sql);
  std::vector<PgParam> values;
  for (const std::string& p : params) values.push_back({p});
  return ExecParams(db_, sql, values, false);
}

Status PgMerges::Damaged(const std::string& what) const {
  return ProblemStatus(Problem::kNotCatalogue,
                       "the catalogue " + name_ + " is damaged (" + what + ")");
}

Status PgMerges::OnShard(size_t i, const std::string& sql) {
  const std::string link = LinkName(i);
  // A link an earlier write opened may have been cut since (the shard
  // restarted): the statement goes again once on a fresh link (each shard
  // statement may run twice: it makes again, or deletes again, what it
  // covers).
  for (bool retried = false;; retried = true) {
    const bool fresh = !linked_[i];
    if (fresh) {
      ZV_RETURN_IF_ERROR(Exec("SELECT dblink_connect($1, $2)", {link, shards_[i].server}).status());
      linked_[i] = true;
    }
    StatusOr<PgResult> done = Exec("SELECT dblink_exec($1, $2)", {link, sql});
    if (done.ok()) return Status::Ok();
    // A statement that failed may leave the shard's transaction aborted,
    // or the connection broken: it is closed (rolling back what it had
    // begun), and the next statement connects afresh.
    Unlink(i);
    if (fresh || retried) return done.status();
  }
}

void PgMerges::Unlink(size_t i) {
  (void)Exec("SELECT dblink_disconnect($1)", {LinkName(i)});
  linked_[i] = false;
}

Status PgMerges::OnShards(const std::vector<std::string>& sql) {
  // Each shard's statement is sent first, then each one's end awaited: the
  // shards work at the same time. One that can't be sent, or fails on a
  // link an earlier write opened (maybe cut since), runs alone on a fresh
  // link.
  struct Sent {
    size_t shard;
    bool wasLinked;
  };
  std::vector<Sent> pending;
  Status status = Status::Ok();
  for (size_t i = 0; i < sql.size() && status.ok(); ++i) {
    const std::string link = LinkName(i);
    const bool wasLinked = linked_[i];
    if (!linked_[i]) {
      status = Exec("SELECT dblink_connect($1, $2)", {link, shards_[i].server}).status();
      if (!status.ok()) break;
      linked_[i] = true;
    }
    StatusOr<PgResult> sent = Exec("SELECT dblink_send_query($1, $2)", {link, sql[i]});
    if (sent.ok() && std::strcmp(PQgetvalue(sent->get(), 0, 0), "1") == 0) {
      pending.push_back({i, wasLinked});
      continue;
    }
    Unlink(i);
    status = OnShard(i, sql[i]);
  }
  for (const Sent& p : pending) {
    if (!status.ok()) {
      // Not awaited: it may still commit, as a slice the coordinator did
      // not record, made again by the next writer.
      Unlink(p.shard);
      continue;
    }
    const std::string link = LinkName(p.shard);
    // Its one result, then the end of its results.
    Status got =
        Exec("SELECT status FROM dblink_get_result($1) AS t (status text)", {link}).status();
    if (got.ok()) {
      got = Exec("SELECT count(*) FROM dblink_get_result($1) AS t (status text)", {link}).status();
    }
    if (got.ok()) continue;
    Unlink(p.shard);
    status = p.wasLinked ? OnShard(p.shard, sql[p.shard]) : got;
  }
  return status;
}

Status PgMerges::AfterWrite(int64_t written) {
  ZV_ASSIGN_OR_RETURN(PgResult locked,
                      Exec(std::string("SELECT pg_try_advisory_lock(") + kMergeLock + ")"));
  int64_t merged = 0;
  Status status = Status::Ok();
  // Another writer may be merging: this one leaves it to that one.
  if (IsTrue(locked.get(), 0, 0)) {
    auto work = [&]() -> Status {
      // Less what earlier writes merged ahead of their pace: a slice is
      // whole widest rows, which may hold more than the budget left.
      int64_t budget = kWorkPerEntry * written + kWorkPerWrite - ahead_;
      ahead_ = 0;
      ZV_RETURN_IF_ERROR(StartDue());
      while (budget > 0) {
        ZV_ASSIGN_OR_RETURN(
            PgResult next,
            Exec("SELECT merged, level, sources::text, entries, shift, through_client, "
                 "drop_tracks::text, CASE WHEN through_client THEN tracks::text END, done_to "
                 "FROM zv_merges ORDER BY level, merged LIMIT 1"));
        if (PQntuples(next.get()) == 0) break;
        pg_result* r = next.get();
        Merge m;
        m.merged = std::atoll(PQgetvalue(r, 0, 0));
        m.level = std::atoi(PQgetvalue(r, 0, 1));
        m.sources = PQgetvalue(r, 0, 2);
        m.entries = std::atoll(PQgetvalue(r, 0, 3));
        m.shift = std::atoi(PQgetvalue(r, 0, 4));
        m.throughClient = IsTrue(r, 0, 5);
        m.tracks = PQgetisnull(r, 0, 7) ? "" : PQgetvalue(r, 0, 7);
        const int64_t doneTo = std::atoll(PQgetvalue(r, 0, 8));
        if (!ParseIntArray(PQgetvalue(r, 0, 6), &m.drop) || doneTo < 0 || doneTo >= kHashSpace ||
            m.shift < 0 || m.shift > kMaxRowShift) {
          return Damaged("a merge in progress can't be read");
        }
        m.doneTo = static_cast<uint32_t>(doneTo);
        int64_t cost = 0;
        ZV_RETURN_IF_ERROR(MergeSlice(&m, budget, &cost));
        budget -= cost;
        merged += cost;
        // A merge listed makes one of the level above due, maybe.
        if (m.doneTo == kHashSpace) ZV_RETURN_IF_ERROR(StartDue());
      }
      ahead_ = std::max<int64_t>(0, -budget);
      return Status::Ok();
    };
    status = work();
    (void)Exec(std::string("SELECT pg_advisory_unlock(") + kMergeLock + ")");
  }
  if (!status.ok()) return status;
  return DropGarbage(kWorkPerEntry * written + kWorkPerWrite);
}

Status PgMerges::StartDue() {
  auto start = [&]() -> Status {
    ZV_RETURN_IF_ERROR(Exec("BEGIN").status());
    // Each level with kFanIn batches that no merge in progress takes.
    ZV_ASSIGN_OR_RETURN(
        PgResult due,
        Exec("SELECT level, array_agg(batch ORDER BY batch)::text FROM batches b "
             "WHERE entries < " +
             std::to_string(kTopEntries) +
             " AND NOT EXISTS (SELECT 1 FROM zv_merges m WHERE b.batch = ANY(m.sources)) "
             "GROUP BY level HAVING count(*) >= " +
             std::to_string(kFanIn) + " ORDER BY level"));
    for (int i = 0; i < PQntuples(due.get()); ++i) {
      const std::string list = PQgetvalue(due.get(), i, 1);
      const int level = std::atoi(PQgetvalue(due.get(), i, 0));
      // The merged batch's number and size; whether a source's rows lack
      // their directory; and the removed tracks whose entries the sources
      // may hold.
      ZV_ASSIGN_OR_RETURN(
          PgResult sources,
          Exec("SELECT nextval('batch_ids'), coalesce(sum(entries), 0)::bigint, "
               "bool_or(layout <> 3), "
               "(SELECT coalesce(array_agg(d.track ORDER BY d.track), '{}')::text FROM dropped d "
               "WHERE EXISTS (SELECT 1 FROM batches b WHERE b.batch = ANY($1::bigint[]) AND "
               "(b.tracks IS NULL OR d.track = ANY(b.tracks)))) "
               "FROM batches WHERE batch = ANY($1::bigint[])",
               {list}));
      pg_result* r = sources.get();
      const int64_t entries = std::atoll(PQgetvalue(r, 0, 1));
      const std::string drop = PQgetvalue(r, 0, 3);
      const bool throughClient = IsTrue(r, 0, 2) || drop != "{}";
      // Through the client the merged batch lists the tracks it wrote;
      // on the servers, those of its sources, found as it is listed
      // (Complete).
      std::string tracks = throughClient ? "{}" : "";
      std::vector<std::string> values = {PQgetvalue(r, 0, 0),
                                         std::to_string(std::max(level + 1, LevelOf(entries))),
                                         list,
                                         std::to_string(entries),
                                         std::to_string(RowShift(static_cast<uint64_t>(entries))),
                                         throughClient ? "true" : "false",
                                         drop};
      if (!tracks.empty()) values.push_back(tracks);
      ZV_RETURN_IF_ERROR(Exec(std::string("INSERT INTO zv_merges (merged, level, sources, "
                                          "entries, shift, through_client, drop_tracks, "
                                          "tracks, done_to) VALUES ($1, $2, $3, $4, $5, $6, "
                                          "$7, ") +
                                  (tracks.empty() ? "NULL" : "$8") + ", 0)",
                              values)
                             .status());
    }
    return Exec("COMMIT").status();
  };
  Status status = start();
  if (!status.ok()) (void)Exec("ROLLBACK");
  return status;
}

Status PgMerges::MergeSlice(Merge* m, int64_t budget, int64_t* cost) {
  const uint32_t lo = m->doneTo, hi = SliceEnd(lo, m->entries, budget, cost);
  const int64_t loKey = RowKeyOf(lo, 0), hiKey = RowKeyOf(hi, 0);
  // Each shard merges its own rows, in a transaction of its own, before
  // the coordinator records it: a slice a shard committed and the
  // coordinator did not is made again.
  if (!m->throughClient && !shards_.empty()) {
    std::vector<std::string> onShards;
    for (const Shard& shard : shards_) {
      onShards.push_back(std::string("DO $zv$ BEGIN ") + kMergeMemory + "; " +
                         MergeSql(shard.table, m->sources, m->merged, m->shift, loKey, hiKey) +
                         "; END $zv$");
    }
    ZV_RETURN_IF_ERROR(OnShards(onShards));
  }
  auto slice = [&]() -> Status {
    ZV_RETURN_IF_ERROR(Exec("BEGIN").status());
    if (m->throughClient) {
      ZV_RETURN_IF_ERROR(SliceThroughClient(m, lo, hi));
    } else if (shards_.empty()) {
      ZV_RETURN_IF_ERROR(
          Exec(std::string(kMergeMemory) + "; " +
               MergeSql("index_records", m->sources, m->merged, m->shift, loKey, hiKey))
              .status());
    }
    std::vector<std::string> values = {std::to_string(hi), std::to_string(m->merged)};
    if (m->throughClient) values.push_back(m->tracks);
    ZV_RETURN_IF_ERROR(Exec(std::string("UPDATE zv_merges SET done_to = $1") +
                                (m->throughClient ? ", tracks = $3" : "") + " WHERE merged = $2",
                            values)
                           .status());
    if (hi == kHashSpace) {
      bool abandoned = false;
      ZV_RETURN_IF_ERROR(Complete(*m, &abandoned));
      if (abandoned) {
        ZV_RETURN_IF_ERROR(Exec("ROLLBACK").status());
        return Abandon(*m);
      }
    }
    return Exec("COMMIT").status();
  };
  Status status = slice();
  if (!status.ok()) {
    (void)Exec("ROLLBACK");
    return status;
  }
  m->doneTo = hi;
  return status;
}

Status PgMerges::SliceThroughClient(Merge* m, uint32_t lo, uint32_t hi) {
  const std::string range = std::to_string(RowKeyOf(lo, 0)), upTo = std::to_string(RowKeyOf(hi, 0));
  // Through a coordinator the merged rows reach the shards in this
  // transaction, through the foreign partitions.
  ZV_RETURN_IF_ERROR(Exec("DELETE FROM index_records WHERE batch = $1 AND bucket >= $2 AND "
                          "bucket < $3",
                          {std::to_string(m->merged), range, upTo})
                         .status());
  ZV_ASSIGN_OR_RETURN(PgResult r, ExecParams(db_,
                                             "SELECT bucket, data, hashes, ends FROM index_records "
                                             "WHERE batch = ANY($1::bigint[]) AND bucket >= $2 "
                                             "AND bucket < $3",
                                             {{m->sources}, {range}, {upTo}}, true));
  std::vector<Hit> hits;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const int64_t key = Int32(r.get(), i, 0);
    const auto first = static_cast<uint32_t>(key >> kShiftBits);
    const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(r.get(), i, 1));
    const auto size = static_cast<size_t>(PQgetlength(r.get(), i, 1));
    const bool read = PQgetisnull(r.get(), i, 2)
                          ? UnpackRow(data, size, first, 0, &hits)
                          : UnpackSegments(data, size, PQgetvalue(r.get(), i, 2),
                                           PQgetlength(r.get(), i, 2), PQgetvalue(r.get(), i, 3),
                                           PQgetlength(r.get(), i, 3), 0, kHashSpace - 1, &hits);
    if (!read) return Damaged("an index record can't be read");
  }
  hits.erase(std::remove_if(hits.begin(), hits.end(),
                            [&](const Hit& h) {
                              return std::binary_search(m->drop.begin(), m->drop.end(), h.track);
                            }),
             hits.end());
  std::sort(hits.begin(), hits.end(), IndexOrder);
  hits.erase(std::unique(hits.begin(), hits.end(), SameEntry), hits.end());
  if (hits.empty()) return Status::Ok();
  ZV_RETURN_IF_ERROR(WriteRows(db_, !shards_.empty(), hits, m->merged, m->shift));
  std::vector<int64_t> held;
  if (!ParseIntArray(m->tracks.empty() ? "{}" : m->tracks, &held)) {
    return Damaged("a merge in progress can't be read");
  }
  const std::vector<int64_t> mine = TracksOf(hits);
  held.insert(held.end(), mine.begin(), mine.end());
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  m->tracks = IntArray(held);
  return Status::Ok();
}

Status PgMerges::Complete(const Merge& m, bool* abandoned) {
  std::vector<int64_t> sources;
  if (!ParseIntArray(m.sources, &sources)) return Damaged("a merge in progress can't be read");
  // Merged on the servers, the batch holds its sources' tracks (not known
  // when one's aren't).
  std::string tracks = m.tracks;
  if (!m.throughClient) {
    ZV_ASSIGN_OR_RETURN(PgResult held,
                        Exec("SELECT CASE WHEN bool_and(tracks IS NOT NULL) THEN (SELECT "
                             "coalesce(array_agg(DISTINCT t ORDER BY t), '{}')::text FROM batches, "
                             "unnest(tracks) t WHERE batch = ANY($1::bigint[])) END FROM batches "
                             "WHERE batch = ANY($1::bigint[])",
                             {m.sources}));
    tracks = PQgetisnull(held.get(), 0, 0) ? "" : PQgetvalue(held.get(), 0, 0);
  }
  // The sources leave the batches for zv_garbage, with their sizes (to
  // pace their deletion) and this transaction (for the snapshots that may
  // still list them).
  ZV_ASSIGN_OR_RETURN(
      PgResult gone,
      Exec(std::string("WITH gone AS (DELETE FROM batches WHERE batch = ANY($1::bigint[]) "
                       "RETURNING batch, entries) INSERT INTO zv_garbage (batch, after, listed_by, "
                       "entries) SELECT batch, now(), ") +
               kThisXid + ", entries FROM gone RETURNING batch",
           {m.sources}));
  // Sources merged meanwhile by another writer (of a version that
  // merged whole levels at once, open since before the upgrade).
  *abandoned = PQntuples(gone.get()) != static_cast<int>(sources.size());
  if (*abandoned) return Status::Ok();
  std::vector<std::string> values = {std::to_string(m.merged), std::to_string(m.level),
                                     std::to_string(m.entries), std::to_string(m.shift)};
  if (!tracks.empty()) values.push_back(tracks);
  ZV_RETURN_IF_ERROR(Exec(std::string("INSERT INTO batches (batch, level, entries, shift, layout, "
                                      "tracks) VALUES ($1, $2, $3, $4, 3, ") +
                              (tracks.empty() ? "NULL" : "$5") + ")",
                          values)
                         .status());
  // The removed tracks left out whose entries no batch may hold any more.
  if (!m.drop.empty()) {
    ZV_RETURN_IF_ERROR(Exec("DELETE FROM dropped d WHERE d.track = ANY($1::bigint[]) AND NOT "
                            "EXISTS (SELECT 1 FROM batches b WHERE b.tracks IS NULL OR "
                            "d.track = ANY(b.tracks))",
                            {IntArray(m.drop)})
                           .status());
  }
  // The count changes folded into one row: exactly those read, so that a
  // writer's committing meanwhile is kept.
  ZV_ASSIGN_OR_RETURN(PgResult counts,
                      ExecParams(db_, "SELECT batch, data FROM count_changes", {}, true));
  std::vector<int64_t> sums(kKeyGroups, 0), folded;
  for (int i = 0; i < PQntuples(counts.get()); ++i) {
    folded.push_back(Int64(counts.get(), i, 0));
    if (!AddCounts(Bytes(counts.get(), i, 1), &sums))
      return Damaged("its key counts can't be read");
  }
  ZV_RETURN_IF_ERROR(
      Exec("DELETE FROM count_changes WHERE batch = ANY($1::bigint[])", {IntArray(folded)})
          .status());
  ZV_RETURN_IF_ERROR(ExecParams(db_, "INSERT INTO count_changes VALUES ($1, $2)",
                                {{std::to_string(m.merged)}, {PackCounts(sums), true}}, false)
                         .status());
  return Exec("DELETE FROM zv_merges WHERE merged = $1", {std::to_string(m.merged)}).status();
}

Status PgMerges::Abandon(const Merge& m) {
  auto abandon = [&]() -> Status {
    ZV_RETURN_IF_ERROR(Exec("BEGIN").status());
    ZV_RETURN_IF_ERROR(
        Exec("DELETE FROM zv_merges WHERE merged = $1", {std::to_string(m.merged)}).status());
    ZV_RETURN_IF_ERROR(Exec(std::string("INSERT INTO zv_garbage (batch, after, listed_by, "
                                        "entries) VALUES ($1, now(), ") +
                                kThisXid + ", $2) ON CONFLICT DO NOTHING",
                            {std::to_string(m.merged), std::to_string(m.entries)})
                           .status());
    return Exec("COMMIT").status();
  };
  Status status = abandon();
  if (!status.ok()) (void)Exec("ROLLBACK");
  return status;
}

Status PgMerges::DropGarbage(int64_t budget) {
  ZV_ASSIGN_OR_RETURN(PgResult locked,
                      Exec(std::string("SELECT pg_try_advisory_lock(") + kGarbageLock + ")"));
  if (!IsTrue(locked.get(), 0, 0)) return Status::Ok();
  auto drop = [&]() -> Status {
    // Batches merged away that no open snapshot can still list: every
    // snapshot taken before the merge was listed has an xmin at or before
    // the listing's transaction (a shard's snapshot of a search comes
    // after the coordinator's, which is the one that names the batches).
    // A batch whose size is not recorded (merged away before schema 5)
    // counts as one of the largest.
    ZV_ASSIGN_OR_RETURN(PgResult due,
                        Exec("SELECT batch, coalesce(entries, " + std::to_string(kTopEntries) +
                             "), done_to " + kDueGarbageSql + " ORDER BY batch"));
    for (int i = 0; i < PQntuples(due.get()) && budget > 0; ++i) {
      const std::string batch = PQgetvalue(due.get(), i, 0);
      const int64_t doneTo = std::atoll(PQgetvalue(due.get(), i, 2));
      if (doneTo < 0 || doneTo >= kHashSpace) return Damaged("its garbage can't be read");
      int64_t cost = 0;
      const auto lo = static_cast<uint32_t>(doneTo);
      const uint32_t hi = SliceEnd(lo, std::atoll(PQgetvalue(due.get(), i, 1)), budget, &cost);
      budget -= cost;
      // The rows of [lo, hi) on each server that holds rows; a slice
      // deleted on the shards but not recorded is deleted again, finding
      // nothing.
      auto rows = [&](const std::string& table) {
        return "DELETE FROM " + table + " WHERE batch = " + batch +
               " AND bucket >= " + std::to_string(RowKeyOf(lo, 0)) + " AND bucket < " +
               std::to_string(RowKeyOf(hi, 0));
      };
      std::vector<std::string> onShards;
      for (const Shard& shard : shards_) onShards.push_back(rows(shard.table));
      if (!onShards.empty()) ZV_RETURN_IF_ERROR(OnShards(onShards));
      const std::string record =
          hi == kHashSpace
              ? "DELETE FROM zv_garbage WHERE batch = " + batch
              : "UPDATE zv_garbage SET done_to = " + std::to_string(hi) + " WHERE batch = " + batch;
      ZV_RETURN_IF_ERROR(Exec(shards_.empty()
                                  ? "BEGIN; " + rows("index_records") + "; " + record + "; COMMIT"
                                  : record)
                             .status());
    }
    return Status::Ok();
  };
  Status status = drop();
  if (!status.ok()) (void)Exec("ROLLBACK");
  (void)Exec(std::string("SELECT pg_advisory_unlock(") + kGarbageLock + ")");
  return status;
}

}  // namespace zv::catalogue
