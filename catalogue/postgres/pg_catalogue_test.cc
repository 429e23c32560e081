// The catalogue on real PostgreSQL servers that the tests start: the same
// answers as the SQLite file on the same music, each failure its own kind
// in time and without the password, a coordinator with two shards (one of
// them down), the older schemas upgraded, and writers and readers at once.
// The merges' own cases are in pg_merges_test.cc.
#include "catalogue/postgres/pg_catalogue.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "catalogue/index_rows.h"
#include "catalogue/indexer.h"
#include "catalogue/open.h"
#include "catalogue/postgres/pg_server.h"
#include "catalogue/sqlite/bulk_index.h"
#include "catalogue/sqlite/sqlite_catalogue.h"
#include "decode/audio_decoder.h"
#include "fingerprint/matcher/matcher.h"
#include "tests/catalogue/music_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/status_printer.h"
#include "tests/support/tcp_listener.h"

namespace zv::catalogue {
namespace {

using namespace zv::fingerprint;  // the matcher, on both stores
using zv::testing::Answer;
using zv::testing::PgServer;
using Clock = std::chrono::steady_clock;

TEST(PgConnectionStringTest, TellsServersFromFiles) {
  const struct {
    const char* place;
    bool server;
  } cases[] = {
      {"postgresql://zv@db.example/music", true},
      {"postgres://db.example/music", true},
      {"service=music", true},
      {"host=db.example dbname=music", true},
      {"  dbname = music", true},
      {"/home/dj/catalogue.sqlite", false},
      {"catalogue.sqlite", false},
      {"music=1.sqlite", false},  // not a libpq keyword: a file
      {"postgresql", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConnectionString(c.place), c.server) << c.place;
}

TEST(PgConnectionStringTest, NamesLeaveThePasswordOut) {
  const struct {
    const char* conninfo;
    const char* shown;
  } cases[] = {
      {"postgresql://dj:s3cret-pw@db.example:5433/music?sslmode=require",
       "host=db.example port=5433 dbname=music user=dj"},
      {"host=db.example password=s3cret-pw dbname=music user=dj",
       "host=db.example dbname=music user=dj"},
      {"service=music password='s3cret-pw'", "service=music"},
      // Can't be read: nothing of it is repeated.
      {"host=db.example password='s3cret-pw", "(a connection string that can't be read)"},
  };
  for (const auto& c : cases) {
    const std::string shown = RedactedConnInfo(c.conninfo);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  }
}

// Tracks of the test music, analysed once for every test.
const std::vector<Analysis>& Analysed() {
  static const std::vector<Analysis> analysed = [] {
    std::vector<Analysis> all;
    for (const std::string& path : zv::testing::CataloguedTracks()) {
      StatusOr<Analysis> analysed = AnalyseFile(path, "hash-of-" + path);
      EXPECT_TRUE(analysed.ok()) << path << ": " << analysed.status().message();
      if (analysed.ok()) all.push_back(std::move(analysed).value());
    }
    return all;
  }();
  return analysed;
}

// Stores every analysed track in `catalogue` (SQLite or PostgreSQL).
template <typename C>
void StoreAll(C* catalogue) {
  ASSERT_EQ(catalogue->InTransaction([&] {
    for (const Analysis& a : Analysed()) {
      Track track = a.track;
      ZV_RETURN_IF_ERROR(catalogue->Put(&track, a.landmarks, a.loudness));
    }
    return Status::Ok();
  }),
            Status::Ok());
}

class PgCatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.why();
    ASSERT_EQ(server_.Sql("CREATE DATABASE music"), "");
  }
  std::unique_ptr<PgCatalogue> Open(PgCatalogue::Mode mode) {
    auto c = PgCatalogue::Open(server_.ConnInfo("music"), mode);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }
  PgServer server_;
};

// What a search answers: the same on both catalogues, excerpts clean and
// degraded.
TEST_F(PgCatalogueTest, AnswersAsTheSqliteFileDoes) {
  std::string why;
  if (!zv::testing::HaveMusic(&why)) GTEST_SKIP() << why;
  zv::testing::TempDir dir;
  auto sqliteOr = SqliteCatalogue::Open(dir.File("c.sqlite"), Catalogue::Mode::kUpdate);
  ASSERT_TRUE(sqliteOr.ok()) << sqliteOr.status().message();
  auto sqlite = std::move(sqliteOr).value();
  StoreAll(sqlite.get());
  auto pg = Open(PgCatalogue::Mode::kUpdate);
  ASSERT_TRUE(pg);
  StoreAll(pg.get());
  auto reader = Open(PgCatalogue::Mode::kRead);
  ASSERT_TRUE(reader);

  const std::vector<std::string> tracks = zv::testing::CataloguedTracks();
  const std::vector<std::string> others = zv::testing::OtherTracks();
  const struct {
    std::string track;
    double start;
    std::vector<std::string> effects;
  } excerpts[] = {
      {tracks[0], 20, {}},
      {tracks[1 % tracks.size()], 40, {"speed", "1.04"}},
      {tracks[2 % tracks.size()], 10, {"tempo", "-m", "0.95"}},
      {others.empty() ? tracks[0] : others[0], 30, {}},  // never catalogued
  };
  int found = 0;
  for (const auto& e : excerpts) {
    const std::string wav = dir.File("q.wav");
    ASSERT_TRUE(zv::testing::MakeExcerpt(e.track, e.start, 12, e.effects, wav));
    auto decoded = decode::DecodeFile(wav, kSampleRate);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    const Query query = MakeQuery(decoded->samples);
    MatchResult a, b;
    ASSERT_EQ(Identify(sqlite.get(), query, &a), Status::Ok());
    ASSERT_EQ(Identify(reader.get(), query, &b), Status::Ok());
    EXPECT_EQ(a.found, b.found) << e.track;
    if (a.found && b.found) {
      Track ta, tb;
      bool fa = false, fb = false;
      ASSERT_EQ(sqlite->FindById(a.track, &ta, &fa), Status::Ok());
      ASSERT_EQ(reader->FindById(b.track, &tb, &fb), Status::Ok());
      EXPECT_EQ(ta.path, tb.path);
      EXPECT_NEAR(a.confidence, b.confidence, 1e-6) << e.track;
      EXPECT_NEAR(a.skew, b.skew, 1e-6) << e.track;
      ++found;
    }
  }
  EXPECT_GE(found, 2);
}

// Removing and replacing: the catalogue's own tracks, lists and totals.
TEST_F(PgCatalogueTest, RemovedTracksAreNeverFound) {
  auto pg = Open(PgCatalogue::Mode::kUpdate);
  ASSERT_TRUE(pg);
  std::vector<Landmark> marks;
  for (uint32_t i = 0; i < 3000; ++i)
    marks.push_back({(i * 7919u) % (1u << kHashBits), int32_t(i)});
  for (int round = 0; round < PgMerges::kFanIn + 2; ++round) {
    Track t;
    t.path = "/music/" + std::to_string(round % 3) + ".ogg";  // replaced as it comes back
    t.title = "t" + std::to_string(round);
    t.genres = {"a\tb", "c"};
    t.duration = 61.5;
    ASSERT_EQ(pg->Put(&t, marks, {1, 2, 3}), Status::Ok());
  }
  bool removed = false;
  ASSERT_EQ(pg->Remove("/music/0.ogg", &removed), Status::Ok());
  EXPECT_TRUE(removed);
  std::vector<Track> list;
  ASSERT_EQ(pg->List(&list), Status::Ok());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, "/music/1.ogg");
  EXPECT_EQ(list[0].genres, (std::vector<std::string>{"a\tb", "c"}));
  std::vector<uint8_t> loudness;
  ASSERT_EQ(pg->Loudness(list[0].id, &loudness), Status::Ok());
  EXPECT_EQ(loudness, (std::vector<uint8_t>{1, 2, 3}));

