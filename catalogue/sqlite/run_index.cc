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
    "  records INTEGER NOT NULL DEFAULT 0);"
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

const char* const RunIndex::kUpgradeFromRowPerRecord =
    "ALTER TABLE index_runs ADD COLUMN records INTEGER NOT NULL DEFAULT 0";

// Packs entries given in index order into the rows of one new run, and
// the rows into records.
class RunIndex::Writer {
 public:
  Writer(RunIndex* index, int shift, int64_t base) : index_(index), shift_(shift), base_(base) {}

  Status Start() {
    sqlite3* db = index_->db_;
    ZV_ASSIGN_OR_RETURN(
        Stmt add,
        SqlitePrepare(
            db, "INSERT INTO index_runs (entries, shift, base, records) VALUES (0, ?1, ?2, 1)"));
    sqlite3_bind_int(add.get(), 1, shift_);
    sqlite3_bind_int64(add.get(), 2, base_);
    if (sqlite3_step(add.get()) != SQLITE_DONE) return SqliteFailure(db, "can't add to the index");
    id_ = sqlite3_last_insert_rowid(db);
    ZV_ASSIGN_OR_RETURN(
        put_, SqlitePrepare(db, "INSERT INTO index_rows (run, row, entries) VALUES (?1, ?2, ?3)"));
    return Status::Ok();
  }

  Status Add(const Hit& h) {
    const int64_t row = h.hash >> shift_;
    if (row != row_) ZV_RETURN_IF_ERROR(FlushRow());
    row_ = row;
    entries_.push_back(h);
    ++count_;
    return Status::Ok();
  }

  // Writes the last row and the run's size (the run is deleted when it
  // came out empty).
  Status Finish() {
    ZV_RETURN_IF_ERROR(FlushRow());
    ZV_RETURN_IF_ERROR(FlushRecord());
    put_.reset();
    sqlite3* db = index_->db_;
    ZV_ASSIGN_OR_RETURN(
        Stmt done, SqlitePrepare(db, count_ > 0 ? "UPDATE index_runs SET entries = ?2 WHERE id = ?1"
                                                : "DELETE FROM index_runs WHERE id = ?1"));
    sqlite3_bind_int64(done.get(), 1, id_);
    if (count_ > 0) sqlite3_bind_int64(done.get(), 2, count_);
    if (sqlite3_step(done.get()) != SQLITE_DONE) return SqliteFailure(db, "can't add to the index");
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
  const int64_t base_;
  int64_t id_ = 0, row_ = -1, count_ = 0;
  int64_t recordKey_ = 0, lastKey_ = 0;  // the first and the last row of record_
  Stmt put_;
  std::vector<Hit> entries_;
  std::string packed_, record_;
};

// Reads one run's entries in index order, a record at a time.
class RunIndex::Cursor {
 public:
  Cursor(RunIndex* index, const Run& run) : index_(index), run_(run) {}

  Status Start() {
    ZV_ASSIGN_OR_RETURN(
        rows_, SqlitePrepare(index_->db_,
                             "SELECT row, entries FROM index_rows WHERE run = ?1 ORDER BY row"));
    sqlite3_bind_int64(rows_.get(), 1, run_.id);
    return Next();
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
  sqlite3_stmt* stmt = runs_.get();
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const int shift = sqlite3_column_int(stmt, 2);
    if (shift < 0 || shift > kHashBits) {
      sqlite3_reset(stmt);
      return Damaged("can't read the index: the catalogue is damaged");
    }
    runs->push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1), shift,
                     sqlite3_column_int64(stmt, 3), sqlite3_column_int(stmt, 4) != 0});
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
  ZV_ASSIGN_OR_RETURN(Stmt drop,
                      SqlitePrepare(db_,
                                    "INSERT INTO dropped_tracks (track, before_run) "
                                    "SELECT ?1, coalesce(max(id), 0) + 1 FROM index_runs"));
  sqlite3_bind_int64(drop.get(), 1, id);
  if (sqlite3_step(drop.get()) != SQLITE_DONE) return SqliteFailure(db_, "can't remove a track");
  return Status::Ok();
}

