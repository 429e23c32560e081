// The run index read two ways, from runs held in memory and from the file
// record by record, over runs stored a row per record (as schema 5 wrote
// them) and in records of several rows, before and after they are merged:
// every range gives the entries a plain sorted list gives. Merges carried
// over several writes, with readers, removals and interrupted writers in
// between, on files.
#include "catalogue/sqlite/run_index.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "catalogue/index_rows.h"
#include "tests/support/child_process.h"
#include "tests/support/status_printer.h"

namespace zv::catalogue {
namespace {

using Entry = std::tuple<uint32_t, int64_t, int32_t>;
using zv::testing::TempDir;

std::vector<Entry> Entries(const std::vector<Hit>& hits) {
  std::vector<Entry> out;
  for (const Hit& h : hits) out.emplace_back(h.hash, h.track, h.frame);
  return out;
}

// A database holding the index's tables: in memory, or a file in
// write-ahead-log mode (made by the first connection to it), as the
// catalogue keeps it.
class Db {
 public:
  explicit Db(const std::string& path = ":memory:") {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10000);
    if (path == ":memory:" || Scalar("SELECT count(*) FROM sqlite_master") == 0) {
      Exec("PRAGMA journal_mode=WAL");
      Exec(RunIndex::kTables);
      Exec(RunIndex::kMergeTables);
    }
  }
  ~Db() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }
  void Exec(const std::string& sql) {
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK)
        << (message ? message : "");
    sqlite3_free(message);
  }
  int64_t Scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
    const int64_t value = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return value;
  }

 private:
  sqlite3* db_ = nullptr;
};

std::vector<Hit> RandomEntries(std::mt19937* random, int n, int64_t firstTrack, int tracks) {
  std::uniform_int_distribution<uint32_t> hash(0, (1u << kHashBits) - 1);
  std::uniform_int_distribution<int64_t> track(firstTrack, firstTrack + tracks - 1);
  std::uniform_int_distribution<int32_t> frame(0, 20000);
  std::vector<Hit> out;
  for (int i = 0; i < n; ++i) {
    // Some hashes come in clusters, so rows of very different sizes occur.
    const uint32_t h = i % 7 == 0 && !out.empty() ? out.back().hash : hash(*random);
    out.push_back({h, frame(*random), track(*random)});
  }
  return out;
}

// A run as schema 5 wrote it: a row per record, no record column set.
void WriteRowPerRecordRun(Db* db, std::vector<Hit> entries) {
  std::sort(entries.begin(), entries.end(), IndexOrder);
  entries.erase(std::unique(entries.begin(), entries.end(), SameEntry), entries.end());
  int64_t base = entries[0].track;
  for (const Hit& h : entries) base = std::min(base, h.track);
  const int shift = RowShiftFor(entries.size());
  db->Exec("INSERT INTO index_runs (entries, shift, base) VALUES (" +
           std::to_string(entries.size()) + ", " + std::to_string(shift) + ", " +
           std::to_string(base) + ")");
  const int64_t run = sqlite3_last_insert_rowid(db->get());
  sqlite3_stmt* put = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->get(), "INSERT INTO index_rows VALUES (?1, ?2, ?3)", -1, &put,
                               nullptr),
            SQLITE_OK);
  for (size_t i = 0; i < entries.size();) {
    const int64_t row = entries[i].hash >> shift;
    size_t j = i;
    while (j < entries.size() && (entries[j].hash >> shift) == row) ++j;
    std::string packed;
    PackRow(&entries[i], &entries[0] + j, static_cast<uint32_t>(row << shift), base, &packed);
    sqlite3_bind_int64(put, 1, run);
    sqlite3_bind_int64(put, 2, row);
    sqlite3_bind_blob(put, 3, packed.data(), static_cast<int>(packed.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(put), SQLITE_DONE);
    sqlite3_reset(put);
    i = j;
  }
  sqlite3_finalize(put);
}