  auto reader = Open(PgCatalogue::Mode::kRead);
  ASSERT_TRUE(reader);
  std::vector<Hit> hits;
  ASSERT_EQ(reader->Lookup(0, (1u << kHashBits) - 1, &hits), Status::Ok());
  std::set<int64_t> seen;
  for (const Hit& h : hits) seen.insert(h.track);
  EXPECT_EQ(seen, (std::set<int64_t>{list[0].id, list[1].id}));
  EXPECT_EQ(hits.size(), 2 * marks.size());
  std::vector<uint32_t> counts;
  bool available = false;
  ASSERT_EQ(reader->KeyCounts(&counts, &available), Status::Ok());
  ASSERT_TRUE(available);
  uint64_t total = 0;
  for (uint32_t c : counts) total += c;
  EXPECT_EQ(total, 2 * marks.size());
  // Merges ran: fewer batches than writes.
  EXPECT_EQ(server_.Sql("DO $$ BEGIN IF (SELECT count(*) FROM batches) >= 10 THEN "
                        "RAISE 'not merged'; END IF; END $$",
                        "music"),
            "");
}

// Catalogues of the older schemas, on one server and sharded: schema 1
// (rows of 64 hashes keyed by hash >> 6, no shifts, partition bounds in
// those keys), schema 2 (rows of one shift keyed by first hash << 4 |
// shift, no directories), schema 3 (rows with directories, batches
// without track lists) and schema 4 (no merges in progress). Each is read
// as it is, upgraded in place by a
// writer, the same entries found before and after, and it takes new
// tracks, merged with the old rows as they come.
TEST(PgUpgradeTest, OlderSchemasAreUpgradedInPlace) {
  struct Case {
    int schema;
    bool sharded;
  };
  for (const Case& c : std::vector<Case>{{1, false},
                                         {2, false},
                                         {3, false},
                                         {4, false},
                                         {1, true},
                                         {2, true},
                                         {3, true},
                                         {4, true}}) {
    SCOPED_TRACE("schema " + std::to_string(c.schema) + (c.sharded ? ", sharded" : ""));
    PgServer coordinator, one, two;
    ASSERT_TRUE(coordinator.ok()) << coordinator.why();
    std::vector<PgServer*> shards;
    if (c.sharded) {
      for (PgServer* s : {&one, &two}) {
        ASSERT_TRUE(s->ok()) << s->why();
        shards.push_back(s);
      }
      const Status made =
          PgCatalogue::CreateSharded(coordinator.ConnInfo(), {one.ConnInfo(), two.ConnInfo()});
      ASSERT_TRUE(made.ok()) << made.message();
    }
    auto open = [&](PgCatalogue::Mode mode) -> std::unique_ptr<PgCatalogue> {
      auto pg = PgCatalogue::Open(coordinator.ConnInfo(), mode);
      EXPECT_TRUE(pg.ok()) << pg.status().message();
      return pg.ok() ? std::move(pg).value() : nullptr;
    };
    std::vector<Landmark> marks;
    for (uint32_t i = 0; i < 2000; ++i) marks.push_back({(i * 2654435761u) >> 12, int32_t(i)});
    std::sort(marks.begin(), marks.end(), [](const Landmark& a, const Landmark& b) {
      return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
    });
    int64_t id = 0;
    {
      auto pg = open(PgCatalogue::Mode::kUpdate);
      ASSERT_TRUE(pg);
      Track t;
      t.path = "/music/old.ogg";
      ASSERT_EQ(pg->Put(&t, marks, {}), Status::Ok());
      id = t.id;
    }
    // Its index rewritten as the old schema wrote it: rows of 64 hashes.
    std::vector<Hit> entries;
    for (const Landmark& l : marks) entries.push_back({l.hash, l.frame, id});
    std::sort(entries.begin(), entries.end(), IndexOrder);
    entries.erase(std::unique(entries.begin(), entries.end(), SameEntry), entries.end());
    std::string rows;
    for (size_t at = 0; at < entries.size();) {
      const uint32_t bucket = entries[at].hash >> 6;
      size_t end = at;
      while (end < entries.size() && entries[end].hash >> 6 == bucket) ++end;
      std::string packed;
      PackRow(&entries[at], &entries[0] + end, bucket << 6, 0, &packed);
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      for (unsigned char ch : packed) hex += {kHex[ch >> 4], kHex[ch & 15]};
      const int64_t key = c.schema == 1 ? int64_t{bucket} : (int64_t{bucket} << 10) | 6;
      rows += std::string(rows.empty() ? "" : ",") + "(" + std::to_string(key) +
              ", (SELECT batch FROM batches), '\\x" + hex + "')";
      at = end;
    }
    std::string old =
        "DROP TABLE zv_merges; ALTER TABLE zv_garbage DROP COLUMN entries, DROP COLUMN done_to; "
        "UPDATE zv_schema SET version = 4; ";
    if (c.schema < 4) {
      old +=
          "ALTER TABLE batches DROP COLUMN tracks; ALTER TABLE zv_garbage DROP COLUMN listed_by; "
          "UPDATE zv_schema SET version = 3; ";
    }
    if (c.schema < 3) {
      old +=
          "DELETE FROM index_records; ALTER TABLE batches DROP COLUMN layout; "
          "DROP TABLE zv_garbage; ALTER TABLE index_records DROP COLUMN hashes, DROP COLUMN ends; "
          "UPDATE zv_schema SET version = " +
          std::to_string(c.schema) + "; ";
      old += c.schema == 1 ? "ALTER TABLE batches DROP COLUMN shift; "
                           : "UPDATE batches SET shift = 6; ";
    }
    if (c.schema == 1 && c.sharded) {
      // The shards' bounds in schema 1's keys: half the hashes each.
      old +=
          "ALTER TABLE index_records DETACH PARTITION index_records_1; "
          "ALTER TABLE index_records DETACH PARTITION index_records_2; "
          "ALTER TABLE index_records ATTACH PARTITION index_records_1 "
          "FOR VALUES FROM (MINVALUE) TO (8192); "
          "ALTER TABLE index_records ATTACH PARTITION index_records_2 "
          "FOR VALUES FROM (8192) TO (MAXVALUE); ";
    }
    for (PgServer* shard : c.schema < 3 ? shards : std::vector<PgServer*>{}) {
      ASSERT_EQ(shard->Sql("ALTER TABLE index_records_part DROP COLUMN hashes, DROP COLUMN ends"),
                "");
    }
    if (c.schema < 3) old += "INSERT INTO index_records VALUES " + rows;
    ASSERT_EQ(coordinator.Sql(old), "");
    for (PgServer* shard : shards) {  // both hold part of it
      EXPECT_EQ(shard->Sql("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM index_records_part) THEN "
                           "RAISE 'empty shard'; END IF; END $$"),
                "");
    }
    const std::vector<HashRange> ranges = {
        {0, (1u << kHashBits) - 1}, {0, 63},         {64, 64}, {1000, 1100},
        {500000, 500100},           {524200, 524400}};
    auto read = [&] {
      auto reader = open(PgCatalogue::Mode::kRead);
      std::vector<std::vector<Hit>> out;
      if (!reader) return out;
      for (const HashRange& r : ranges) {
        std::vector<Hit> hits;
        EXPECT_EQ(reader->Lookup(r.lo, r.hi, &hits), Status::Ok());
        std::sort(hits.begin(), hits.end(), IndexOrder);
        out.push_back(hits);
      }
      return out;
    };
    const auto before = read();
    ASSERT_EQ(before.size(), ranges.size());
    EXPECT_EQ(before[0].size(), entries.size());
    for (size_t r = 0; r < ranges.size(); ++r) {
      const size_t want =
          static_cast<size_t>(std::count_if(entries.begin(), entries.end(), [&](const Hit& h) {
            return h.hash >= ranges[r].lo && h.hash <= ranges[r].hi;
          }));
      EXPECT_EQ(before[r].size(), want) << ranges[r].lo;
    }
    ASSERT_TRUE(open(PgCatalogue::Mode::kUpdate));  // upgrades
    EXPECT_EQ(Answer(coordinator.ConnInfo(),
                     "SELECT format('%s %s %s %s', (SELECT version FROM zv_schema), shift, layout, "
                     "tracks IS NULL) FROM batches"),
              c.schema < 3 ? "5 6 2 t"
                           : "5 " + Answer(coordinator.ConnInfo(), "SELECT shift FROM batches") +
                                 " 3 " + (c.schema < 4 ? "t" : "f"));
    const auto after = read();
    ASSERT_EQ(after.size(), before.size());
    for (size_t r = 0; r < ranges.size(); ++r) {
      EXPECT_TRUE(std::equal(after[r].begin(), after[r].end(), before[r].begin(), before[r].end(),
                             SameEntry))
          << ranges[r].lo;
    }
    // New tracks, enough to be merged: the old rows with them, into rows
    // with directory (through the client when they had none).
    auto pg = open(PgCatalogue::Mode::kUpdate);
    ASSERT_TRUE(pg);
    for (int k = 0; k < PgMerges::kFanIn; ++k) {
      Track t;
      t.path = "/music/new" + std::to_string(k) + ".ogg";
      ASSERT_EQ(pg->Put(&t, marks, {}), Status::Ok());
    }
    EXPECT_EQ(Answer(coordinator.ConnInfo(),
                     "SELECT format('%s %s', count(*), min(layout)) FROM "
                     "batches"),
              "2 3");  // the old batch and 7 new merged, the last new one
    std::vector<Hit> hits;
    ASSERT_EQ(pg->Lookup(0, (1u << kHashBits) - 1, &hits), Status::Ok());
    EXPECT_EQ(hits.size(), (PgMerges::kFanIn + 1) * entries.size());
  }
}