Status RunIndex::WriteRun(const std::vector<Hit>& entries) {
  if (entries.empty()) return Status::Ok();
  int64_t base = entries[0].track;
  for (const Hit& h : entries) base = std::min(base, h.track);
  Writer writer(this, RowShiftFor(entries.size()), base);
  ZV_RETURN_IF_ERROR(writer.Start());
  for (const Hit& h : entries) ZV_RETURN_IF_ERROR(writer.Add(h));
  return writer.Finish();
}

Status RunIndex::Merge(const std::vector<Run>& inputs) {
  int64_t entries = 0, base = inputs[0].base;
  for (const Run& run : inputs) {
    entries += run.entries;
    base = std::min(base, run.base);
  }
  {
    std::vector<std::unique_ptr<Cursor>> cursors;
    for (const Run& run : inputs) {
      cursors.push_back(std::make_unique<Cursor>(this, run));
      ZV_RETURN_IF_ERROR(cursors.back()->Start());
    }
    Writer writer(this, RowShiftFor(static_cast<uint64_t>(entries)), base);
    ZV_RETURN_IF_ERROR(writer.Start());
    for (;;) {
      Cursor* least = nullptr;
      for (auto& c : cursors) {
        if (!c->done() && (!least || IndexOrder(c->entry(), least->entry()))) least = c.get();
      }
      if (!least) break;
      if (!Dropped(least->entry().track)) ZV_RETURN_IF_ERROR(writer.Add(least->entry()));
      ZV_RETURN_IF_ERROR(least->Next());
    }
    ZV_RETURN_IF_ERROR(writer.Finish());
  }
  ZV_ASSIGN_OR_RETURN(Stmt rows, SqlitePrepare(db_, "DELETE FROM index_rows WHERE run = ?1"));
  ZV_ASSIGN_OR_RETURN(Stmt run, SqlitePrepare(db_, "DELETE FROM index_runs WHERE id = ?1"));
  for (const Run& input : inputs) {
    for (sqlite3_stmt* s : {rows.get(), run.get()}) {
      sqlite3_bind_int64(s, 1, input.id);
      const int rc = sqlite3_step(s);
      sqlite3_reset(s);
      if (rc != SQLITE_DONE) return SqliteFailure(db_, "can't merge the index");
    }
  }
  return Status::Ok();
}

Status RunIndex::Commit() {
  ZV_RETURN_IF_ERROR(WriteRun(pending_));
  pending_.clear();
  ZV_RETURN_IF_ERROR(ReadDropped());
  std::vector<Run> runs;
  for (;;) {
    ZV_RETURN_IF_ERROR(ReadRuns(&runs));
    // The smallest size with kFanIn runs of it, oldest first.
    std::vector<std::vector<Run>> tiers;
    for (const Run& run : runs) {
      const size_t tier = static_cast<size_t>(TierOf(run.entries));
      if (tiers.size() <= tier) tiers.resize(tier + 1);
      tiers[tier].push_back(run);
    }
    auto full = std::find_if(tiers.begin(), tiers.end(),
                             [](const std::vector<Run>& t) { return t.size() >= kFanIn; });
    if (full == tiers.end()) break;
    full->resize(kFanIn);
    ZV_RETURN_IF_ERROR(Merge(*full));
  }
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
    if (!run.records) ZV_RETURN_IF_ERROR(Merge({run}));
  }
  return Status::Ok();
}

Status RunIndex::UpgradeFromTable() {
  if (sqlite3_exec(db_, kTables, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqliteFailure(db_, "can't upgrade the catalogue");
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
    Writer writer(this, RowShiftFor(static_cast<uint64_t>(entries)), base);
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
  }
  if (sqlite3_exec(db_, "DROP TABLE landmarks", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return SqliteFailure(db_, "can't upgrade the catalogue");
  }
  return Status::Ok();
}

}  // namespace zv::catalogue