void AddInOneTransaction(Db* db, RunIndex* index, const std::vector<Hit>& entries) {
  db->Exec("BEGIN IMMEDIATE");
  std::vector<uint32_t> groups;
  Status added = index->Add(entries, false, &groups);
  ASSERT_TRUE(added.ok()) << added.message();
  Status committed = index->Commit();
  ASSERT_TRUE(committed.ok()) << committed.message();
  db->Exec("COMMIT");
}

// Ranges of every kind: the whole key space, single hashes that are there,
// ranges that start and end inside rows and records, empty ones, and a
// backwards one.
std::vector<HashRange> Ranges(std::mt19937* random, const std::vector<Hit>& all) {
  std::vector<HashRange> ranges = {{0, UINT32_MAX}, {0, 0}, {5, 4}};
  std::uniform_int_distribution<size_t> pick(0, all.size() - 1);
  std::uniform_int_distribution<uint32_t> width(0, 1u << 14);
  for (int i = 0; i < 300; ++i) {
    const uint32_t at = all[pick(*random)].hash;
    ranges.push_back(i % 3 == 0
                         ? HashRange{at, at}
                         : HashRange{at - std::min(at, width(*random)), at + width(*random)});
  }
  ranges.push_back({(1u << kHashBits) - 1, UINT32_MAX});
  return ranges;
}

void ExpectReadsOfBothKinds(Db* db, const std::vector<Hit>& all, std::mt19937* random) {
  std::vector<Hit> sorted(all);
  std::sort(sorted.begin(), sorted.end(), IndexOrder);
  sorted.erase(std::unique(sorted.begin(), sorted.end(), SameEntry), sorted.end());
  const std::vector<HashRange> ranges = Ranges(random, sorted);
  std::vector<Hit> expected;
  std::vector<size_t> expectedEnds;
  for (const HashRange& r : ranges) {
    for (const Hit& h : sorted) {
      if (r.lo <= r.hi && h.hash >= r.lo && h.hash <= r.hi) expected.push_back(h);
    }
    expectedEnds.push_back(expected.size());
  }
  for (int64_t cached : {RunIndex::kCachedEntries, int64_t{0}}) {
    SCOPED_TRACE(cached ? "runs held in memory" : "runs read from the file");
    RunIndex reader(db->get(), cached);
    std::vector<Hit> hits;
    std::vector<size_t> ends;
    db->Exec("BEGIN");
    Status found = reader.Lookup(ranges, &hits, &ends);
    ASSERT_TRUE(found.ok()) << found.message();
    db->Exec("COMMIT");
    EXPECT_EQ(ends, expectedEnds);
    EXPECT_TRUE(Entries(hits) == Entries(expected));
  }
}

TEST(RunIndex, RangesReadTheSameFromMemoryAndFromTheFile) {
  Db db;
  std::mt19937 random(11);
  // Merges done whole in the write that makes them due.
  RunIndex writer(db.get(), RunIndex::kCachedEntries, 0, int64_t{1} << 30);
  std::vector<Hit> all = RandomEntries(&random, 3000, 1, 4);
  WriteRowPerRecordRun(&db, all);
  const std::vector<Hit> big = RandomEntries(&random, 20000, 10, 8);
  AddInOneTransaction(&db, &writer, big);
  all.insert(all.end(), big.begin(), big.end());
  const std::vector<Hit> small = RandomEntries(&random, 500, 30, 2);
  AddInOneTransaction(&db, &writer, small);
  all.insert(all.end(), small.begin(), small.end());
  ASSERT_EQ(db.Scalar("SELECT count(*) FROM index_runs"), 3);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM index_runs WHERE records = 0"), 1);
  // The big run's records hold several rows each, within a page.
  EXPECT_LT(db.Scalar("SELECT count(*) FROM index_rows WHERE run = 2") * 3, 20000 / 32);
  EXPECT_LE(db.Scalar("SELECT max(length(entries)) FROM index_rows WHERE run = 2"),
            static_cast<int64_t>(kRecordBytes));
  {
    SCOPED_TRACE("three runs, one of them a row per record");
    ExpectReadsOfBothKinds(&db, all, &random);
  }

  // A fourth run of the smallest size merges all four, the old run's rows
  // included, into one run of records.
  const std::vector<Hit> last = RandomEntries(&random, 700, 40, 3);
  AddInOneTransaction(&db, &writer, last);
  all.insert(all.end(), last.begin(), last.end());
  ASSERT_EQ(db.Scalar("SELECT count(*) FROM index_runs"), 1);
  EXPECT_EQ(db.Scalar("SELECT records FROM index_runs"), 1);
  {
    SCOPED_TRACE("merged");
    ExpectReadsOfBothKinds(&db, all, &random);
  }
}

