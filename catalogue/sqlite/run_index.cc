// One file for the run index's whole life (appending a run, merging runs,
// reading ranges, dropping tracks): its row format, its record keys and its
// transactions are one invariant, and split files would each need all of it.
#include "catalogue/sqlite/run_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "catalogue/index_rows.h"
#include "catalogue/sqlite/sqlite_status.h"

namespace zv::catalogue {
namespace {

// Runs of about the same size (within a factor of kFanIn) are merged when
// kFanIn of them are there. A run of fewer than kTierBase entries (a
// three-minute track has about 6,000) counts as the smallest size.
constexpr size_t kFanIn = 4;
constexpr int64_t kTierBase = 8192;

int TierOf(int64_t entries) {
  int tier = 0;
  for (int64_t top = kTierBase * static_cast<int64_t>(kFanIn); entries >= top && tier < 30;
       top *= static_cast<int64_t>(kFanIn)) {
    ++tier;
  }
  return tier;
}

// A catalogue whose index can't be read as written: no SQLite failure, so
// of no kind the database could tell.
Status Damaged(const char* what) { return ProblemStatus(Problem::kOther, what); }

}  // namespace

const char* const RunIndex::kTables =
    // A run: how many entries, the hash bits below its row keys, the
    // lowest track id it held when written (its rows count tracks from it),
    // and whether its rows are stored in records of several (1) or one
    // per record (0, runs written by schema 5).
    "CREATE TABLE index_runs ("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  entries INTEGER NOT NULL,"
    "  shift INTEGER NOT NULL,"
    "  base INTEGER NOT NULL,"
    "  records INTEGER NOT NULL DEFAULT 0,"
    "  merging INTEGER);"
    // A record: the run, its first row's key, its rows.
    "CREATE TABLE index_rows ("
    "  run INTEGER NOT NULL,"
    "  row INTEGER NOT NULL,"
    "  entries BLOB NOT NULL,"
    "  PRIMARY KEY (run, row)) WITHOUT ROWID;"
    // Removed tracks whose entries may remain in the runs older than
    // before_run.
    "CREATE TABLE dropped_tracks ("
    "  track INTEGER PRIMARY KEY,"
    "  before_run INTEGER NOT NULL);";

const char* const RunIndex::kMergeTables =
    // The merges in progress: the run each makes (its id given, the run
    // not listed until its last slice), its row shift and base, the
    // entries written so far and its first row key not yet written. Its
    // sources are the runs whose `merging` is its run.
    "CREATE TABLE index_merges ("
    "  run INTEGER PRIMARY KEY,"
    "  shift INTEGER NOT NULL,"
    "  base INTEGER NOT NULL,"
    "  entries INTEGER NOT NULL,"
    "  next_row INTEGER NOT NULL);"
    // Runs merged away whose records are still to be deleted.
    "CREATE TABLE index_garbage ("
    "  run INTEGER PRIMARY KEY);";

const char* const RunIndex::kUpgradeFromRowPerRecord =
    "ALTER TABLE index_runs ADD COLUMN records INTEGER NOT NULL DEFAULT 0";

const char* const RunIndex::kUpgradeToPacedMerges =
    "ALTER TABLE index_runs ADD COLUMN merging INTEGER";

// Packs entries given in index order into rows of run `id` (all of it, or
// a slice of whole rows) and the rows into records; the caller lists the
// run.
class RunIndex::Writer {
 public:
  Writer(RunIndex* index, int64_t id, int shift, int64_t base)
      : index_(index), shift_(shift), base_(base), id_(id) {}

  Status Start() {
    ZV_ASSIGN_OR_RETURN(
        put_, SqlitePrepare(index_->db_,
                            "INSERT INTO index_rows (run, row, entries) VALUES (?1, ?2, ?3)"));
    return Status::Ok();
  }

  // The entries added so far.
  int64_t count() const { return count_; }

  Status Add(const Hit& h) {
    const int64_t row = h.hash >> shift_;
    if (row != row_) ZV_RETURN_IF_ERROR(FlushRow());
    row_ = row;
    entries_.push_back(h);
    ++count_;
    return Status::Ok();
  }

  // Writes the last row.
  Status Finish() {
    ZV_RETURN_IF_ERROR(FlushRow());
    ZV_RETURN_IF_ERROR(FlushRecord());
    put_.reset();
    return Status::Ok();
  }

 private:
  Status FlushRow() {
    if (entries_.empty()) return Status::Ok();
    packed_.clear();
    PackRow(entries_.data(), entries_.data() + entries_.size(),
            static_cast<uint32_t>(row_ << shift_), base_, &packed_);
    entries_.clear();
    // Two numbers of up to 5 bytes go before the row's bytes.
    if (!record_.empty() && record_.size() + 10 + packed_.size() > kRecordBytes) {
      ZV_RETURN_IF_ERROR(FlushRecord());
    }
    if (record_.empty()) recordKey_ = lastKey_ = row_;
    AppendToRecord(row_ - lastKey_, packed_, &record_);
    lastKey_ = row_;
    return Status::Ok();
  }

