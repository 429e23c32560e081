// Merges on real PostgreSQL servers that the tests start, on one server
// and through a coordinator with two shards: entries of removed tracks
// left out, rows merged away deleted once no snapshot needs them, and a
// merge carried over several writes, readers between them and a writer
// that stops half way.
#include "catalogue/postgres/pg_merges.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

#include "catalogue/index_rows.h"
#include "catalogue/postgres/pg_catalogue.h"
#include "catalogue/postgres/pg_server.h"
#include "tests/support/status_printer.h"

namespace zv::catalogue {
namespace {

using zv::testing::Answer;
using zv::testing::PgServer;

// Landmarks of `n` random hashes (the same for the same seed).
std::vector<Landmark> RandomMarks(int n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Landmark> marks;
  for (int i = 0; i < n; ++i) {
    marks.push_back(
        {static_cast<uint32_t>(random() % (1u << kHashBits)), int32_t(random() % 9000)});
  }
  return marks;
}

// Every entry of the catalogue, per track.
std::map<int64_t, size_t> EntriesPerTrack(CatalogueReader* reader) {
  std::vector<Hit> hits;
  EXPECT_EQ(reader->Lookup(0, (1u << kHashBits) - 1, &hits), Status::Ok());
  std::map<int64_t, size_t> per;
  for (const Hit& h : hits) ++per[h.track];
  return per;
}

// A catalogue on one server, or on a coordinator with two shards.
struct TestCatalogue {
  explicit TestCatalogue(bool sharded) {
    if (!sharded) return;
    std::vector<std::string> places;
    for (int i = 0; i < 2; ++i) {
      shards.push_back(std::make_unique<PgServer>());
      EXPECT_TRUE(shards.back()->ok()) << shards.back()->why();
      places.push_back(shards.back()->ConnInfo());
    }
    const Status made = PgCatalogue::CreateSharded(coordinator.ConnInfo(), places);
    EXPECT_TRUE(made.ok()) << made.message();
  }
  std::unique_ptr<PgCatalogue> Open(PgCatalogue::Mode mode) {
    auto pg = PgCatalogue::Open(coordinator.ConnInfo(), mode);
    EXPECT_TRUE(pg.ok()) << pg.status().message();
    return pg.ok() ? std::move(pg).value() : nullptr;
  }
  std::string Answer(const std::string& sql) {
    return zv::testing::Answer(coordinator.ConnInfo(), sql);
  }
  PgServer coordinator;
  std::vector<std::unique_ptr<PgServer>> shards;  // none on one server
};

// Removed and replaced tracks: a merge of the batches that hold their
// entries leaves the entries out and forgets the tracks, also when a
// batch's tracks are not known (written before schema 4); a merge of
// other batches keeps them removed. Readers never answer them, before or
// after.
TEST(PgMergeTest, MergesDropTheEntriesOfRemovedTracks) {
  enum How { kRemoved, kReplaced, kListUnknown, kInAnotherBatch };
  const struct {
    bool sharded;
    How how;
  } cases[] = {{false, kRemoved},        {false, kReplaced}, {false, kListUnknown},
               {false, kInAnotherBatch}, {true, kRemoved},   {true, kListUnknown},
               {true, kInAnotherBatch}};
  constexpr int kMarks = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sharded ? "sharded, " : "one server, ") + "case " +
                 std::to_string(c.how));
    TestCatalogue place(c.sharded);
    ASSERT_TRUE(place.coordinator.ok()) << place.coordinator.why();
    auto pg = place.Open(PgCatalogue::Mode::kUpdate);
    ASSERT_TRUE(pg);
    int puts = 0;
    std::set<int64_t> live;
    auto put = [&](const std::string& path) {
      Track t;
      t.path = path;
      EXPECT_EQ(pg->Put(&t, RandomMarks(kMarks, static_cast<uint32_t>(++puts)), {}), Status::Ok());
      live.insert(t.id);
      return t.id;
    };
    // kInAnotherBatch: the removed track's entries are in a batch of level
    // 1 that the next merge (of level 0) leaves as it is.
    if (c.how == kInAnotherBatch) {
      for (int k = 0; k < PgMerges::kFanIn; ++k) put("/first/" + std::to_string(k));
    }
    const int64_t gone = put("/m/gone.ogg");
    for (int k = 0; k < 3; ++k) put("/m/" + std::to_string(k));
    if (c.how == kListUnknown) {
      ASSERT_EQ(place.Answer("UPDATE batches SET tracks = NULL WHERE " + std::to_string(gone) +
                             " = ANY(tracks) RETURNING 'x'"),
                "x");
    }
    if (c.how == kReplaced) {
      put("/m/gone.ogg");
    } else {
      const std::string path = c.how == kInAnotherBatch ? "/first/0" : "/m/gone.ogg";
      bool removed = false;
      ASSERT_EQ(pg->Remove(path, &removed), Status::Ok());
      ASSERT_TRUE(removed);
    }
    const int64_t removedId =
        c.how == kInAnotherBatch ? *live.begin() : gone;  // the first put, or the gone one
    live.erase(removedId);
    auto reader = place.Open(PgCatalogue::Mode::kRead);
    ASSERT_TRUE(reader);
    auto answered = EntriesPerTrack(reader.get());
    EXPECT_EQ(answered.count(removedId), 0u);
    EXPECT_EQ(answered.size(), live.size());
    // Up to a merge of the level-0 batches there now (carried over the
    // writes that follow).
    const std::string last = place.Answer("SELECT max(batch) FROM batches");
    for (int k = 0;
         k < 20 &&
         place.Answer("SELECT count(*) FROM batches WHERE level = 0 AND batch <= " + last) != "0";
         ++k) {
      put("/m/more" + std::to_string(puts));
    }
    ASSERT_EQ(place.Answer("SELECT count(*) FROM batches WHERE level = 0 AND batch <= " + last),
              "0");
    answered = EntriesPerTrack(reader.get());
    EXPECT_EQ(answered.count(removedId), 0u);
    ASSERT_EQ(answered.size(), live.size());
    for (const auto& [track, n] : answered) {
      EXPECT_TRUE(live.count(track)) << track;
      EXPECT_EQ(n, static_cast<size_t>(kMarks)) << track;
    }
    // Forgotten only once no batch may hold its entries: then none does,
    // since readers no longer leave them out.
    EXPECT_EQ(place.Answer("SELECT count(*) FROM dropped"), c.how == kInAnotherBatch ? "1" : "0");
    EXPECT_EQ(place.Answer("SELECT count(*) FROM batches WHERE tracks IS NULL OR " +
                           std::to_string(removedId) + " = ANY(tracks)"),
              c.how == kInAnotherBatch ? "1" : "0");
  }
}