// Each failure: its kind, in time, and never the password.
TEST(PgFailureTest, EachFailureIsItsOwnKind) {
  const std::string password = "pw-Zq81-never-shown";
  PgServer server(password);
  ASSERT_TRUE(server.ok()) << server.why();
  zv::testing::Listener silent;  // accepts and never answers
  ASSERT_EQ(server.Sql("CREATE DATABASE empty"), "");
  ASSERT_EQ(server.Sql("CREATE DATABASE newer"), "");
  {
    auto made = PgCatalogue::Open(server.ConnInfo("newer") + " password=" + password,
                                  PgCatalogue::Mode::kUpdate);
    ASSERT_TRUE(made.ok()) << made.status().message();
  }
  ASSERT_EQ(server.Sql("UPDATE zv_schema SET version = 99", "newer"), "");
  const std::string good = server.ConnInfo("newer") + " password=" + password;
  const struct {
    std::string conninfo;
    Problem problem;
    std::chrono::seconds within;
  } cases[] = {
      {"host=127.0.0.1 port=1 dbname=x password=" + password, Problem::kUnreachable,
       std::chrono::seconds(2)},
      {"postgresql://zv:" + password + "@127.0.0.1:" + std::to_string(silent.Port()) + "/x",
       Problem::kUnreachable, kConnectTimeout + std::chrono::seconds(1)},
      {server.ConnInfo("music") + " password=wrong-" + password, Problem::kAuthRefused,
       std::chrono::seconds(2)},
      {server.ConnInfo("nothere") + " password=" + password, Problem::kMissing,
       std::chrono::seconds(2)},
      {server.ConnInfo("empty") + " password=" + password, Problem::kMissing,
       std::chrono::seconds(2)},
      {good, Problem::kNewer, std::chrono::seconds(2)},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto catalogue = PgCatalogue::Open(c.conninfo, PgCatalogue::Mode::kRead);
    EXPECT_LE(Clock::now() - start, c.within) << c.conninfo;
    ASSERT_FALSE(catalogue.ok()) << c.conninfo;
    const std::string& error = catalogue.status().message();
    EXPECT_EQ(ProblemOf(catalogue.status()), c.problem) << error;
    EXPECT_EQ(error.find(password), std::string::npos) << error;
    EXPECT_FALSE(error.empty());
  }
}

