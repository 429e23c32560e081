// The catalogue on real PostgreSQL servers that the tests start: the same
// answers as the SQLite file on the same music, each failure its own kind
// in time and without the password, a coordinator with two shards (one of
// them down), and writers and readers at once. One file, since every case
// shares the servers the suite starts and the music it analyses once.
#include "catalogue/postgres/pg_catalogue.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <sstream>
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

// The text of the first column of the first row `sql` answers on
// `conninfo`; "" on failure.
std::string Answer(const std::string& conninfo, const std::string& sql) {
  auto db = PgConnection::Connect(conninfo);
  if (!db.ok()) return "";
  auto r = (*db)->Exec(sql);
  if (!r.ok() || PQntuples(r->get()) == 0) return "";
  return PQgetvalue(r->get(), 0, 0);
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
    return catalogue::Answer(coordinator.ConnInfo(), sql);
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
        n +=
            std::atoll(catalogue::Answer(holder, std::string("SELECT count(*) FROM "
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