// Rows merged away, on one server and on the shards: each write after the
// merge is listed deletes a slice of them in proportion to what it wrote,
// never while a snapshot taken before the listing is open. A reader holding its snapshot across
// the merge and the writes after it reads all of its entries, the same as
// before.
TEST(PgMergeTest, RowsMergedAwayGoInSlicesOnceNoSnapshotNeedsThem) {
  // Batches of this many entries have rows of one 512-hash span each, a
  // row for nearly every span: some 2,000 rows a batch.
  constexpr int kMarks = 20000;
  for (bool sharded : {false, true}) {
    SCOPED_TRACE(sharded ? "sharded" : "one server");
    TestCatalogue place(sharded);
    ASSERT_TRUE(place.coordinator.ok()) << place.coordinator.why();
    auto pg = place.Open(PgCatalogue::Mode::kUpdate);
    ASSERT_TRUE(pg);
    for (int k = 1; k < PgMerges::kFanIn; ++k) {
      Track t;
      t.path = "/m/" + std::to_string(k);
      ASSERT_EQ(pg->Put(&t, RandomMarks(kMarks, static_cast<uint32_t>(k)), {}), Status::Ok());
    }
    // Rows of batches the coordinator no longer lists, on each server that
    // holds index rows.
    std::vector<std::string> holders;
    for (auto& shard : place.shards) holders.push_back(shard->ConnInfo());
    if (holders.empty()) holders.push_back(place.coordinator.ConnInfo());
    // Rows on them of the batches listed now (`listed`), or not.
    auto rows = [&](bool listed) {
      const std::string batches = place.Answer("SELECT array_agg(batch) FROM batches");
      int64_t n = 0;
      for (const std::string& holder : holders) {
        n += std::atoll(
            zv::testing::Answer(holder, std::string("SELECT count(*) FROM "
                                                    "index_records_part WHERE ") +
                                            (listed ? "batch = ANY('" : "batch <> ALL('") +
                                            batches + "'::bigint[])")
                .c_str());
      }
      return n;
    };
    auto stale = [&] { return rows(false); };
    // Writes of a track without entries: they carry merges on by
    // kWorkPerWrite and make none.
    int tiny = 0;
    auto tinyWrite = [&] {
      Track t;
      t.path = "/tiny/" + std::to_string(++tiny);
      return pg->Put(&t, {}, {});
    };
    auto reader = place.Open(PgCatalogue::Mode::kUpdate);  // no search deadline
    ASSERT_TRUE(reader);
    std::map<int64_t, size_t> before, during;
    int64_t sourceRows = 0;
    ASSERT_EQ(reader->InSnapshot([&] {
      before = EntriesPerTrack(reader.get());
      // The merge, over this write and small ones after it, and writes
      // that would delete its sources' rows.
      Track t;
      t.path = "/m/last";
      ZV_RETURN_IF_ERROR(pg->Put(&t, RandomMarks(kMarks, 99), {}));
      EXPECT_EQ(place.Answer("SELECT count(*) FROM batches WHERE level = 1"), "0");
      sourceRows = rows(true);  // the eight sources, all listed still
      while (tiny < 60 && place.Answer("SELECT count(*) FROM zv_merges") != "0") {
        ZV_RETURN_IF_ERROR(tinyWrite());
      }
      EXPECT_EQ(place.Answer("SELECT count(*) FROM batches WHERE level = 1"), "1");
      for (int k = 0; k < 3; ++k) ZV_RETURN_IF_ERROR(tinyWrite());
      EXPECT_EQ(stale(), sourceRows) << "kept while needed";
      during = EntriesPerTrack(reader.get());
      return Status::Ok();
    }),
              Status::Ok());
    EXPECT_EQ(before.size(), static_cast<size_t>(PgMerges::kFanIn - 1));
    for (const auto& [track, n] : before) EXPECT_EQ(n, static_cast<size_t>(kMarks)) << track;
    EXPECT_EQ(during, before);
    // The snapshot is gone: each write deletes a slice, the rows of about
    // kWorkPerWrite entries of the merge's 160,000 (a few per cent).
    for (int k = 0; k < 3; ++k) {
      const int64_t was = stale();
      ASSERT_EQ(tinyWrite(), Status::Ok());
      const int64_t now = stale();
      EXPECT_LT(now, was);
      EXPECT_GT(now, was - sourceRows / 10);
    }
    for (int k = 0; k < 80 && place.Answer("SELECT count(*) FROM zv_garbage") != "0"; ++k) {
      ASSERT_EQ(tinyWrite(), Status::Ok());
    }
    EXPECT_EQ(place.Answer("SELECT count(*) FROM zv_garbage"), "0");
    EXPECT_EQ(stale(), 0);
    auto fresh = place.Open(PgCatalogue::Mode::kRead);
    ASSERT_TRUE(fresh);
    const auto after = EntriesPerTrack(fresh.get());
    EXPECT_EQ(std::count_if(after.begin(), after.end(),
                            [&](const auto& track) { return track.second == size_t{kMarks}; }),
              PgMerges::kFanIn);
  }
}