// Merges carried out a slice per write at this pace (no share per entry
// written), so four runs of 2,000 entries take about a dozen writes.
constexpr int64_t kSlice = 700;

int64_t MergesListed(Db* db) { return db->Scalar("SELECT count(*) FROM index_merges"); }

// Four runs of 2,000 entries of four tracks each (tracks 1-4, 11-14, ...):
// the last write lists their merge and carries out its first slice.
std::vector<Hit> FourRuns(Db* db, RunIndex* writer, std::mt19937* random) {
  std::vector<Hit> all;
  for (int i = 0; i < 4; ++i) {
    const std::vector<Hit> run = RandomEntries(random, 2000, 1 + i * 10, 4);
    AddInOneTransaction(db, writer, run);
    all.insert(all.end(), run.begin(), run.end());
  }
  return all;
}

// Writes that add nothing (as a removal's may) until no merge is in
// progress and every record of runs merged away is deleted. The number of
// writes it took.
int WriteUntilMerged(Db* db, RunIndex* writer) {
  int writes = 0;
  while (writes < 200 &&
         (MergesListed(db) > 0 || db->Scalar("SELECT count(*) FROM index_garbage") > 0)) {
    AddInOneTransaction(db, writer, {});
    ++writes;
  }
  return writes;
}

// No records but those of listed runs and of merges in progress.
int64_t StrayRecords(Db* db) {
  return db->Scalar(
      "SELECT count(*) FROM index_rows WHERE run NOT IN (SELECT id FROM index_runs)"
      " AND run NOT IN (SELECT run FROM index_merges)");
}

// A merge goes over many writes; after each, readers get every entry
// once (the merged run's rows so far never read beside its sources), and
// a reader whose snapshot began before the merged run was listed reads
// its sources throughout.
TEST(RunIndex, PacedMergeIsReadWholeBetweenItsSlices) {
  TempDir dir;
  const std::string path = dir.File("index.sqlite");
  Db db(path);
  std::mt19937 random(3);
  RunIndex writer(db.get(), RunIndex::kCachedEntries, 0, kSlice);
  std::vector<Hit> all = FourRuns(&db, &writer, &random);
  ASSERT_EQ(MergesListed(&db), 1);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM index_runs WHERE merging IS NOT NULL"), 4);
  // Its first slice is written, under a run id not listed.
  EXPECT_GT(db.Scalar("SELECT next_row FROM index_merges"), 0);
  EXPECT_GT(db.Scalar("SELECT count(*) FROM index_rows WHERE run = (SELECT run FROM index_merges)"),
            0);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM index_runs WHERE id = (SELECT run FROM index_merges)"),
            0);

  Db early(path);
  RunIndex earlyReader(early.get(), 0);
  early.Exec("BEGIN");
  std::vector<Hit> before;
  std::vector<size_t> ends;
  ASSERT_EQ(earlyReader.Lookup({{0, UINT32_MAX}}, &before, &ends), Status::Ok());
  std::vector<Hit> expected(all);
  std::sort(expected.begin(), expected.end(), IndexOrder);
  expected.erase(std::unique(expected.begin(), expected.end(), SameEntry), expected.end());
  EXPECT_TRUE(Entries(before) == Entries(expected));

  Db reading(path);
  int writes = 0;
  for (; writes < 100 && MergesListed(&db) > 0; ++writes) {
    const std::vector<Hit> small = RandomEntries(&random, 20, 100 + writes, 1);
    AddInOneTransaction(&db, &writer, small);
    all.insert(all.end(), small.begin(), small.end());
    SCOPED_TRACE("after write " + std::to_string(writes));
    ExpectReadsOfBothKinds(&reading, all, &random);
  }
  EXPECT_GE(writes, 8000 / (kSlice + 100));
  EXPECT_EQ(MergesListed(&db), 0);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM index_runs WHERE merging IS NOT NULL"), 0);

  std::vector<Hit> still;
  ends.clear();
  ASSERT_EQ(earlyReader.Lookup({{0, UINT32_MAX}}, &still, &ends), Status::Ok());
  EXPECT_TRUE(Entries(still) == Entries(before));
  early.Exec("COMMIT");

  // The sources' records go over the writes that follow.
  EXPECT_GT(db.Scalar("SELECT count(*) FROM index_garbage"), 0);
  WriteUntilMerged(&db, &writer);
  EXPECT_EQ(db.Scalar("SELECT count(*) FROM index_garbage"), 0);
  EXPECT_EQ(StrayRecords(&db), 0);
  ExpectReadsOfBothKinds(&reading, all, &random);
}