// A search that runs past its time: a writer holds the tracks locked.
TEST_F(PgCatalogueTest, ASearchPastItsTimeIsATimeOut) {
  { ASSERT_TRUE(Open(PgCatalogue::Mode::kUpdate)); }
  auto reader = Open(PgCatalogue::Mode::kRead);
  ASSERT_TRUE(reader);
  zv::testing::ChildProcess locker(
      "/usr/bin/psql", {"-X", "-q", "-d", server_.ConnInfo("music"), "-c",
                        "BEGIN; LOCK TABLE dropped IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60)"});
  ASSERT_EQ(server_.Sql("DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM pg_locks l JOIN pg_class c "
                        "ON c.oid = l.relation WHERE c.relname = 'dropped' AND l.granted AND "
                        "l.mode = 'AccessExclusiveLock') LOOP PERFORM pg_sleep(0.05); END LOOP; "
                        "END $$",
                        "music"),
            "");
  std::vector<Hit> hits;
  const auto start = Clock::now();
  const Status looked = reader->Lookup(0, 100, &hits);
  EXPECT_FALSE(looked.ok());
  EXPECT_EQ(ProblemOf(looked), Problem::kTimedOut) << looked.message();
  EXPECT_LE(Clock::now() - start, kSearchTimeout + std::chrono::seconds(1));
  EXPECT_GE(Clock::now() - start, kSearchTimeout - std::chrono::seconds(1));
}