// Whether the catalogue answers exactly the entries `want` (in index
// order) over the whole hash space.
::testing::AssertionResult HoldsExactly(CatalogueReader* reader, const std::vector<Hit>& want) {
  std::vector<Hit> got;
  const Status read = reader->Lookup(0, (1u << kHashBits) - 1, &got);
  if (!read.ok()) return ::testing::AssertionFailure() << read.message();
  std::sort(got.begin(), got.end(), IndexOrder);
  if (std::equal(got.begin(), got.end(), want.begin(), want.end(), SameEntry)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << got.size() << " entries read, " << want.size() << " stored";
}

// A merge is carried out over several writes: the write that makes it due
// merges only its share, and readers between the writes read exactly the
// entries stored, every time. A writer that stops half way (and, through
// a coordinator, a shard that committed a slice the coordinator never
// recorded) leaves the merge to the next writer, which finishes it:
// nothing is lost or read twice. Merges on the servers, and through the
// client when a source holds a removed track's entries.
TEST(PgMergeTest, AMergeIsCarriedOverSeveralWrites) {
  // Eight batches of this many entries: a merge of 320,000, more than
  // the eighth write's share (PgMerges::kWorkPerEntry per entry), carried
  // on by writes of kSmall entries.
  constexpr int kMarks = 40000, kSmall = 2000;
  static_assert(PgMerges::kFanIn * kMarks >
                PgMerges::kWorkPerEntry * kMarks + 2 * PgMerges::kWorkPerWrite);
  const struct {
    bool sharded, throughClient, crash;
  } cases[] = {{false, false, false}, {false, true, false}, {true, false, false},
               {true, true, false},   {false, false, true}, {true, false, true},
               {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sharded ? "sharded" : "one server") +
                 (c.throughClient ? ", through the client" : "") + (c.crash ? ", a crash" : ""));
    TestCatalogue place(c.sharded);
    ASSERT_TRUE(place.coordinator.ok()) << place.coordinator.why();
    auto pg = place.Open(PgCatalogue::Mode::kUpdate);
    ASSERT_TRUE(pg);
    std::vector<Hit> stored;  // what the catalogue holds, as the file would
    int puts = 0;
    auto put = [&](int marks) {
      Track t;
      t.path = "/m/" + std::to_string(++puts);
      std::vector<Landmark> landmarks = RandomMarks(marks, static_cast<uint32_t>(puts));
      EXPECT_EQ(pg->Put(&t, landmarks, {}), Status::Ok());
      for (const Landmark& l : landmarks) stored.push_back({l.hash, l.frame, t.id});
      std::sort(stored.begin(), stored.end(), IndexOrder);
      stored.erase(std::unique(stored.begin(), stored.end(), SameEntry), stored.end());
      return t.id;
    };
    for (int k = 0; k < PgMerges::kFanIn - 1; ++k) put(kMarks);
    if (c.throughClient) {
      // A removed track's entries in a source: merged through the client.
      bool removed = false;
      ASSERT_EQ(pg->Remove("/m/2", &removed), Status::Ok());
      ASSERT_TRUE(removed);
      std::vector<Track> tracks;
      ASSERT_EQ(pg->List(&tracks), Status::Ok());
      std::set<int64_t> live;
      for (const Track& t : tracks) live.insert(t.id);
      stored.erase(std::remove_if(stored.begin(), stored.end(),
                                  [&](const Hit& h) { return !live.count(h.track); }),
                   stored.end());
    }
    auto reader = place.Open(PgCatalogue::Mode::kRead);
    ASSERT_TRUE(reader);
    put(kMarks);  // the eighth: the merge begins
    ASSERT_EQ(place.Answer("SELECT format('%s %s', count(*), bool_and(through_client)) FROM "
                           "zv_merges WHERE done_to > 0"),
              std::string("1 ") + (c.throughClient ? "t" : "f"));
    EXPECT_TRUE(HoldsExactly(reader.get(), stored));
    const std::string first = place.Answer("SELECT merged FROM zv_merges");
    if (c.crash) {
      // The writer stops, leaving rows of the merged batch past where the
      // merge's record ends, as a shard that committed a slice the
      // coordinator never recorded leaves them (here a copy of a source's
      // rows; on one server a slice and its record commit together, and
      // the next writer must cope all the same).
      pg.reset();
      const std::string merge =
          place.Answer("SELECT format('%s %s %s', merged, done_to, sources[1]) FROM zv_merges");
      std::istringstream fields(merge);
      int64_t merged = 0, doneTo = 0, source = 0;
      fields >> merged >> doneTo >> source;
      ASSERT_GT(merged, 0) << merge;
      const std::string planted =
          "INSERT INTO index_records_part SELECT bucket, " + std::to_string(merged) +
          ", data, hashes, ends FROM index_records_part WHERE batch = " + std::to_string(source) +
          " AND bucket >= " + std::to_string(doneTo << 4);
      for (auto& shard : place.shards) EXPECT_EQ(shard->Sql(planted), "");
      if (place.shards.empty()) {
        EXPECT_EQ(place.coordinator.Sql(planted), "");
      }
      EXPECT_TRUE(HoldsExactly(reader.get(), stored));
      pg = place.Open(PgCatalogue::Mode::kUpdate);
      ASSERT_TRUE(pg);
    }
    // Small writes carry it on, readers reading everything between them.
    int writes = 1;
    const std::string inProgress = "SELECT count(*) FROM zv_merges WHERE merged = " + first;
    while (writes < 40 && place.Answer(inProgress) != "0") {
      put(kSmall);
      ++writes;
      EXPECT_TRUE(HoldsExactly(reader.get(), stored)) << "after write " << writes;
    }
    EXPECT_GE(writes, 3);
    EXPECT_EQ(place.Answer(inProgress), "0");
    EXPECT_EQ(place.Answer("SELECT level FROM batches WHERE batch = " + first), "1");
    auto fresh = place.Open(PgCatalogue::Mode::kRead);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(HoldsExactly(fresh.get(), stored));
    std::vector<uint32_t> counts;
    bool available = false;
    ASSERT_EQ(fresh->KeyCounts(&counts, &available), Status::Ok());
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), uint64_t{0}), stored.size());
  }
}