  Status FlushRecord() {
    if (record_.empty()) return Status::Ok();
    sqlite3_bind_int64(put_.get(), 1, id_);
    sqlite3_bind_int64(put_.get(), 2, recordKey_);
    sqlite3_bind_blob(put_.get(), 3, record_.data(), static_cast<int>(record_.size()),
                      SQLITE_STATIC);
    const int rc = sqlite3_step(put_.get());
    sqlite3_reset(put_.get());
    record_.clear();
    if (rc != SQLITE_DONE) return SqliteFailure(index_->db_, "can't add to the index");
    return Status::Ok();
  }

  RunIndex* index_;
  const int shift_;
  const int64_t base_, id_;
  int64_t row_ = -1, count_ = 0;
  int64_t recordKey_ = 0, lastKey_ = 0;  // the first and the last row of record_
  Stmt put_;
  std::vector<Hit> entries_;
  std::string packed_, record_;
};

// Reads one run's entries in index order from a hash on, a record at a
// time.
class RunIndex::Cursor {
 public:
  Cursor(RunIndex* index, const Run& run) : index_(index), run_(run) {}

  Status Start(uint32_t from) {
    // From the record holding the row of `from`: the last one starting at
    // or below it.
    ZV_ASSIGN_OR_RETURN(
        rows_, SqlitePrepare(index_->db_,
                             "SELECT row, entries FROM index_rows WHERE run = ?1 AND row >="
                             " coalesce((SELECT max(row) FROM index_rows WHERE run = ?1 AND"
                             " row <= ?2), 0) ORDER BY row"));
    sqlite3_bind_int64(rows_.get(), 1, run_.id);
    sqlite3_bind_int64(rows_.get(), 2, from >> run_.shift);
    ZV_RETURN_IF_ERROR(Next());
    while (!done() && entry().hash < from) ZV_RETURN_IF_ERROR(Next());
    return Status::Ok();
  }

  // The current entry; valid until Next when !done().
  const Hit& entry() const { return entries_[at_]; }
  bool done() const { return at_ >= entries_.size(); }

  Status Next() {
    if (++at_ < entries_.size()) return Status::Ok();
    entries_.clear();
    at_ = 0;
    while (entries_.empty()) {
      const int rc = sqlite3_step(rows_.get());
      if (rc == SQLITE_DONE) return Status::Ok();
      if (rc != SQLITE_ROW) return SqliteFailure(index_->db_, "can't read the index");
      views_.clear();
      bool sound =
          RowsOf(run_, sqlite3_column_int64(rows_.get(), 0), sqlite3_column_blob(rows_.get(), 1),
                 sqlite3_column_bytes(rows_.get(), 1), &views_);
      for (const RowView& row : views_) {
        sound = sound && UnpackRow(row.data, row.size, static_cast<uint32_t>(row.key << run_.shift),
                                   run_.base, &entries_);
      }
      if (!sound) return Damaged("can't read the index: the catalogue is damaged");
    }
    return Status::Ok();
  }

 private:
  RunIndex* index_;
  const Run run_;
  Stmt rows_;
  std::vector<RowView> views_;
  std::vector<Hit> entries_;
  size_t at_ = static_cast<size_t>(-1);
};

RunIndex::~RunIndex() = default;

Status RunIndex::ReadRuns(std::vector<Run>* runs) {
  runs->clear();
  if (!runsSayHowStored_) {
    // Until a writer upgrades a catalogue of schema 5 (maybe while it is
    // read), its runs have a row per record and no column says so.
    if (StatusOr<Stmt> stmt = SqlitePrepare(
            db_, "SELECT id, entries, shift, base, records FROM index_runs ORDER BY id");
        stmt.ok()) {
      runs_ = std::move(stmt).value();
      runsSayHowStored_ = true;
    } else if (!runs_) {
      ZV_ASSIGN_OR_RETURN(
          runs_,
          SqlitePrepare(db_, "SELECT id, entries, shift, base, 0 FROM index_runs ORDER BY id"));
    }
  }
  return StepRuns(runs_.get(), runs);
}

Status RunIndex::ReadRunsToMerge(std::vector<Run>* runs) {
  runs->clear();
  if (!runsToMerge_) {
    ZV_ASSIGN_OR_RETURN(runsToMerge_,
                        SqlitePrepare(db_,
                                      "SELECT id, entries, shift, base, records, coalesce(merging,"
                                      " 0) FROM index_runs ORDER BY id"));
  }
  return StepRuns(runsToMerge_.get(), runs);
}

Status RunIndex::StepRuns(sqlite3_stmt* stmt, std::vector<Run>* runs) {
  const bool merging = sqlite3_column_count(stmt) > 5;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const int shift = sqlite3_column_int(stmt, 2);
    if (shift < 0 || shift > kHashBits) {
      sqlite3_reset(stmt);
      return Damaged("can't read the index: the catalogue is damaged");
    }
    runs->push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), shift,
                     sqlite3_column_int64(stmt, 3), sqlite3_column_int(stmt, 4) != 0,
                     merging ? sqlite3_column_int64(stmt, 5) : 0});
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) return SqliteFailure(db_, "can't read the index");
  return Status::Ok();
}