// A search's time is what it waits for the server: its own work between
// statements (the matcher's, slowed down by other searches on the same
// cores) is not counted, however long.
TEST_F(PgCatalogueTest, ASearchsOwnWorkIsNotItsTime) {
  { ASSERT_TRUE(Open(PgCatalogue::Mode::kUpdate)); }
  auto reader = Open(PgCatalogue::Mode::kRead);
  ASSERT_TRUE(reader);
  int lookups = 0;
  const Status searched = reader->InSnapshot([&] {
    for (; lookups < 3; ++lookups) {
      std::vector<Hit> hits;
      ZV_RETURN_IF_ERROR(reader->Lookup(0, 100, &hits));
      std::this_thread::sleep_for(kSearchTimeout / 2);
    }
    return Status::Ok();
  });
  EXPECT_EQ(searched, Status::Ok()) << searched.message();
  EXPECT_EQ(lookups, 3);
}

// Three servers: a coordinator with the other two as its shards (the
// catalogue made), a database "single" on the first shard's server for a
// catalogue on one server, and an SQLite file beside them.
class PgShardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (PgServer* s : {&coordinator, &one, &two}) ASSERT_TRUE(s->ok()) << s->why();
    ASSERT_EQ(one.Sql("CREATE DATABASE single"), "");
    const Status made =
        PgCatalogue::CreateSharded(coordinator.ConnInfo(), {one.ConnInfo(), two.ConnInfo()});
    ASSERT_TRUE(made.ok()) << made.message();
    auto opened = SqliteCatalogue::Open(dir.File("c.sqlite"), Catalogue::Mode::kUpdate);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    sqlite = std::move(opened).value();
  }
  // The catalogue on one server, and the coordinator's.
  std::vector<std::string> Places() const {
    return {one.ConnInfo("single"), coordinator.ConnInfo()};
  }
  PgServer coordinator, one, two;
  zv::testing::TempDir dir;
  std::unique_ptr<SqliteCatalogue> sqlite;
};

// A coordinator with two shards: the index on the shards, the same entries
// read back, and a shard that is down a failure, never part of an answer.
TEST_F(PgShardTest, AShardDownIsAFailureNotAPartialAnswer) {
  auto pgOr = PgCatalogue::Open(coordinator.ConnInfo(), PgCatalogue::Mode::kUpdate);
  ASSERT_TRUE(pgOr.ok()) << pgOr.status().message();
  auto pg = std::move(pgOr).value();
  std::vector<Landmark> marks;
  for (uint32_t i = 0; i < 4000; ++i) marks.push_back({(i * 2654435761u) >> 12, int32_t(i)});
  Track t;
  t.path = "/music/a.ogg";
  t.title = "a";
  ASSERT_EQ(pg->Put(&t, marks, {}), Status::Ok());
  // Both shards hold part of the index.
  for (PgServer* s : {&one, &two}) {
    EXPECT_EQ(s->Sql("DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM index_records_part) THEN "
                     "RAISE 'empty shard'; END IF; END $$"),
              "");
  }
  auto readerOr = PgCatalogue::Open(coordinator.ConnInfo(), PgCatalogue::Mode::kRead);
  ASSERT_TRUE(readerOr.ok()) << readerOr.status().message();
  auto reader = std::move(readerOr).value();
  std::vector<Hit> hits;
  std::vector<size_t> ends;
  ASSERT_EQ(
      reader->LookupRanges({{0, (1u << 19) - 1}, {1u << 19, (1u << kHashBits) - 1}}, &hits, &ends),
      Status::Ok());
  EXPECT_EQ(hits.size(), marks.size());
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_GT(ends[0], 0u);
  EXPECT_LT(ends[0], hits.size());

  two.Kill();
  hits.clear();
  ends.clear();
  const auto start = Clock::now();
  const Status looked = reader->LookupRanges(
      {{0, 1000}, {(1u << kHashBits) - 1000, (1u << kHashBits) - 1}}, &hits, &ends);
  EXPECT_FALSE(looked.ok());
  EXPECT_EQ(ProblemOf(looked), Problem::kUnreachable) << looked.message();
  EXPECT_LE(Clock::now() - start, kSearchTimeout + std::chrono::seconds(1));
  EXPECT_NE(looked.message().find("can't reach"), std::string::npos) << looked.message();
}