// A writer that stops in the middle of a merge (its transaction rolled
// back, or its process killed before or after it commits) leaves the
// merge as of the last commit, and the next writer finishes it.
TEST(RunIndex, InterruptedMergeIsFinishedByTheNextWriter) {
  enum How { kAbandoned, kKilledBeforeCommit, kKilledAfterCommit };
  const struct {
    const char* name;
    How how;
  } cases[] = {
      {"transaction abandoned", kAbandoned},
      {"killed before its commit", kKilledBeforeCommit},
      {"killed after its commit", kKilledAfterCommit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("index.sqlite");
    std::mt19937 random(8);
    std::vector<Hit> all;
    int64_t progress = 0;
    {
      Db db(path);
      RunIndex writer(db.get(), RunIndex::kCachedEntries, 0, kSlice);
      all = FourRuns(&db, &writer, &random);
      progress = db.Scalar("SELECT next_row FROM index_merges");
    }
    const std::vector<Hit> extra = RandomEntries(&random, 50, 90, 2);
    // One more write with a slice, stopped.
    auto write = [&](bool commit) {
      Db db(path);
      RunIndex writer(db.get(), RunIndex::kCachedEntries, 0, kSlice);
      db.Exec("BEGIN IMMEDIATE");
      std::vector<uint32_t> groups;
      if (!writer.Add(extra, false, &groups).ok() || !writer.Commit().ok()) return false;
      if (commit) db.Exec("COMMIT");
      return true;
    };
    if (c.how == kAbandoned) {
      Db db(path);
      RunIndex writer(db.get(), RunIndex::kCachedEntries, 0, kSlice);
      db.Exec("BEGIN IMMEDIATE");
      std::vector<uint32_t> groups;
      ASSERT_EQ(writer.Add(extra, false, &groups), Status::Ok());
      ASSERT_EQ(writer.Commit(), Status::Ok());
      db.Exec("ROLLBACK");
      writer.Abandon();
    } else {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (!write(c.how == kKilledAfterCommit)) _exit(1);
        kill(getpid(), SIGKILL);
        _exit(2);
      }
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    }
    Db db(path);
    if (c.how == kKilledAfterCommit) {
      all.insert(all.end(), extra.begin(), extra.end());
      EXPECT_GT(db.Scalar("SELECT next_row FROM index_merges"), progress);
    } else {
      EXPECT_EQ(db.Scalar("SELECT next_row FROM index_merges"), progress);
    }
    ExpectReadsOfBothKinds(&db, all, &random);
    RunIndex next(db.get(), RunIndex::kCachedEntries, 0, kSlice);
    EXPECT_GT(WriteUntilMerged(&db, &next), 2);
    EXPECT_EQ(MergesListed(&db), 0);
    EXPECT_EQ(StrayRecords(&db), 0);
    ExpectReadsOfBothKinds(&db, all, &random);
  }
}