Status RunIndex::ReadDropped() {
  droppedIds_.clear();
  if (!dropped_) {
    ZV_ASSIGN_OR_RETURN(dropped_,
                        SqlitePrepare(db_, "SELECT track FROM dropped_tracks ORDER BY track"));
  }
  sqlite3_stmt* stmt = dropped_.get();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    droppedIds_.push_back(sqlite3_column_int64(stmt, 0));
  }
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) return SqliteFailure(db_, "can't read the index");
  return Status::Ok();
}

bool RunIndex::Dropped(int64_t track) const {
  return !droppedIds_.empty() && std::binary_search(droppedIds_.begin(), droppedIds_.end(), track);
}

StatusOr<int64_t> RunIndex::LastDropped() {
  ZV_RETURN_IF_ERROR(ReadDropped());
  return droppedIds_.empty() ? int64_t{0} : droppedIds_.back();
}

bool RunIndex::RowsOf(const Run& run, int64_t key, const void* data, int size,
                      std::vector<RowView>* rows) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  const size_t length = size > 0 ? static_cast<size_t>(size) : 0;
  if (run.records) return SplitRecord(bytes, length, key, rows);
  rows->push_back({key, bytes, length});
  return true;
}

Status RunIndex::ReadRange(const std::vector<Run>& runs, uint32_t lo, uint32_t hi,
                           std::vector<Hit>* hits, std::vector<size_t>* parts) {
  if (!rows_) {
    ZV_ASSIGN_OR_RETURN(
        rows_,
        SqlitePrepare(
            db_, "SELECT row, entries FROM index_rows WHERE run = ?1 AND row BETWEEN ?2 AND ?3"));
  }
  // A run of records is read backwards from the range's last row: the
  // record holding its first row is the first one met that starts at or
  // below it (one seek, where most ranges lie in one record).
  if (!recordRows_) {
    ZV_ASSIGN_OR_RETURN(
        recordRows_,
        SqlitePrepare(
            db_,
            "SELECT row, entries FROM index_rows WHERE run = ?1 AND row <= ?2 ORDER BY row DESC"));
  }
  static constexpr const char* kDamaged = "can't search the catalogue: it is damaged";
  auto keep = [&](const uint8_t* data, size_t size, int64_t row, const Run& run) {
    const size_t from = hits->size();
    if (!UnpackRow(data, size, static_cast<uint32_t>(row << run.shift), run.base, lo, hi, hits)) {
      return false;
    }
    if (!droppedIds_.empty()) {
      hits->erase(std::remove_if(hits->begin() + static_cast<ptrdiff_t>(from), hits->end(),
                                 [&](const Hit& h) { return Dropped(h.track); }),
                  hits->end());
    }
    return true;
  };
  for (const Run& run : runs) {
    const int64_t first = lo >> run.shift, last = hi >> run.shift;
    if (auto cached = cache_.find(run.id); cached != cache_.end()) {
      const CachedRun& c = cached->second;
      for (auto at = std::lower_bound(c.rows.begin(), c.rows.end(), first);
           at != c.rows.end() && *at <= last; ++at) {
        const size_t i = static_cast<size_t>(at - c.rows.begin());
        const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data()) + c.begins[i];
        if (!keep(data, c.ends[i] - c.begins[i], *at, run)) return Damaged(kDamaged);
      }
      parts->push_back(hits->size());
      continue;
    }
    // The rows of one record within [first, last].
    auto scan = [&](int64_t key, const void* data, int size) {
      views_.clear();
      if (!RowsOf(run, key, data, size, &views_)) return false;
      for (const RowView& row : views_) {
        if (row.key > last) break;
        if (row.key >= first && !keep(row.data, row.size, row.key, run)) return false;
      }
      return true;
    };
    sqlite3_stmt* rows = run.records ? recordRows_.get() : rows_.get();
    sqlite3_bind_int64(rows, 1, run.id);
    int rc;
    bool sound = true;
    if (run.records) {
      // Records above the one holding `first` are held until it is met,
      // then all are read in key order.
      sqlite3_bind_int64(rows, 2, last);
      size_t held = 0;
      while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
        const int64_t key = sqlite3_column_int64(rows, 0);
        if (key <= first) {
          sound = scan(key, sqlite3_column_blob(rows, 1), sqlite3_column_bytes(rows, 1));
          rc = SQLITE_DONE;
          break;
        }
        if (held == held_.size()) held_.emplace_back();
        held_[held].first = key;
        const auto* data = static_cast<const char*>(sqlite3_column_blob(rows, 1));
        held_[held++].second.assign(data ? data : "",
                                    static_cast<size_t>(sqlite3_column_bytes(rows, 1)));
      }
      while (sound && held > 0) {
        const auto& [key, bytes] = held_[--held];
        sound = scan(key, bytes.data(), static_cast<int>(bytes.size()));
      }
    } else {
      sqlite3_bind_int64(rows, 2, first);
      sqlite3_bind_int64(rows, 3, last);
      while (sound && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
        sound = scan(sqlite3_column_int64(rows, 0), sqlite3_column_blob(rows, 1),
                     sqlite3_column_bytes(rows, 1));
      }
    }
    sqlite3_reset(rows);
    if (!sound) return Damaged(kDamaged);
    if (rc != SQLITE_DONE) return SqliteFailure(db_, "can't search the catalogue");
    parts->push_back(hits->size());
  }
  return Status::Ok();
}