// Synthetic tracks, and index entries for them in batches of different
// sizes (so rows of several shifts: 7 and 9), the same in every catalogue: each
// catalogue's own track ids, in the order `ids` were stored.
template <typename C>
void AddSynthetic(C* catalogue, std::vector<int64_t>* ids) {
  for (int k = 0; k < 40; ++k) {
    Track t;
    t.path = "/synthetic/" + std::to_string(k) + ".ogg";
    t.title = "synthetic";
    t.duration = 180;
    ASSERT_EQ(catalogue->Put(&t, {}, {}), Status::Ok());
    ids->push_back(t.id);
  }
  std::mt19937 random(27);
  for (size_t size : {1000000u, 40000u, 3000u}) {
    std::vector<Hit> entries;
    for (size_t i = 0; i < size; ++i) {
      entries.push_back({static_cast<uint32_t>(random() % (1u << kHashBits)),
                         static_cast<int32_t>(random() % 10000), (*ids)[random() % ids->size()]});
    }
    std::sort(entries.begin(), entries.end(), IndexOrder);
    entries.erase(std::unique(entries.begin(), entries.end(), SameEntry), entries.end());
    if constexpr (std::is_same_v<C, PgCatalogue>) {
      ASSERT_EQ(catalogue->AppendIndex(entries), Status::Ok());
    } else {
      ASSERT_EQ(AppendIndex(catalogue, entries), Status::Ok());
    }
  }
}

// Each range's entries, sorted, with tracks as their place in `ids` (the
// catalogues number tracks each their own way).
std::vector<std::vector<Hit>> RangeEntries(CatalogueReader* reader,
                                           const std::vector<HashRange>& ranges,
                                           const std::map<int64_t, int64_t>& rank) {
  std::vector<Hit> hits;
  std::vector<size_t> ends;
  EXPECT_EQ(reader->LookupRanges(ranges, &hits, &ends), Status::Ok());
  std::vector<std::vector<Hit>> out;
  size_t begin = 0;
  for (size_t end : ends) {
    std::vector<Hit> one(hits.begin() + static_cast<std::ptrdiff_t>(begin),
                         hits.begin() + static_cast<std::ptrdiff_t>(end));
    for (Hit& h : one) h.track = rank.count(h.track) ? rank.at(h.track) : -1;
    std::sort(one.begin(), one.end(), IndexOrder);
    out.push_back(std::move(one));
    begin = end;
  }
  return out;
}

// Ranges of every kind a search makes and some it doesn't: at the ends of
// the hash space and the shards' edge, empty, narrow, all of it, and 300
// wide ones, some overlapping, all in one call (a search stage hands a
// server all its ranges at once); a wide one is read as a span of rows.
std::vector<HashRange> TestRanges() {
  constexpr uint32_t kTop = (1u << kHashBits) - 1, kMiddle = 1u << (kHashBits - 1);
  std::vector<HashRange> ranges = {
      {0, 3},
      {kTop - 3, kTop},
      {kMiddle - 2, kMiddle + 2},  // the shards' edge
      {kMiddle, kMiddle},
      {700, 699},
      {kTop - 1, UINT32_MAX},
      {5000, 40000},
      {0, kTop},
      {123456, 123456 + 511},
  };
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    const uint32_t lo = random() % (1u << kHashBits);
    ranges.push_back({lo, lo + static_cast<uint32_t>(random() % 12)});
  }
  for (int i = 0; i < 300; ++i) {
    const uint32_t lo = random() % (1u << kHashBits);
    ranges.push_back({lo, lo + 30000 + static_cast<uint32_t>(random() % 30000)});
  }
  return ranges;
}

