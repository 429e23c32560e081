// The run index read two ways, from runs held in memory and from the file
// record by record, over runs stored a row per record (as schema 5 wrote
// them) and in records of several rows, before and after they are merged:
// every range gives the entries a plain sorted list gives.
#include "catalogue/sqlite/run_index.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "catalogue/index_rows.h"

namespace zv::catalogue {
namespace {

using Entry = std::tuple<uint32_t, int64_t, int32_t>;

std::vector<Entry> Entries(const std::vector<Hit>& hits) {
  std::vector<Entry> out;
  for (const Hit& h : hits) out.emplace_back(h.hash, h.track, h.frame);
  return out;
}

class Db {
 public:
  Db() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    Exec(RunIndex::kTables);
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
  db->Exec("BEGIN");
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
  RunIndex writer(db.get());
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