Status RunIndex::CacheRuns(const std::vector<Run>& runs) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    const bool listed =
        std::any_of(runs.begin(), runs.end(), [&](const Run& run) { return run.id == it->first; });
    it = listed ? std::next(it) : cache_.erase(it);
  }
  std::vector<Run> smallest(runs);
  std::sort(smallest.begin(), smallest.end(),
            [](const Run& a, const Run& b) { return a.entries < b.entries; });
  int64_t held = 0;
  for (const Run& run : smallest) {
    if ((held += run.entries) > cachedEntries_) break;
    if (cache_.count(run.id)) continue;
    ZV_ASSIGN_OR_RETURN(
        Stmt rows,
        SqlitePrepare(db_, "SELECT row, entries FROM index_rows WHERE run = ?1 ORDER BY row"));
    sqlite3_bind_int64(rows.get(), 1, run.id);
    CachedRun c;
    // Room for what a run of this size usually takes, so the bytes are
    // copied once (pages never used are never touched).
    c.bytes.reserve(static_cast<size_t>(run.entries) * 6 + 4096);
    // And for its rows: at most one per key below the run's shift, and
    // never more than its entries.
    const auto rowsAtMost = static_cast<size_t>(
        std::min<int64_t>(run.entries, int64_t{1} << std::clamp(kHashBits - run.shift, 0, 30)));
    c.rows.reserve(rowsAtMost);
    c.begins.reserve(rowsAtMost);
    c.ends.reserve(rowsAtMost);
    int rc;
    while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(rows.get(), 1));
      const int size = sqlite3_column_bytes(rows.get(), 1);
      const size_t at = c.bytes.size();
      c.bytes.append(data ? data : "", static_cast<size_t>(size));
      views_.clear();
      const auto* record = reinterpret_cast<const uint8_t*>(c.bytes.data()) + at;
      if (!RowsOf(run, sqlite3_column_int64(rows.get(), 0), record, size, &views_)) {
        return Damaged("can't search the catalogue: it is damaged");
      }
      for (const RowView& row : views_) {
        if (!c.rows.empty() && row.key <= c.rows.back()) {
          return Damaged("can't search the catalogue: it is damaged");
        }
        c.rows.push_back(row.key);
        c.begins.push_back(static_cast<uint32_t>(row.data - record + at));
        c.ends.push_back(static_cast<uint32_t>(row.data - record + at + row.size));
      }
    }
    if (rc != SQLITE_DONE) return SqliteFailure(db_, "can't search the catalogue");
    cache_.emplace(run.id, std::move(c));
  }
  return Status::Ok();
}

Status RunIndex::Lookup(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                        std::vector<size_t>* ends) {
  std::vector<Run> runs;
  ZV_RETURN_IF_ERROR(ReadRuns(&runs));
  ZV_RETURN_IF_ERROR(ReadDropped());
  ZV_RETURN_IF_ERROR(CacheRuns(runs));
  for (const HashRange& range : ranges) {
    const size_t begin = hits->size();
    parts_.clear();
    if (range.lo <= range.hi) {
      ZV_RETURN_IF_ERROR(ReadRange(runs, range.lo, range.hi, hits, &parts_));
      auto from = std::lower_bound(pending_.begin(), pending_.end(), range.lo,
                                   [](const Hit& h, uint32_t lo) { return h.hash < lo; });
      for (; from != pending_.end() && from->hash <= range.hi; ++from) hits->push_back(*from);
      parts_.push_back(hits->size());
    }
    // Each run's part is in index order, and no entry is in two of them.
    size_t merged = parts_.empty() ? begin : parts_[0];
    for (size_t i = 1; i < parts_.size(); ++i) {
      if (parts_[i] > merged && merged > begin) {
        std::inplace_merge(hits->begin() + static_cast<ptrdiff_t>(begin),
                           hits->begin() + static_cast<ptrdiff_t>(merged),
                           hits->begin() + static_cast<ptrdiff_t>(parts_[i]), IndexOrder);
      }
      merged = parts_[i];
    }
    ends->push_back(hits->size());
  }
  return Status::Ok();
}