// A track removed while its runs are being merged: lookups skip it at
// once and never again see its entries, whether the merged run's slices
// written before the removal hold them or not; the entries taken out are
// found once each (in the sources, never also in the merged run's rows).
TEST(RunIndex, TrackRemovedDuringAPacedMerge) {
  const struct {
    const char* name;
    int writesBefore;  // writes after the one that lists the merge
  } cases[] = {
      {"in the write after the merge is listed", 0},
      {"half way through", 5},
      {"after the merged run is listed", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Db db(dir.File("index.sqlite"));
    std::mt19937 random(21);
    RunIndex writer(db.get(), RunIndex::kCachedEntries, 0, kSlice);
    std::vector<Hit> all = FourRuns(&db, &writer, &random);
    for (int i = 0; i < c.writesBefore; ++i) {
      const std::vector<Hit> small = RandomEntries(&random, 20, 200 + i, 1);
      AddInOneTransaction(&db, &writer, small);
      all.insert(all.end(), small.begin(), small.end());
    }
    // The four runs (ids 1 to 4) are being merged, or merged away.
    EXPECT_EQ(db.Scalar("SELECT count(*) FROM index_runs WHERE id <= 4 AND merging = 5"),
              c.writesBefore < 10 ? 4 : 0);
    // Track 12 is in the second run: in the merge's first slices too.
    constexpr int64_t kGone = 12;
    std::vector<Hit> sorted(all);
    std::sort(sorted.begin(), sorted.end(), IndexOrder);
    sorted.erase(std::unique(sorted.begin(), sorted.end(), SameEntry), sorted.end());
    std::vector<uint32_t> hashes;
    int64_t itsEntries = 0;
    for (const Hit& h : sorted) {
      if (h.track != kGone) continue;
      hashes.push_back(h.hash);
      ++itsEntries;
    }
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    db.Exec("BEGIN IMMEDIATE");
    std::vector<uint32_t> groups;
    ASSERT_EQ(writer.RemoveTrack(kGone, hashes, &groups), Status::Ok());
    ASSERT_EQ(writer.Commit(), Status::Ok());
    db.Exec("COMMIT");
    EXPECT_EQ(static_cast<int64_t>(groups.size()), itsEntries);
    StatusOr<int64_t> lastDropped = writer.LastDropped();
    ASSERT_TRUE(lastDropped.ok());
    EXPECT_EQ(*lastDropped, kGone);
    all.erase(std::remove_if(all.begin(), all.end(), [](const Hit& h) { return h.track == kGone; }),
              all.end());
    ExpectReadsOfBothKinds(&db, all, &random);
    WriteUntilMerged(&db, &writer);
    ExpectReadsOfBothKinds(&db, all, &random);
  }
}

// A damaged record is an error, not entries, whichever way it is read.
TEST(RunIndex, DamagedRecordsAreErrors) {
  Db db;
  std::mt19937 random(5);
  RunIndex writer(db.get());
  AddInOneTransaction(&db, &writer, RandomEntries(&random, 5000, 1, 3));
  // A record's first row made longer than the record.
  db.Exec(
      "UPDATE index_rows SET entries = X'00FF7F' || substr(entries, 4)"
      " WHERE row = (SELECT min(row) FROM index_rows)");
  for (int64_t cached : {RunIndex::kCachedEntries, int64_t{0}}) {
    SCOPED_TRACE(cached ? "runs held in memory" : "runs read from the file");
    RunIndex reader(db.get(), cached);
    std::vector<Hit> hits;
    std::vector<size_t> ends;
    Status found = reader.Lookup({{0, UINT32_MAX}}, &hits, &ends);
    EXPECT_FALSE(found.ok());
    EXPECT_NE(found.message().find("damaged"), std::string::npos) << found.message();
  }
}

}  // namespace
}  // namespace zv::catalogue