// One server and a coordinator with two shards, holding the test music
// and synthetic batches of several row sizes: every range reads exactly
// the SQLite file's entries, and searches answer as the file does.
TEST_F(PgShardTest, ReadsExactlyWhatTheSqliteFileHolds) {
  std::string why;
  if (!zv::testing::HaveMusic(&why)) GTEST_SKIP() << why;
  std::vector<std::map<int64_t, int64_t>> ranks;
  auto fill = [&](auto* c) {
    StoreAll(c);
    std::vector<Track> real;
    ASSERT_EQ(c->List(&real), Status::Ok());
    std::vector<int64_t> ids;
    AddSynthetic(c, &ids);
    std::map<int64_t, int64_t> rank;
    for (const Track& t : real) rank[t.id] = -2 - static_cast<int64_t>(rank.size());
    for (size_t i = 0; i < ids.size(); ++i) rank[ids[i]] = static_cast<int64_t>(i);
    ranks.push_back(rank);
  };
  fill(sqlite.get());
  const std::vector<std::string> places = Places();
  for (const std::string& place : places) {
    auto pgOr = PgCatalogue::Open(place, PgCatalogue::Mode::kUpdate);
    ASSERT_TRUE(pgOr.ok()) << pgOr.status().message();
    auto pg = std::move(pgOr).value();
    fill(pg.get());
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  const std::vector<HashRange> ranges = TestRanges();
  const auto expected = RangeEntries(sqlite.get(), ranges, ranks[0]);
  std::vector<std::unique_ptr<PgCatalogue>> readers;
  for (size_t p = 0; p < places.size(); ++p) {
    auto reader = PgCatalogue::Open(places[p], PgCatalogue::Mode::kRead);
    ASSERT_TRUE(reader.ok()) << reader.status().message();
    readers.push_back(std::move(reader).value());
    const auto got = RangeEntries(readers.back().get(), ranges, ranks[p + 1]);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t r = 0; r < ranges.size(); ++r) {
      EXPECT_TRUE(std::equal(got[r].begin(), got[r].end(), expected[r].begin(), expected[r].end(),
                             SameEntry))
          << places[p] << ": range " << ranges[r].lo << ".." << ranges[r].hi << ", "
          << got[r].size() << " entries, the file " << expected[r].size();
    }
  }

  const std::vector<std::string> tracks = zv::testing::CataloguedTracks();
  int found = 0;
  for (const auto& [track, effects] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {tracks[0], {}}, {tracks[1 % tracks.size()], {"speed", "1.04"}}}) {
    const std::string wav = dir.File("q.wav");
    ASSERT_TRUE(zv::testing::MakeExcerpt(track, 20, 12, effects, wav));
    auto decoded = decode::DecodeFile(wav, kSampleRate);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    const Query query = MakeQuery(decoded->samples);
    MatchResult want;
    ASSERT_EQ(Identify(sqlite.get(), query, &want), Status::Ok());
    Track wantTrack;
    bool known = false;
    ASSERT_EQ(sqlite->FindById(want.track, &wantTrack, &known), Status::Ok());
    for (auto& reader : readers) {
      MatchResult got;
      ASSERT_EQ(Identify(reader.get(), query, &got), Status::Ok());
      ASSERT_EQ(got.found, want.found) << track;
      if (!want.found) continue;
      Track gotTrack;
      ASSERT_EQ(reader->FindById(got.track, &gotTrack, &known), Status::Ok());
      EXPECT_EQ(gotTrack.path, wantTrack.path);
      EXPECT_NEAR(got.confidence, want.confidence, 1e-6);
      ++found;
    }
  }
  EXPECT_GE(found, 2);
}

// Many batches of one writer, merged on the servers that hold them
// (merged batches merged again, levels 0 and 1, tracks replaced and
// removed meanwhile): every range reads exactly the SQLite file's
// entries, on one server and through a coordinator whose shards merge
// their own rows and later drop the rows merged away.
TEST_F(PgShardTest, MergedBatchesReadAsTheSqliteFileDoes) {
  constexpr int kBatches = 30;
  // The same writes in each catalogue; tracks ranked by when they were
  // put (each catalogue numbers them its own way).
  auto fill = [&](auto* c, std::map<int64_t, int64_t>* rank) {
    std::mt19937 random(41);
    int64_t puts = 0;
    for (int b = 0; b < kBatches; ++b) {
      // Batches of one small track or of four large ones.
      const int tracks = b % 3 == 0 ? 1 : 4, marks = b % 3 == 0 ? 500 : 10000;
      ASSERT_EQ(c->InTransaction([&] {
        for (int k = 0; k < tracks; ++k) {
          Track t;
          t.path = "/m/" + std::to_string(random() % 60) + ".ogg";  // some put again
          std::vector<Landmark> landmarks;
          for (int i = 0; i < marks; ++i) {
            landmarks.push_back(
                {static_cast<uint32_t>(random() % (1u << kHashBits)), int32_t(random() % 3000)});
          }
          ZV_RETURN_IF_ERROR(c->Put(&t, landmarks, {}));
          (*rank)[t.id] = puts++;
        }
        return Status::Ok();
      }),
                Status::Ok());
      if (b % 7 == 6) {
        bool removed = false;
        ASSERT_EQ(c->Remove("/m/" + std::to_string(random() % 60) + ".ogg", &removed),
                  Status::Ok());
      }
    }
  };
  std::vector<std::map<int64_t, int64_t>> ranks(3);
  fill(sqlite.get(), &ranks[0]);
  const std::vector<std::string> places = Places();
  for (size_t p = 0; p < places.size(); ++p) {
    auto pgOr = PgCatalogue::Open(places[p], PgCatalogue::Mode::kUpdate);
    ASSERT_TRUE(pgOr.ok()) << pgOr.status().message();
    fill(pgOr->get(), &ranks[p + 1]);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Merged: fewer batches than written, one of them of level 1.
    EXPECT_EQ(Answer(places[p], "SELECT count(*) < 10 AND bool_or(level = 1) FROM batches"), "t")
        << places[p];
  }
  const std::vector<HashRange> ranges = TestRanges();
  const auto expected = RangeEntries(sqlite.get(), ranges, ranks[0]);
  auto readsAsTheFile = [&](size_t p) {
    auto reader = PgCatalogue::Open(places[p], PgCatalogue::Mode::kRead);
    ASSERT_TRUE(reader.ok()) << reader.status().message();
    const auto got = RangeEntries(reader->get(), ranges, ranks[p + 1]);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t r = 0; r < ranges.size(); ++r) {
      EXPECT_TRUE(std::equal(got[r].begin(), got[r].end(), expected[r].begin(), expected[r].end(),
                             SameEntry))
          << places[p] << ": range " << ranges[r].lo << ".." << ranges[r].hi << ", "
          << got[r].size() << " entries, the file " << expected[r].size();
    }
  };
  for (size_t p = 0; p < places.size(); ++p) readsAsTheFile(p);

  // Each write deletes a slice of the rows merged away: after a few small
  // ones the shards hold only rows of listed batches.
  {
    auto pg = PgCatalogue::Open(coordinator.ConnInfo(), PgCatalogue::Mode::kUpdate);
    ASSERT_TRUE(pg.ok()) << pg.status().message();
    for (int k = 0;
         k < 40 && Answer(coordinator.ConnInfo(), "SELECT count(*) FROM zv_garbage") != "0"; ++k) {
      Track t;
      t.path = "/m/extra" + std::to_string(k) + ".ogg";
      ASSERT_EQ((*pg)->Put(&t, {{5, 1}}, {}), Status::Ok());
    }
  }
  EXPECT_EQ(Answer(coordinator.ConnInfo(), "SELECT count(*) FROM zv_garbage"), "0");
  const std::string listed = Answer(coordinator.ConnInfo(), "SELECT array_agg(batch) FROM batches");
  for (PgServer* shard : {&one, &two}) {
    EXPECT_EQ(
        Answer(shard->ConnInfo(), "SELECT count(*) FROM index_records_part WHERE batch <> ALL('" +
                                      listed + "'::bigint[])"),
        "0");
  }
}