Status RunIndex::Add(std::vector<Hit> entries, bool mayExist, std::vector<uint32_t>* groups) {
  std::sort(entries.begin(), entries.end(), IndexOrder);
  entries.erase(std::unique(entries.begin(), entries.end(), SameEntry), entries.end());
  if (!entries.empty() && entries.back().hash >= (uint32_t{1} << kHashBits)) {
    return ProblemStatus(Problem::kOther,
                         "can't add to the index: a hash lies outside the key space");
  }
  if (mayExist && !entries.empty()) {
    // What the index holds already over the hashes given.
    std::vector<HashRange> ranges;
    for (const Hit& h : entries) {
      if (!ranges.empty() && h.hash <= ranges.back().hi + 1) {
        ranges.back().hi = h.hash;
      } else {
        ranges.push_back({h.hash, h.hash});
      }
    }
    std::vector<Hit> there;
    std::vector<size_t> ends;
    ZV_RETURN_IF_ERROR(Lookup(ranges, &there, &ends));
    std::sort(there.begin(), there.end(), IndexOrder);
    std::vector<Hit> fresh;
    std::set_difference(entries.begin(), entries.end(), there.begin(), there.end(),
                        std::back_inserter(fresh), IndexOrder);
    entries.swap(fresh);
  }
  for (const Hit& h : entries) groups->push_back(h.hash >> kCountShift);
  const size_t old = pending_.size();
  pending_.insert(pending_.end(), entries.begin(), entries.end());
  std::inplace_merge(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(old),
                     pending_.end(), IndexOrder);
  pending_.erase(std::unique(pending_.begin(), pending_.end(), SameEntry), pending_.end());
  return Status::Ok();
}

Status RunIndex::RemoveTrack(int64_t id, const std::vector<uint32_t>& hashes,
                             std::vector<uint32_t>* groups) {
  auto kept = std::remove_if(pending_.begin(), pending_.end(), [&](const Hit& h) {
    if (h.track != id) return false;
    groups->push_back(h.hash >> kCountShift);
    return true;
  });
  pending_.erase(kept, pending_.end());
  std::vector<Run> runs;
  ZV_RETURN_IF_ERROR(ReadRuns(&runs));
  ZV_RETURN_IF_ERROR(ReadDropped());
  if (runs.empty() || Dropped(id)) return Status::Ok();
  int64_t found = 0;
  std::vector<Hit> hits;
  for (size_t i = 0; i < hashes.size();) {
    // Hashes next to each other are read as one range.
    size_t j = i + 1;
    while (j < hashes.size() && hashes[j] == hashes[j - 1] + 1) ++j;
    hits.clear();
    parts_.clear();
    ZV_RETURN_IF_ERROR(ReadRange(runs, hashes[i], hashes[j - 1], &hits, &parts_));
    for (const Hit& h : hits) {
      if (h.track != id) continue;
      groups->push_back(h.hash >> kCountShift);
      ++found;
    }
    i = j;
  }
  if (found == 0) return Status::Ok();
  // Above every run id given, the runs merges in progress make included
  // (their slices so far may hold the track's entries).
  ZV_ASSIGN_OR_RETURN(
      Stmt drop,
      SqlitePrepare(db_,
                    "INSERT INTO dropped_tracks (track, before_run) SELECT ?1, coalesce((SELECT"
                    " seq FROM sqlite_sequence WHERE name = 'index_runs'), 0) + 1"));
  sqlite3_bind_int64(drop.get(), 1, id);
  if (sqlite3_step(drop.get()) != SQLITE_DONE) return SqliteFailure(db_, "can't remove a track");
  return Status::Ok();
}

Status RunIndex::WriteRun(const std::vector<Hit>& entries) {
  if (entries.empty()) return Status::Ok();
  int64_t base = entries[0].track;
  for (const Hit& h : entries) base = std::min(base, h.track);
  ZV_ASSIGN_OR_RETURN(const int64_t id, NewRunId());
  const int shift = RowShiftFor(entries.size());
  Writer writer(this, id, shift, base);
  ZV_RETURN_IF_ERROR(writer.Start());
  for (const Hit& h : entries) ZV_RETURN_IF_ERROR(writer.Add(h));
  ZV_RETURN_IF_ERROR(writer.Finish());
  return ListRun({id, writer.count(), shift, base, true});
}

StatusOr<int64_t> RunIndex::NewRunId() {
  ZV_ASSIGN_OR_RETURN(
      Stmt add,
      SqlitePrepare(db_, "INSERT INTO index_runs (entries, shift, base) VALUES (0, 0, 0)"));
  if (sqlite3_step(add.get()) != SQLITE_DONE) return SqliteFailure(db_, "can't add to the index");
  const int64_t id = sqlite3_last_insert_rowid(db_);
  ZV_ASSIGN_OR_RETURN(Stmt drop, SqlitePrepare(db_, "DELETE FROM index_runs WHERE id = ?1"));
  sqlite3_bind_int64(drop.get(), 1, id);
  if (sqlite3_step(drop.get()) != SQLITE_DONE) return SqliteFailure(db_, "can't add to the index");
  return id;
}