// A shard that goes down while a merge is carried over the writes: the
// write then fails as a server out of reach and commits nothing, the
// merge stays where its last slice left it, and readers fail the same way
// rather than answer part of the index. Once the shard is back, the writes
// that follow finish the merge: every entry stored is read exactly once.
// A write whose entries all lie on the shard that is up commits, and
// carries the merge on only once the other one is back.
TEST(PgMergeTest, AShardDownMidMergeFailsWritesAndReadsUntilItIsBack) {
  constexpr int kMarks = 40000, kSmall = 2000;
  for (bool oneShardWrite : {false, true}) {
    SCOPED_TRACE(oneShardWrite ? "a write to the shard that is up" : "writes to both shards");
    TestCatalogue place(true);
    ASSERT_TRUE(place.coordinator.ok()) << place.coordinator.why();
    auto pg = place.Open(PgCatalogue::Mode::kUpdate);
    ASSERT_TRUE(pg);
    std::vector<Hit> stored;
    int puts = 0;
    auto put = [&](std::vector<Landmark> landmarks) {
      Track t;
      t.path = "/m/" + std::to_string(++puts);
      const Status status = pg->Put(&t, landmarks, {});
      if (status.ok()) {
        for (const Landmark& l : landmarks) stored.push_back({l.hash, l.frame, t.id});
        std::sort(stored.begin(), stored.end(), IndexOrder);
        stored.erase(std::unique(stored.begin(), stored.end(), SameEntry), stored.end());
      }
      return status;
    };
    auto marks = [&](int n) { return RandomMarks(n, static_cast<uint32_t>(puts + 1)); };
    for (int k = 0; k < PgMerges::kFanIn; ++k) ASSERT_EQ(put(marks(kMarks)), Status::Ok());
    ASSERT_EQ(put(marks(kSmall)), Status::Ok());
    const std::string first = place.Answer("SELECT merged FROM zv_merges");
    ASSERT_NE(first, "");
    const std::string progress = "SELECT done_to FROM zv_merges WHERE merged = " + first;
    const std::string merge = place.Answer(progress);
    ASSERT_NE(merge, "0") << "the merge has begun";
    const std::string tracks = place.Answer("SELECT count(*) FROM tracks");
    auto reader = place.Open(PgCatalogue::Mode::kRead);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(HoldsExactly(reader.get(), stored));

    place.shards[1]->Kill();
    const Status failed = put(marks(kSmall));
    EXPECT_EQ(ProblemOf(failed), Problem::kUnreachable) << failed.message();
    EXPECT_EQ(place.Answer("SELECT count(*) FROM tracks"), tracks) << "nothing committed";
    EXPECT_EQ(place.Answer(progress), merge);
    std::vector<Hit> hits;
    auto later = place.Open(PgCatalogue::Mode::kRead);
    ASSERT_TRUE(later);
    for (CatalogueReader* r : {reader.get(), later.get()}) {
      hits.clear();
      const Status read = r->Lookup(0, (1u << kHashBits) - 1, &hits);
      EXPECT_EQ(ProblemOf(read), Problem::kUnreachable) << read.message();
    }
    if (oneShardWrite) {
      // Hashes below the second shard's first row: the write reaches only
      // the first shard.
      std::vector<Landmark> low = marks(kSmall);
      for (Landmark& l : low) l.hash %= 1u << (kHashBits - 2);
      EXPECT_EQ(put(low), Status::Ok());
      EXPECT_EQ(place.Answer(progress), merge);
    }

    ASSERT_TRUE(place.shards[1]->Restart()) << place.shards[1]->why();
    int writes = 0;
    while (writes < 40 && place.Answer(progress) != "") {
      ASSERT_EQ(put(marks(kSmall)), Status::Ok()) << "after write " << writes;
      ++writes;
      EXPECT_TRUE(HoldsExactly(reader.get(), stored)) << "after write " << writes;
    }
    EXPECT_EQ(place.Answer("SELECT level FROM batches WHERE batch = " + first), "1");
    auto fresh = place.Open(PgCatalogue::Mode::kRead);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(HoldsExactly(fresh.get(), stored));
  }
}

}  // namespace
}  // namespace zv::catalogue