// Two writers and a reader at once: nothing lost, and the reader never
// sees half a batch (every track it sees has all of its entries).
TEST_F(PgCatalogueTest, WritersAtOnceLoseNothing) {
  { ASSERT_TRUE(Open(PgCatalogue::Mode::kUpdate)); }
  constexpr int kTracks = 24, kMarks = 500;
  auto marksOf = [](int writer, int n) {
    std::vector<Landmark> marks;
    for (uint32_t i = 0; i < kMarks; ++i) {
      marks.push_back(
          {(i * 7919u + uint32_t(writer * 100 + n) * 104729u) % (1u << kHashBits), int32_t(i)});
    }
    return marks;
  };
  std::atomic<bool> writing{true};
  std::atomic<int> badReads{0}, reads{0};
  auto write = [&](int writer) {
    auto pgOr = PgCatalogue::Open(server_.ConnInfo("music"), PgCatalogue::Mode::kUpdate);
    ASSERT_TRUE(pgOr.ok()) << pgOr.status().message();
    auto pg = std::move(pgOr).value();
    for (int n = 0; n < kTracks; n += 2) {
      ASSERT_EQ(pg->InTransaction([&] {
        for (int k = n; k < n + 2; ++k) {
          Track t;
          t.path = "/w" + std::to_string(writer) + "/" + std::to_string(k);
          t.title = t.path;
          ZV_RETURN_IF_ERROR(pg->Put(&t, marksOf(writer, k), {}));
        }
        return Status::Ok();
      }),
                Status::Ok());
    }
  };
  std::thread reader([&] {
    auto pgOr = PgCatalogue::Open(server_.ConnInfo("music"), PgCatalogue::Mode::kRead);
    ASSERT_TRUE(pgOr.ok()) << pgOr.status().message();
    auto pg = std::move(pgOr).value();
    while (writing) {
      std::vector<Hit> hits;
      if (!pg->Lookup(0, (1u << kHashBits) - 1, &hits).ok()) {
        ++badReads;
        continue;
      }
      std::map<int64_t, int> perTrack;
      for (const Hit& h : hits) ++perTrack[h.track];
      // Tracks come in batches of two: an odd number of tracks is half a
      // batch.
      for (const auto& [track, n] : perTrack) {
        if (n != kMarks) ++badReads;
      }
      if (perTrack.size() % 2 != 0) ++badReads;
      ++reads;
    }
  });
  std::thread a(write, 1), b(write, 2);
  a.join();
  b.join();
  writing = false;
  reader.join();
  EXPECT_EQ(badReads, 0);
  EXPECT_GT(reads, 0);
  auto pg = Open(PgCatalogue::Mode::kRead);
  ASSERT_TRUE(pg);
  std::vector<Track> list;
  ASSERT_EQ(pg->List(&list), Status::Ok());
  EXPECT_EQ(list.size(), 2u * kTracks);
  std::vector<Hit> hits;
  ASSERT_EQ(pg->Lookup(0, (1u << kHashBits) - 1, &hits), Status::Ok());
  EXPECT_EQ(hits.size(), 2u * kTracks * kMarks);
}

}  // namespace
}  // namespace zv::catalogue