Status RunIndex::ListRun(const Run& run) {
  if (run.entries == 0) return Status::Ok();
  ZV_ASSIGN_OR_RETURN(Stmt list,
                      SqlitePrepare(db_,
                                    "INSERT INTO index_runs (id, entries, shift, base, records)"
                                    " VALUES (?1, ?2, ?3, ?4, 1)"));
  sqlite3_bind_int64(list.get(), 1, run.id);
  sqlite3_bind_int64(list.get(), 2, run.entries);
  sqlite3_bind_int(list.get(), 3, run.shift);
  sqlite3_bind_int64(list.get(), 4, run.base);
  if (sqlite3_step(list.get()) != SQLITE_DONE) return SqliteFailure(db_, "can't add to the index");
  return Status::Ok();
}

int64_t RunIndex::Merge::size() const {
  int64_t entries = 0;
  for (const Run& run : sources) entries += run.entries;
  return entries;
}

Status RunIndex::ListMerge(const std::vector<Run>& inputs, Merge* merge) {
  int64_t entries = 0, base = inputs[0].base;
  for (const Run& run : inputs) {
    entries += run.entries;
    base = std::min(base, run.base);
  }
  ZV_ASSIGN_OR_RETURN(const int64_t id, NewRunId());
  *merge = {id, RowShiftFor(static_cast<uint64_t>(entries)), base, 0, 0, inputs};
  ZV_ASSIGN_OR_RETURN(Stmt list,
                      SqlitePrepare(db_,
                                    "INSERT INTO index_merges (run, shift, base, entries, next_row)"
                                    " VALUES (?1, ?2, ?3, 0, 0)"));
  sqlite3_bind_int64(list.get(), 1, id);
  sqlite3_bind_int(list.get(), 2, merge->shift);
  sqlite3_bind_int64(list.get(), 3, base);
  if (sqlite3_step(list.get()) != SQLITE_DONE) return SqliteFailure(db_, "can't merge the index");
  ZV_ASSIGN_OR_RETURN(Stmt mark,
                      SqlitePrepare(db_, "UPDATE index_runs SET merging = ?1 WHERE id = ?2"));
  for (const Run& run : inputs) {
    sqlite3_bind_int64(mark.get(), 1, id);
    sqlite3_bind_int64(mark.get(), 2, run.id);
    const int rc = sqlite3_step(mark.get());
    sqlite3_reset(mark.get());
    if (rc != SQLITE_DONE) return SqliteFailure(db_, "can't merge the index");
  }
  return Status::Ok();
}

Status RunIndex::ListDueMerges() {
  std::vector<Run> runs;
  for (;;) {
    ZV_RETURN_IF_ERROR(ReadRunsToMerge(&runs));
    // The smallest size with kFanIn runs of it not being merged, oldest
    // first.
    std::vector<std::vector<Run>> tiers;
    for (const Run& run : runs) {
      if (run.merging != 0) continue;
      const size_t tier = static_cast<size_t>(TierOf(run.entries));
      if (tiers.size() <= tier) tiers.resize(tier + 1);
      tiers[tier].push_back(run);
    }
    auto full = std::find_if(tiers.begin(), tiers.end(),
                             [](const std::vector<Run>& t) { return t.size() >= kFanIn; });
    if (full == tiers.end()) return Status::Ok();
    full->resize(kFanIn);
    Merge listed;
    ZV_RETURN_IF_ERROR(ListMerge(*full, &listed));
  }
}

Status RunIndex::ReadMerges(std::vector<Merge>* merges) {
  merges->clear();
  std::vector<Run> runs;
  ZV_RETURN_IF_ERROR(ReadRunsToMerge(&runs));
  ZV_ASSIGN_OR_RETURN(
      Stmt stmt,
      SqlitePrepare(db_,
                    "SELECT run, shift, base, entries, next_row FROM index_merges ORDER BY run"));
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    Merge m{sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int(stmt.get(), 1),
            sqlite3_column_int64(stmt.get(), 2), sqlite3_column_int64(stmt.get(), 3),
            sqlite3_column_int64(stmt.get(), 4), {}};
    for (const Run& run : runs) {
      if (run.merging == m.run) m.sources.push_back(run);
    }
    if (m.shift < 0 || m.shift > kHashBits || m.sources.empty()) {
      return Damaged("can't merge the index: the catalogue is damaged");
    }
    merges->push_back(std::move(m));
  }
  if (rc != SQLITE_DONE) return SqliteFailure(db_, "can't merge the index");
  std::stable_sort(merges->begin(), merges->end(),
                   [](const Merge& a, const Merge& b) { return a.size() < b.size(); });
  return Status::Ok();
}

Status RunIndex::MergeSlice(Merge* merge, int64_t budget, int64_t* read, bool* finished) {
  *read = 0;
  *finished = false;
  const uint64_t from = static_cast<uint64_t>(merge->nextRow) << merge->shift;
  if (from < (uint64_t{1} << kHashBits)) {
    std::vector<std::unique_ptr<Cursor>> cursors;
    for (const Run& run : merge->sources) {
      cursors.push_back(std::make_unique<Cursor>(this, run));
      ZV_RETURN_IF_ERROR(cursors.back()->Start(static_cast<uint32_t>(from)));
    }
    Writer writer(this, merge->run, merge->shift, merge->base);
    ZV_RETURN_IF_ERROR(writer.Start());
    int64_t row = -1;
    *finished = true;
    for (;;) {
      Cursor* least = nullptr;
      for (auto& c : cursors) {
        if (!c->done() && (!least || IndexOrder(c->entry(), least->entry()))) least = c.get();
      }
      if (!least) break;
      // A slice ends between rows of the merged run.
      const int64_t at = least->entry().hash >> merge->shift;
      if (at != row && *read >= budget) {
        merge->nextRow = at;
        *finished = false;
        break;
      }
      row = at;
      if (!Dropped(least->entry().track)) ZV_RETURN_IF_ERROR(writer.Add(least->entry()));
      ++*read;
      ZV_RETURN_IF_ERROR(least->Next());
    }
    ZV_RETURN_IF_ERROR(writer.Finish());
    merge->entries += writer.count();
  } else {
    *finished = true;
  }
  if (!*finished) {
    ZV_ASSIGN_OR_RETURN(
        Stmt progress,
        SqlitePrepare(db_, "UPDATE index_merges SET entries = ?2, next_row = ?3 WHERE run = ?1"));
    sqlite3_bind_int64(progress.get(), 1, merge->run);
    sqlite3_bind_int64(progress.get(), 2, merge->entries);
    sqlite3_bind_int64(progress.get(), 3, merge->nextRow);
    if (sqlite3_step(progress.get()) != SQLITE_DONE) {
      return SqliteFailure(db_, "can't merge the index");
    }
    return Status::Ok();
  }
  // The merged run in place of its sources, whose records go later.
  ZV_RETURN_IF_ERROR(ListRun({merge->run, merge->entries, merge->shift, merge->base, true}));
  ZV_ASSIGN_OR_RETURN(Stmt garbage,
                      SqlitePrepare(db_,
                                    "INSERT INTO index_garbage (run) SELECT id FROM index_runs"
                                    " WHERE merging = ?1"));
  ZV_ASSIGN_OR_RETURN(Stmt sources,
                      SqlitePrepare(db_, "DELETE FROM index_runs WHERE merging = ?1"));
  ZV_ASSIGN_OR_RETURN(Stmt done, SqlitePrepare(db_, "DELETE FROM index_merges WHERE run = ?1"));
  for (sqlite3_stmt* s : {garbage.get(), sources.get(), done.get()}) {
    sqlite3_bind_int64(s, 1, merge->run);
    if (sqlite3_step(s) != SQLITE_DONE) return SqliteFailure(db_, "can't merge the index");
  }
  return Status::Ok();
}

Status RunIndex::CarryMerges(int64_t budget) {
  ZV_RETURN_IF_ERROR(ListDueMerges());
  std::vector<Merge> merges;
  ZV_RETURN_IF_ERROR(ReadMerges(&merges));
  // A share for each merge in progress, so that merges keep up however
  // many sizes the catalogue spans.
  const auto shares = static_cast<int64_t>(std::max<size_t>(merges.size(), 1));
  budget = budget > INT64_MAX / shares ? INT64_MAX : budget * shares;
  for (size_t i = 0; i < merges.size() && budget > 0;) {
    int64_t read = 0;
    bool finished = false;
    ZV_RETURN_IF_ERROR(MergeSlice(&merges[i], budget, &read, &finished));
    budget -= read;
    if (!finished) {
      ++i;
      continue;
    }
    // The merged run may make a merge of the next size due.
    ZV_RETURN_IF_ERROR(ListDueMerges());
    ZV_RETURN_IF_ERROR(ReadMerges(&merges));
    i = 0;
  }
  return Status::Ok();
}

Status RunIndex::DeleteGarbage(int64_t budget) {
  ZV_ASSIGN_OR_RETURN(Stmt next,
                      SqlitePrepare(db_, "SELECT run FROM index_garbage ORDER BY run LIMIT 1"));
  ZV_ASSIGN_OR_RETURN(Stmt records,
                      SqlitePrepare(db_,
                                    "DELETE FROM index_rows WHERE run = ?1 AND row IN (SELECT row"
                                    " FROM index_rows WHERE run = ?1 ORDER BY row LIMIT ?2)"));
  ZV_ASSIGN_OR_RETURN(Stmt gone, SqlitePrepare(db_, "DELETE FROM index_garbage WHERE run = ?1"));
  // A record holds a page's worth of entries at most, about 6 bytes each.
  int64_t left = budget / static_cast<int64_t>(kRecordBytes / 6) + 1;
  while (left > 0) {
    const int rc = sqlite3_step(next.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return SqliteFailure(db_, "can't merge the index");
    const int64_t run = sqlite3_column_int64(next.get(), 0);
    sqlite3_reset(next.get());
    sqlite3_bind_int64(records.get(), 1, run);
    sqlite3_bind_int64(records.get(), 2, left);
    if (sqlite3_step(records.get()) != SQLITE_DONE) {
      return SqliteFailure(db_, "can't merge the index");
    }
    sqlite3_reset(records.get());
    const int64_t deleted = sqlite3_changes(db_);
    left -= deleted;
    if (left <= 0) break;
    // Fewer than asked: the run's records are all gone.
    sqlite3_bind_int64(gone.get(), 1, run);
    if (sqlite3_step(gone.get()) != SQLITE_DONE) return SqliteFailure(db_, "can't merge the index");
    sqlite3_reset(gone.get());
  }
  sqlite3_reset(next.get());
  return Status::Ok();
}

Status RunIndex::Commit() {
  const auto written = static_cast<int64_t>(pending_.size());
  ZV_RETURN_IF_ERROR(WriteRun(pending_));
  pending_.clear();
  ZV_RETURN_IF_ERROR(ReadDropped());
  const int64_t budget = mergeWhole_ ? INT64_MAX / 2 : workPerEntry_ * written + workPerWrite_;
  mergeWhole_ = false;
  ZV_RETURN_IF_ERROR(CarryMerges(budget));
  ZV_RETURN_IF_ERROR(DeleteGarbage(budget));
  // A dropped track is forgotten once no run it may be in is left.
  if (sqlite3_exec(db_,
                   "DELETE FROM dropped_tracks WHERE before_run <="
                   " (SELECT coalesce(min(id), 9223372036854775807) FROM index_runs)",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqliteFailure(db_, "can't merge the index");
  }
  return Status::Ok();
}

Status RunIndex::StoreHeldRunsInRecords() {
  std::vector<Run> runs;
  ZV_RETURN_IF_ERROR(ReadRuns(&runs));
  ZV_RETURN_IF_ERROR(ReadDropped());
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.entries < b.entries; });
  int64_t held = 0;
  for (const Run& run : runs) {
    if ((held += run.entries) > cachedEntries_) break;
    if (run.records) continue;
    // Rewritten whole, as a merge of the run alone.
    Merge merge;
    ZV_RETURN_IF_ERROR(ListMerge({run}, &merge));
    int64_t read = 0;
    bool finished = false;
    ZV_RETURN_IF_ERROR(MergeSlice(&merge, INT64_MAX, &read, &finished));
  }
  return Status::Ok();
}

Status RunIndex::UpgradeFromTable() {
  for (const char* tables : {kTables, kMergeTables}) {
    if (sqlite3_exec(db_, tables, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return SqliteFailure(db_, "can't upgrade the catalogue");
    }
  }
  ZV_ASSIGN_OR_RETURN(
      Stmt size, SqlitePrepare(db_, "SELECT count(*), coalesce(min(track), 0) FROM landmarks"));
  if (sqlite3_step(size.get()) != SQLITE_ROW) {
    return SqliteFailure(db_, "can't upgrade the catalogue");
  }
  const int64_t entries = sqlite3_column_int64(size.get(), 0);
  const int64_t base = sqlite3_column_int64(size.get(), 1);
  size.reset();
  if (entries > 0) {
    // The table is read in its own order, which is index order.
    ZV_ASSIGN_OR_RETURN(
        Stmt all,
        SqlitePrepare(db_, "SELECT hash, track, frame FROM landmarks ORDER BY hash, track, frame"));
    ZV_ASSIGN_OR_RETURN(const int64_t id, NewRunId());
    const int shift = RowShiftFor(static_cast<uint64_t>(entries));
    Writer writer(this, id, shift, base);
    ZV_RETURN_IF_ERROR(writer.Start());
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
      const int64_t hash = sqlite3_column_int64(all.get(), 0);
      if (hash < 0 || hash >= (int64_t{1} << kHashBits)) continue;  // never made
      const Hit h{static_cast<uint32_t>(hash), sqlite3_column_int(all.get(), 2),
                  sqlite3_column_int64(all.get(), 1)};
      ZV_RETURN_IF_ERROR(writer.Add(h));
    }
    if (rc != SQLITE_DONE) return SqliteFailure(db_, "can't upgrade the catalogue");
    ZV_RETURN_IF_ERROR(writer.Finish());
    ZV_RETURN_IF_ERROR(ListRun({id, writer.count(), shift, base, true}));
  }
  if (sqlite3_exec(db_, "DROP TABLE landmarks", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqliteFailure(db_, "can't upgrade the catalogue");
  }
  return Status::Ok();
}

}  // namespace zv::catalogue
