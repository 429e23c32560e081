// The SQLite catalogue: storing, replacing, removing and finding tracks and
// their landmarks with hostile texts, schema checks, and a reader beside a
// writer. One file, since the cases share its fixtures (real tracks, files
// damaged on purpose, a writer in a child process).
#include "catalogue/sqlite/sqlite_catalogue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <tuple>

#include "catalogue/index_rows.h"
#include "catalogue/sqlite/bulk_index.h"
#include "catalogue/varint.h"
#include "tests/support/child_process.h"
#include "tests/support/sql.h"
#include "tests/support/status_printer.h"

namespace zv::catalogue {
namespace {

using zv::testing::RunSql;
using zv::testing::TempDir;

std::vector<Landmark> Landmarks(uint32_t base, int n) {
  std::vector<Landmark> out;
  for (int i = 0; i < n; ++i) out.push_back({base + static_cast<uint32_t>(i % 7), i});
  return out;
}

TEST(Catalogue, StoresReplacesAndRemovesTracksWithHostileTexts) {
  TempDir dir;
  const std::string path = dir.File("a/b/catalogue.sqlite");  // folders made on demand
  auto catalogueOr = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
  ASSERT_TRUE(catalogueOr.ok()) << catalogueOr.status().message();
  auto catalogue = std::move(catalogueOr).value();

  Track hostile;
  hostile.path = "/music/it's \"x\"; DROP TABLE tracks; --.ogg";
  hostile.contentHash = "abc";
  hostile.title = "Robert'); DELETE FROM landmarks; --";
  hostile.artist = "Ünïcode";
  hostile.isrc = "GBAYE0601498";
  hostile.genres = {"Rock", "Drum & Bass",
                    "a\x1f"
                    "b"};
  hostile.duration = 61.5;
  ASSERT_EQ(catalogue->Put(&hostile, Landmarks(1000, 50), {}), Status::Ok());
  Track plain;
  plain.path = "/music/plain.ogg";
  plain.contentHash = "def";
  plain.title = "plain";
  const std::vector<uint8_t> envelope = {0, 1, 255, 128, 7, 0, 9};
  ASSERT_EQ(catalogue->Put(&plain, Landmarks(1003, 20), envelope), Status::Ok());
  std::vector<uint8_t> read = {42};
  ASSERT_EQ(catalogue->Loudness(plain.id, &read), Status::Ok());
  EXPECT_EQ(read, envelope);
  ASSERT_EQ(catalogue->Loudness(hostile.id, &read), Status::Ok());
  EXPECT_TRUE(read.empty());  // stored without one
  ASSERT_EQ(catalogue->Loudness(plain.id + 1000, &read), Status::Ok());
  EXPECT_TRUE(read.empty());  // no such track

  Track got;
  bool found = false;
  ASSERT_EQ(catalogue->FindByPath(hostile.path, &got, &found), Status::Ok());
  ASSERT_TRUE(found);
  EXPECT_EQ(got.title, hostile.title);
  EXPECT_EQ(got.artist, hostile.artist);
  EXPECT_EQ(got.isrc, hostile.isrc);
  EXPECT_EQ(got.genres, (std::vector<std::string>{"Rock", "Drum & Bass", "ab"}));
  EXPECT_EQ(got.duration, 61.5);
  EXPECT_EQ(got.landmarks, 50);

  std::vector<Hit> hits;
  ASSERT_EQ(catalogue->Lookup(1000, 1009, &hits), Status::Ok());
  EXPECT_EQ(hits.size(), 70u);

  // Replacing a path drops its old landmarks.
  hostile.contentHash = "changed";
  ASSERT_EQ(catalogue->Put(&hostile, Landmarks(5000, 10), {}), Status::Ok());
  hits.clear();
  ASSERT_EQ(catalogue->Lookup(0, 0xffffffff, &hits), Status::Ok());
  EXPECT_EQ(hits.size(), 30u);
  for (const Hit& h : hits) {
    EXPECT_TRUE(h.track == hostile.id ? h.hash >= 5000 : h.track == plain.id);
  }

  bool removed = false;
  ASSERT_EQ(catalogue->Remove(hostile.path, &removed), Status::Ok());
  EXPECT_TRUE(removed);
  ASSERT_EQ(catalogue->Remove(hostile.path, &removed), Status::Ok());
  EXPECT_FALSE(removed);
  hits.clear();
  ASSERT_EQ(catalogue->Lookup(0, 0xffffffff, &hits), Status::Ok());
  EXPECT_EQ(hits.size(), 20u);
  std::vector<Track> all;
  ASSERT_EQ(catalogue->List(&all), Status::Ok());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, plain.path);
  int64_t count = 0;
  double seconds = 0;
  ASSERT_EQ(catalogue->Totals(&count, &seconds), Status::Ok());
  EXPECT_EQ(count, 1);
}

// The bulk path the scale benchmark builds large catalogues with: entries
// given out of index order and twice are each found once, in index order,
// beside the entries Put stored.
TEST(Catalogue, AppendedIndexEntriesAreFoundLikeStoredOnes) {
  TempDir dir;
  auto catalogueOr = SqliteCatalogue::Open(dir.File("c.sqlite"), Catalogue::Mode::kUpdate);
  ASSERT_TRUE(catalogueOr.ok()) << catalogueOr.status().message();
  auto catalogue = std::move(catalogueOr).value();
  Track a, b;
  a.path = "/music/a.ogg";
  b.path = "/music/b.ogg";
  ASSERT_EQ(catalogue->Put(&a, {{500, 1}}, {}), Status::Ok());
  ASSERT_EQ(catalogue->Put(&b, {}, {}), Status::Ok());
  ASSERT_EQ(
      AppendIndex(catalogue.get(),
                  {{501, 7, b.id}, {500, 3, b.id}, {501, 7, b.id}, {500, 2, a.id}, {900, 1, b.id}}),
      Status::Ok());
  std::vector<Hit> hits;
  ASSERT_EQ(catalogue->Lookup(500, 501, &hits), Status::Ok());
  std::vector<std::tuple<uint32_t, int64_t, int32_t>> got;
  for (const Hit& h : hits) got.emplace_back(h.hash, h.track, h.frame);
  EXPECT_EQ(got, (std::vector<std::tuple<uint32_t, int64_t, int32_t>>{
                     {500, a.id, 1}, {500, a.id, 2}, {500, b.id, 3}, {501, b.id, 7}}));
}

// Many ranges in one call, as a search sends them: each range's entries in
// turn (overlapping ranges return theirs again), and where each ends.
TEST(Catalogue, LooksUpManyRangesInOneCall) {
  TempDir dir;
  auto catalogueOr = SqliteCatalogue::Open(dir.File("c.sqlite"), Catalogue::Mode::kUpdate);
  ASSERT_TRUE(catalogueOr.ok()) << catalogueOr.status().message();
  auto catalogue = std::move(catalogueOr).value();
  Track a;
  a.path = "/music/a.ogg";
  ASSERT_EQ(catalogue->Put(&a, {{10, 1}, {11, 2}, {20, 3}, {30, 4}}, {}), Status::Ok());
  CatalogueReader* reader = catalogue.get();
  std::vector<Hit> hits = {{99, 9, 9}};  // appended to
  std::vector<size_t> ends;
  ASSERT_EQ(reader->LookupRanges({{20, 30}, {12, 19}, {10, 11}, {11, 20}}, &hits, &ends),
            Status::Ok());
  std::vector<uint32_t> hashes;
  for (const Hit& h : hits) hashes.push_back(h.hash);
  EXPECT_EQ(hashes, (std::vector<uint32_t>{99, 20, 30, 10, 11, 11, 20}));
  EXPECT_EQ(ends, (std::vector<size_t>{3, 3, 5, 7}));
}

// Entries as tuples, compared and printed whole.
std::vector<std::tuple<uint32_t, int64_t, int32_t>> Entries(const std::vector<Hit>& hits) {
  std::vector<std::tuple<uint32_t, int64_t, int32_t>> out;
  for (const Hit& h : hits) out.emplace_back(h.hash, h.track, h.frame);
  return out;
}

// The entries of the whole index, counted per key group.
std::vector<uint32_t> Recount(Catalogue* catalogue) {
  std::vector<Hit> all;
  EXPECT_EQ(catalogue->Lookup(0, UINT32_MAX, &all), Status::Ok());
  std::vector<uint32_t> counts(kKeyGroups, 0);
  for (const Hit& h : all) ++counts[h.hash >> kCountShift];
  return counts;
}

// The key counts follow every way entries come and go: tracks stored,
// replaced (same path) and removed, and entries appended, including ones
// already there.
TEST(Catalogue, KeyCountsFollowTheIndex) {
  TempDir dir;
  auto catalogueOr = SqliteCatalogue::Open(dir.File("c.sqlite"), Catalogue::Mode::kUpdate);
  ASSERT_TRUE(catalogueOr.ok()) << catalogueOr.status().message();
  auto catalogue = std::move(catalogueOr).value();
  auto expectCounted = [&](const char* step) {
    SCOPED_TRACE(step);
    std::vector<uint32_t> counts;
    bool kept = false;
    ASSERT_EQ(catalogue->KeyCounts(&counts, &kept), Status::Ok());
    EXPECT_TRUE(kept);
    EXPECT_EQ(counts, Recount(catalogue.get()));
  };
  const uint32_t groupWidth = 1u << kCountShift;
  Track a, b;
  a.path = "/music/a.ogg";
  b.path = "/music/b.ogg";
  // Hashes in two groups, one of them at its edges.
  ASSERT_EQ(catalogue->Put(&a, {{0, 1}, {groupWidth - 1, 2}, {groupWidth, 3}, {groupWidth, 4}}, {}),
            Status::Ok());
  ASSERT_EQ(catalogue->Put(&b, Landmarks(5 * groupWidth, 40), {}), Status::Ok());
  expectCounted("stored");
  ASSERT_EQ(AppendIndex(catalogue.get(), {{groupWidth, 3, a.id}, {5 * groupWidth, 99, b.id}}),
            Status::Ok());
  expectCounted("appended, one already there");
  ASSERT_EQ(catalogue->Put(&a, Landmarks(7 * groupWidth, 10), {}), Status::Ok());
  expectCounted("replaced");
  bool removed = false;
  ASSERT_EQ(catalogue->Remove(b.path, &removed), Status::Ok());
  ASSERT_TRUE(removed);
  expectCounted("removed");
}

// Landmarks spread over `groups` key groups from `first` on, as a real
// track's are over the whole key space.
std::vector<Landmark> Spread(uint32_t first, int groups, int perGroup) {
  std::vector<Landmark> out;
  for (int g = 0; g < groups; ++g) {
    for (int k = 0; k < perGroup; ++k) {
      const uint32_t group = (first + static_cast<uint32_t>(g) * 7) % kKeyGroups;
      out.push_back({(group << kCountShift) + static_cast<uint32_t>(k % 16), k});
    }
  }
  std::sort(out.begin(), out.end(), [](const Landmark& a, const Landmark& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
  });
  return out;
}

int64_t Scalar(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const int64_t n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

int64_t Rows(const std::string& path, const char* table) {
  return Scalar(path, (std::string("SELECT count(*) FROM ") + table).c_str());
}

// The counts stay exact across many changes, as rows of changes and after
// they are folded into the counts: what a track costs to write no longer
// includes all the counts.
TEST(Catalogue, KeyCountChangesAreFoldedAndStayExact) {
  TempDir dir;
  const std::string path = dir.File("c.sqlite");
  auto catalogueOr = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
  ASSERT_TRUE(catalogueOr.ok()) << catalogueOr.status().message();
  auto catalogue = std::move(catalogueOr).value();
  int64_t mostRows = 0;
  for (int i = 0; i < 60; ++i) {
    Track t;
    t.path = "/music/" + std::to_string(i % 45) + ".ogg";  // the last 15 replace
    ASSERT_EQ(catalogue->Put(&t, Spread(static_cast<uint32_t>(i) * 977, 3000, 2), {}),
              Status::Ok());
    if (i % 9 == 8) {
      bool removed = false;
      ASSERT_EQ(catalogue->Remove("/music/" + std::to_string(i - 4) + ".ogg", &removed),
                Status::Ok());
    }
    mostRows = std::max(mostRows, Rows(path, "key_count_changes"));
  }
  std::vector<uint32_t> counts;
  bool kept = false;
  ASSERT_EQ(catalogue->KeyCounts(&counts, &kept), Status::Ok());
  EXPECT_TRUE(kept);
  EXPECT_EQ(counts, Recount(catalogue.get()));
  // Folded now and then: never one row per change of the whole history.
  EXPECT_GT(mostRows, 1);
  EXPECT_LT(mostRows, 40);
  EXPECT_EQ(Rows(path, "key_counts"), 1);
  catalogue.reset();
  auto readerOr = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
  ASSERT_TRUE(readerOr.ok()) << readerOr.status().message();
  auto reader = std::move(readerOr).value();
  std::vector<uint32_t> read;
  ASSERT_EQ(reader->KeyCounts(&read, &kept), Status::Ok());
  EXPECT_EQ(read, counts);
}

// Changes that make the index merge its runs, checked against a model of
// what the catalogue holds: every track's entries found, in index order,
// those of removed and replaced tracks never again, exact key counts, and
// a bounded number of runs.
TEST(Catalogue, MergedRunsHoldExactlyTheTracks) {
  struct Change {
    int path;       // -1: the end of a transaction of several changes
    bool remove;    // else put
    uint32_t seed;  // where its landmarks lie
  };
  struct Case {
    const char* name;
    std::vector<Change> changes;
  };
  auto puts = [](int from, int to, uint32_t seed) {
    std::vector<Change> out;
    for (int p = from; p < to; ++p) out.push_back({p, false, seed + static_cast<uint32_t>(p)});
    return out;
  };
  auto join = [](std::vector<std::vector<Change>> parts) {
    std::vector<Change> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"added one by one", puts(0, 14, 1)},
      {"removed then added",
       join({puts(0, 6, 1), {{2, true, 0}, {4, true, 0}}, puts(6, 12, 50), {{2, false, 99}}})},
      {"replaced again and again",
       join({puts(0, 3, 1), puts(0, 3, 20), puts(0, 3, 40), puts(0, 3, 60), puts(0, 3, 80)})},
      {"all removed, then one added",
       join({puts(0, 5, 1),
             {{0, true, 0}, {1, true, 0}, {2, true, 0}, {3, true, 0}},
             {{4, true, 0}},
             puts(0, 1, 7)})},
      // Several changes in one transaction, the same path put twice and
      // then removed in it.
      {"in transactions", join({puts(0, 4, 1),
                                {{-1, false, 0}},
                                puts(4, 9, 30),
                                {{5, false, 3}, {5, true, 0}, {-1, false, 0}},
                                puts(9, 12, 5),
                                {{-1, false, 0}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("c.sqlite");
    auto catalogueOr = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
    ASSERT_TRUE(catalogueOr.ok()) << catalogueOr.status().message();
    auto catalogue = std::move(catalogueOr).value();
    std::map<int, std::vector<Landmark>> model;  // path -> landmarks
    auto apply = [&](const Change& change) {
      const std::string file = "/music/" + std::to_string(change.path) + ".ogg";
      if (change.remove) {
        bool removed = false;
        ZV_RETURN_IF_ERROR(catalogue->Remove(file, &removed));
        EXPECT_EQ(removed, model.erase(change.path) == 1);
        return Status::Ok();
      }
      Track t;
      t.path = file;
      model[change.path] = Spread(change.seed * 4099, 1500, 3);
      return catalogue->Put(&t, model[change.path], {});
    };
    // With ends of transactions listed, the changes between them go in
    // one transaction each; else each change is its own.
    const bool batched =
        std::any_of(c.changes.begin(), c.changes.end(), [](const Change& x) { return x.path < 0; });
    std::vector<Change> open;
    for (const Change& change : c.changes) {
      if (!batched) {
        ASSERT_EQ(apply(change), Status::Ok());
      } else if (change.path >= 0) {
        open.push_back(change);
      } else {
        ASSERT_EQ(catalogue->InTransaction([&] {
          for (const Change& x : open) ZV_RETURN_IF_ERROR(apply(x));
          return Status::Ok();
        }),
                  Status::Ok());
        open.clear();
      }
    }
    std::vector<Hit> expected;
    for (const auto& [p, landmarks] : model) {
      Track t;
      bool found = false;
      ASSERT_EQ(catalogue->FindByPath("/music/" + std::to_string(p) + ".ogg", &t, &found),
                Status::Ok());
      ASSERT_TRUE(found);
      for (const Landmark& l : landmarks) expected.push_back({l.hash, l.frame, t.id});
    }
    std::sort(expected.begin(), expected.end(), [](const Hit& x, const Hit& y) {
      return std::tie(x.hash, x.track, x.frame) < std::tie(y.hash, y.track, y.frame);
    });
    expected.erase(std::unique(expected.begin(), expected.end(),
                               [](const Hit& x, const Hit& y) {
                                 return x.hash == y.hash && x.track == y.track &&
                                        x.frame == y.frame;
                               }),
                   expected.end());
    std::vector<Hit> hits;
    ASSERT_EQ(catalogue->Lookup(0, UINT32_MAX, &hits), Status::Ok());
    EXPECT_EQ(Entries(hits), Entries(expected));
    std::vector<uint32_t> counts;
    bool kept = false;
    ASSERT_EQ(catalogue->KeyCounts(&counts, &kept), Status::Ok());
    EXPECT_EQ(counts, Recount(catalogue.get()));
    // Merged as they grew: at most three runs of each size (within a
    // factor of four; these come to two sizes), not one per change.
    EXPECT_LE(Rows(path, "index_runs"), 6);
  }
}

// Tracks removed and replaced while a merge of their runs goes on over
// the writes that follow (about 4,500 entries a write for a small track):
// after every write the index holds exactly the stored tracks' entries
// and the counts match it, until the merge is done and its sources'
// records are gone.
TEST(Catalogue, TracksRemovedAndReplacedDuringAPacedMerge) {
  TempDir dir;
  const std::string path = dir.File("c.sqlite");
  auto catalogueOr = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
  ASSERT_TRUE(catalogueOr.ok()) << catalogueOr.status().message();
  auto catalogue = std::move(catalogueOr).value();
  std::map<std::string, std::vector<Landmark>> model;
  auto put = [&](const std::string& file, std::vector<Landmark> landmarks) {
    Track t;
    t.path = file;
    model[file] = std::move(landmarks);
    return catalogue->Put(&t, model[file], {});
  };
  auto expectExact = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::vector<std::tuple<uint32_t, int64_t, int32_t>> expected;
    for (const auto& [file, landmarks] : model) {
      Track t;
      bool found = false;
      ASSERT_EQ(catalogue->FindByPath(file, &t, &found), Status::Ok());
      ASSERT_TRUE(found);
      for (const Landmark& l : landmarks) expected.emplace_back(l.hash, t.id, l.frame);
    }
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    std::vector<Hit> hits;
    ASSERT_EQ(catalogue->Lookup(0, UINT32_MAX, &hits), Status::Ok());
    EXPECT_TRUE(Entries(hits) == expected);
    std::vector<uint32_t> counts;
    bool kept = false;
    ASSERT_EQ(catalogue->KeyCounts(&counts, &kept), Status::Ok());
    EXPECT_EQ(counts, Recount(catalogue.get()));
  };
  // Three runs of 30,000 entries and a small one: four of the smallest
  // size, whose merge the small one's write lists.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(put("/music/big" + std::to_string(i) + ".ogg",
                  Spread(static_cast<uint32_t>(i) * 3001, 10000, 3)),
              Status::Ok());
  }
  ASSERT_EQ(put("/music/small0.ogg", Spread(5, 50, 2)), Status::Ok());
  ASSERT_EQ(Rows(path, "index_merges"), 1);
  int writes = 1;
  for (; writes < 100 && (Rows(path, "index_merges") > 0 || Rows(path, "index_garbage") > 0);
       ++writes) {
    if (writes == 3) {
      bool removed = false;
      ASSERT_EQ(catalogue->Remove("/music/big1.ogg", &removed), Status::Ok());
      ASSERT_TRUE(removed);
      model.erase("/music/big1.ogg");
    } else if (writes == 8) {
      ASSERT_EQ(put("/music/big0.ogg", Spread(777, 300, 2)), Status::Ok());
    } else {
      ASSERT_EQ(put("/music/small" + std::to_string(writes) + ".ogg",
                    Spread(static_cast<uint32_t>(writes) * 13, 50, 2)),
                Status::Ok());
    }
    expectExact("after write " + std::to_string(writes));
  }
  EXPECT_GT(writes, 10);
  EXPECT_EQ(Rows(path, "index_merges"), 0);
  EXPECT_EQ(Rows(path, "index_garbage"), 0);
  EXPECT_EQ(Scalar(path,
                   "SELECT count(*) FROM index_rows WHERE run NOT IN"
                   " (SELECT id FROM index_runs)"),
            0);
}

// A writer killed at any moment, merges of the index's runs included,
// leaves a catalogue whose index holds exactly its tracks' entries and
// whose counts match the index.
TEST(Catalogue, KilledWriterLeavesExactCounts) {
  TempDir dir;
  const std::string path = dir.File("c.sqlite");
  {
    auto made = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
    ASSERT_TRUE(made.ok()) << made.status().message();
  }
  std::mt19937 rng(7);
  uint32_t next = 0;  // the writers' tracks, round after round
  for (int round = 0; round < 6; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(progress[0]);
      auto opened = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
      SqliteCatalogue* writer = opened.ok() ? opened->get() : nullptr;
      for (uint32_t i = next; writer; ++i) {
        Track t;
        t.path = "/music/" + std::to_string(i % 30) + ".ogg";  // replaces after 30
        if (!writer->Put(&t, Spread(i * 131, 2000, 2), {}).ok()) _exit(1);
        if (write(progress[1], "p", 1) != 1) _exit(1);
      }
      _exit(2);
    }
    close(progress[1]);
    // Three tracks in, so every round adds and merges; then killed at a
    // moment of its choosing.
    char done[3];
    size_t got = 0;
    for (ssize_t n; got < sizeof done && (n = read(progress[0], done, sizeof done - got)) > 0;) {
      got += static_cast<size_t>(n);
    }
    usleep(rng() % 300000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    char more[4096];
    for (ssize_t n; (n = read(progress[0], more, sizeof more)) > 0;) got += static_cast<size_t>(n);
    close(progress[0]);
    next += static_cast<uint32_t>(got);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
    ASSERT_GE(got, 3u);

    auto catalogueOr = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
    ASSERT_TRUE(catalogueOr.ok()) << catalogueOr.status().message();
    auto catalogue = std::move(catalogueOr).value();
    std::vector<uint32_t> counts;
    bool kept = false;
    ASSERT_EQ(catalogue->KeyCounts(&counts, &kept), Status::Ok());
    EXPECT_EQ(counts, Recount(catalogue.get())) << "round " << round;
    std::vector<Track> tracks;
    ASSERT_EQ(catalogue->List(&tracks), Status::Ok());
    std::map<int64_t, int64_t> found;  // track -> entries
    std::vector<Hit> all;
    ASSERT_EQ(catalogue->Lookup(0, UINT32_MAX, &all), Status::Ok());
    for (const Hit& h : all) ++found[h.track];
    std::map<int64_t, int64_t> stored;
    for (const Track& t : tracks) stored[t.id] = t.landmarks;
    EXPECT_EQ(found, stored) << "round " << round;
  }
  // Runs were merged (run ids are never given twice).
  EXPECT_GT(Scalar(path, "SELECT seq FROM sqlite_sequence WHERE name = 'index_runs'"),
            Rows(path, "index_runs"));
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out = "X'";
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out + "'";
}

// A catalogue as older versions made it: before 5 the index in one table
// in index order, in 5 one run of a row per record, in 6 one run of
// records (each of one row here); the tracks' distinct
// hashes as varint deltas, and (3) the counts in one row, (4) with rows of
// changes besides. Written by SQL (the rows of 5 packed by PackRow), so the
// test doesn't depend on the code that reads it.
void MakeOldCatalogue(const std::string& path, int version,
                      const std::vector<std::pair<std::string, std::vector<Hit>>>& tracks) {
  std::string sql =
      "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,"
      " content_hash TEXT NOT NULL, title TEXT NOT NULL, artist TEXT NOT NULL,"
      " isrc TEXT NOT NULL, genres TEXT NOT NULL, duration REAL NOT NULL,"
      " landmarks INTEGER NOT NULL, hashes BLOB NOT NULL, loudness BLOB NOT NULL);";
  if (version < 5) {
    sql +=
        "CREATE TABLE landmarks (hash INTEGER NOT NULL, track INTEGER NOT NULL,"
        " frame INTEGER NOT NULL, PRIMARY KEY (hash, track, frame)) WITHOUT ROWID;";
  } else {
    sql += std::string(
               "CREATE TABLE index_runs (id INTEGER PRIMARY KEY AUTOINCREMENT,"
               " entries INTEGER NOT NULL, shift INTEGER NOT NULL, base INTEGER NOT NULL") +
           (version >= 6 ? ", records INTEGER NOT NULL DEFAULT 0);" : ");") +
           "CREATE TABLE index_rows (run INTEGER NOT NULL, row INTEGER NOT NULL,"
           " entries BLOB NOT NULL, PRIMARY KEY (run, row)) WITHOUT ROWID;"
           "CREATE TABLE dropped_tracks (track INTEGER PRIMARY KEY, before_run INTEGER NOT NULL);";
    std::vector<Hit> all;
    for (const auto& track : tracks)
      all.insert(all.end(), track.second.begin(), track.second.end());
    std::sort(all.begin(), all.end(), IndexOrder);
    int64_t base = all.at(0).track;
    for (const Hit& h : all) base = std::min(base, h.track);
    const int shift = RowShiftFor(all.size());
    sql += "INSERT INTO index_runs VALUES (1, " + std::to_string(all.size()) + ", " +
           std::to_string(shift) + ", " + std::to_string(base) + (version >= 6 ? ", 1);" : ");");
    for (size_t i = 0; i < all.size();) {
      const int64_t row = all[i].hash >> shift;
      size_t j = i;
      while (j < all.size() && (all[j].hash >> shift) == row) ++j;
      std::string packed;
      PackRow(&all[i], &all[0] + j, static_cast<uint32_t>(row << shift), base, &packed);
      if (version >= 6) {
        std::string record;
        AppendToRecord(0, packed, &record);
        packed.swap(record);
      }
      sql += "INSERT INTO index_rows VALUES (1, " + std::to_string(row) + ", " + Hex(packed) + ");";
      i = j;
    }
  }
  if (version >= 3) {
    sql += "CREATE TABLE key_counts (id INTEGER PRIMARY KEY CHECK (id = 1), counts BLOB NOT NULL);";
  }
  if (version >= 4)
    sql += "CREATE TABLE key_count_changes (id INTEGER PRIMARY KEY, changes BLOB NOT NULL);";
  std::vector<uint32_t> counts(kKeyGroups, 0);
  for (size_t t = 0; t < tracks.size(); ++t) {
    std::vector<uint32_t> hashes;
    for (const Hit& h : tracks[t].second) {
      if (version < 5) {
        sql += "INSERT INTO landmarks VALUES (" + std::to_string(h.hash) + ", " +
               std::to_string(h.track) + ", " + std::to_string(h.frame) + ");";
      }
      hashes.push_back(h.hash);
      ++counts[h.hash >> kCountShift];
    }
    std::sort(hashes.begin(), hashes.end());
    hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
    std::string packed;
    uint32_t last = 0;
    for (uint32_t hash : hashes) {
      PutVarint(hash - last, &packed);
      last = hash;
    }
    sql += "INSERT INTO tracks VALUES (" + std::to_string(tracks[t].second.at(0).track) + ", '" +
           tracks[t].first + "', 'x', 't', 'a', '', '', 60, " +
           std::to_string(tracks[t].second.size()) + ", " + Hex(packed) + ", X'');";
  }
  if (version >= 3) {
    // Version 4 keeps the last change (the first track's entries of group
    // 0 and up) as a row of changes.
    std::vector<uint32_t> base = counts;
    std::string changes;
    if (version >= 4) {
      uint32_t last = 0;
      for (uint32_t g = 0; g < kKeyGroups; ++g) {
        uint32_t mine = 0;
        for (const Hit& h : tracks[0].second) mine += (h.hash >> kCountShift) == g;
        if (mine == 0) continue;
        base[g] -= mine;
        PutVarint(g - last, &changes);
        PutVarint(uint64_t{mine} << 1, &changes);
        last = g;
      }
      sql += "INSERT INTO key_count_changes (changes) VALUES (" + Hex(changes) + ");";
    }
    std::string blob;
    for (uint32_t c : base) PutVarint(c, &blob);
    sql += "INSERT INTO key_counts VALUES (1, " + Hex(blob) + ");";
  }
  sql += "PRAGMA user_version = " + std::to_string(version) + ";";
  ASSERT_TRUE(RunSql(path, sql.c_str()));
}

// Catalogues of schemas 2 to 6 are read as they are (2 without key
// counts), and upgraded in place when opened for update: the same entries
// in the same order, exact counts, and tracks that can still be removed
// and replaced, their runs merged at the writes' pace; the run of 5 (a
// row per record, held in memory by lookups) is rewritten in records.
TEST(Catalogue, OlderSchemasAreReadAndUpgraded) {
  // Two tracks sharing hashes (so index order interleaves them), one
  // entry repeated at two frames, hashes in several key groups.
  const std::vector<Hit> a = {{40, 3, 1}, {40, 9, 1}, {41, 2, 1}, {4000, 7, 1}, {90000, 1, 1}};
  const std::vector<Hit> b = {{40, 5, 2}, {41, 1, 2}, {300, 4, 2}, {4000, 2, 2}};
  std::vector<Hit> all(a);
  all.insert(all.end(), b.begin(), b.end());
  std::sort(all.begin(), all.end(), [](const Hit& x, const Hit& y) {
    return std::tie(x.hash, x.track, x.frame) < std::tie(y.hash, y.track, y.frame);
  });
  for (int version : {2, 3, 4, 5, 6}) {
    SCOPED_TRACE("schema " + std::to_string(version));
    TempDir dir;
    const std::string path = dir.File("c.sqlite");
    MakeOldCatalogue(path, version, {{"/music/a.ogg", a}, {"/music/b.ogg", b}});
    std::vector<uint32_t> counts;
    bool kept = false;
    {
      auto readerOr = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
      ASSERT_TRUE(readerOr.ok()) << readerOr.status().message();
      auto reader = std::move(readerOr).value();
      std::vector<Hit> hits;
      ASSERT_EQ(reader->Lookup(0, UINT32_MAX, &hits), Status::Ok());
      EXPECT_EQ(Entries(hits), Entries(all));
      ASSERT_EQ(reader->KeyCounts(&counts, &kept), Status::Ok());
      EXPECT_EQ(kept, version >= 3);
      if (kept) {
        EXPECT_EQ(counts, Recount(reader.get()));
      }
    }
    auto writerOr = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
    ASSERT_TRUE(writerOr.ok()) << writerOr.status().message();
    auto writer = std::move(writerOr).value();
    EXPECT_EQ(Rows(path, "index_runs"), 1);
    EXPECT_EQ(Scalar(path, "SELECT records FROM index_runs"), 1);
    std::vector<Hit> hits;
    ASSERT_EQ(writer->Lookup(0, UINT32_MAX, &hits), Status::Ok());
    EXPECT_EQ(Entries(hits), Entries(all));
    ASSERT_EQ(writer->KeyCounts(&counts, &kept), Status::Ok());
    EXPECT_TRUE(kept);
    EXPECT_EQ(counts, Recount(writer.get()));

    // The upgraded tracks are removed and replaced like new ones.
    bool removed = false;
    ASSERT_EQ(writer->Remove("/music/a.ogg", &removed), Status::Ok());
    EXPECT_TRUE(removed);
    Track again;
    again.path = "/music/b.ogg";
    ASSERT_EQ(writer->Put(&again, {{41, 8}}, {}), Status::Ok());
    EXPECT_GT(again.id, 2);
    hits.clear();
    ASSERT_EQ(writer->Lookup(0, UINT32_MAX, &hits), Status::Ok());
    EXPECT_EQ(Entries(hits),
              (std::vector<std::tuple<uint32_t, int64_t, int32_t>>{{41, again.id, 8}}));
    // Two more runs make four of the smallest size: the upgraded run is
    // merged with the new ones, its removed tracks left out.
    Track c, d;
    c.path = "/music/c.ogg";
    d.path = "/music/d.ogg";
    ASSERT_EQ(writer->Put(&c, {{40, 1}, {5000, 2}}, {}), Status::Ok());
    ASSERT_EQ(writer->Put(&d, {{40, 3}}, {}), Status::Ok());
    EXPECT_EQ(Rows(path, "index_runs"), 1);
    EXPECT_EQ(Rows(path, "index_merges"), 0);
    EXPECT_EQ(Scalar(path,
                     "SELECT count(*) FROM index_rows WHERE run NOT IN"
                     " (SELECT id FROM index_runs UNION SELECT run FROM index_garbage)"),
              0);
    hits.clear();
    ASSERT_EQ(writer->Lookup(0, UINT32_MAX, &hits), Status::Ok());
    EXPECT_EQ(Entries(hits),
              (std::vector<std::tuple<uint32_t, int64_t, int32_t>>{
                  {40, c.id, 1}, {40, d.id, 3}, {41, again.id, 8}, {5000, c.id, 2}}));
    ASSERT_EQ(writer->KeyCounts(&counts, &kept), Status::Ok());
    EXPECT_EQ(counts, Recount(writer.get()));
    writer.reset();
    auto readerOr = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
    ASSERT_TRUE(readerOr.ok()) << readerOr.status().message();
    auto reader = std::move(readerOr).value();
    std::vector<uint32_t> read;
    ASSERT_EQ(reader->KeyCounts(&read, &kept), Status::Ok());
    EXPECT_EQ(read, counts);
  }
}

// A reader that opened a catalogue of schema 5 keeps reading it right after
// a writer upgraded it and rewrote its run in records underneath.
TEST(Catalogue, ReaderOfSchema5SeesTheUpgradeUnderIt) {
  TempDir dir;
  const std::string path = dir.File("c.sqlite");
  const std::vector<Hit> a = {{40, 3, 1}, {41, 2, 1}, {4000, 7, 1}, {90000, 1, 1}};
  MakeOldCatalogue(path, 5, {{"/music/a.ogg", a}});
  auto readerOr = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
  ASSERT_TRUE(readerOr.ok()) << readerOr.status().message();
  auto reader = std::move(readerOr).value();
  std::vector<Hit> hits;
  ASSERT_EQ(reader->Lookup(0, UINT32_MAX, &hits), Status::Ok());
  EXPECT_EQ(Entries(hits), Entries(a));

  Track b;
  {
    auto writerOr = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
    ASSERT_TRUE(writerOr.ok()) << writerOr.status().message();
    auto writer = std::move(writerOr).value();
    b.path = "/music/b.ogg";
    ASSERT_EQ(writer->Put(&b, {{41, 5}, {70000, 6}}, {}), Status::Ok());
  }
  EXPECT_EQ(Scalar(path, "SELECT count(*) FROM index_runs WHERE records = 1"), 2);
  hits.clear();
  ASSERT_EQ(reader->Lookup(0, UINT32_MAX, &hits), Status::Ok());
  EXPECT_EQ(
      Entries(hits),
      (std::vector<std::tuple<uint32_t, int64_t, int32_t>>{
          {40, 1, 3}, {41, 1, 2}, {41, b.id, 5}, {4000, 1, 7}, {70000, b.id, 6}, {90000, 1, 1}}));
}

TEST(Catalogue, OpensOnlyCataloguesItKnows) {
  TempDir dir;
  const std::string newer = dir.File("newer.sqlite");
  for (const std::string& made : {newer, dir.File("older.sqlite")}) {
    auto catalogue = SqliteCatalogue::Open(made, Catalogue::Mode::kUpdate);
    ASSERT_TRUE(catalogue.ok()) << catalogue.status().message();
  }
  ASSERT_TRUE(RunSql(newer, "PRAGMA user_version = 99"));
  // An older catalogue's fingerprints don't compare with today's: neither
  // read nor added to, and the message says how to make it again.
  const std::string older = dir.File("older.sqlite");
  ASSERT_TRUE(RunSql(older, "PRAGMA user_version = 1"));
  const std::string other = dir.File("other.sqlite");
  ASSERT_TRUE(RunSql(other, "CREATE TABLE notes (x)"));
  const std::string junk = dir.Write("junk.sqlite", std::string(4096, 'j'));
  const std::string none = dir.File("none.sqlite");

  using Mode = Catalogue::Mode;
  const struct {
    std::string path;
    std::vector<Mode> modes;
    Problem problem;
    std::vector<std::string> says;
  } cases[] = {
      {none, {Mode::kRead}, Problem::kMissing, {none}},
      {newer, {Mode::kRead, Mode::kUpdate}, Problem::kNewer, {"newer", newer}},
      {older,
       {Mode::kRead, Mode::kUpdate},
       Problem::kOlder,
       {"older version", "zv-catalog add", older}},
      {other, {Mode::kRead, Mode::kUpdate}, Problem::kNotCatalogue, {"isn't a music catalogue"}},
      {junk, {Mode::kRead}, Problem::kNotCatalogue, {junk}},
  };
  for (const auto& c : cases) {
    for (Mode mode : c.modes) {
      SCOPED_TRACE(c.path + (mode == Mode::kRead ? " (read)" : " (update)"));
      auto catalogue = SqliteCatalogue::Open(c.path, mode);
      ASSERT_FALSE(catalogue.ok());
      const std::string& error = catalogue.status().message();
      EXPECT_EQ(ProblemOf(catalogue.status()), c.problem) << error;
      for (const std::string& part : c.says) {
        EXPECT_NE(error.find(part), std::string::npos) << error;
      }
    }
  }
}

// An entry no fingerprint makes (a hash past the key space) is refused,
// and the track with it isn't stored, rather than stored where no packed
// row can hold it.
TEST(Catalogue, RefusesHashesOutsideTheKeySpace) {
  TempDir dir;
  auto catalogueOr = SqliteCatalogue::Open(dir.File("c.sqlite"), Catalogue::Mode::kUpdate);
  ASSERT_TRUE(catalogueOr.ok()) << catalogueOr.status().message();
  auto catalogue = std::move(catalogueOr).value();
  Track t;
  t.path = "/music/a.ogg";
  const Status outside = catalogue->Put(&t, {{5, 1}, {1u << kHashBits, 2}}, {});
  EXPECT_FALSE(outside.ok());
  EXPECT_NE(outside.message().find("key space"), std::string::npos) << outside.message();
  bool found = true;
  ASSERT_EQ(catalogue->FindByPath(t.path, &t, &found), Status::Ok());
  EXPECT_FALSE(found);
  ASSERT_EQ(catalogue->Put(&t, {{5, 1}, {(1u << kHashBits) - 1, 2}}, {}), Status::Ok());
  std::vector<Hit> hits;
  ASSERT_EQ(catalogue->Lookup(0, UINT32_MAX, &hits), Status::Ok());
  EXPECT_EQ(hits.size(), 2u);
}

TEST(Catalogue, ReaderWorksWhileAWriterAdds) {
  TempDir dir;
  const std::string path = dir.File("catalogue.sqlite");
  auto writerOr = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
  ASSERT_TRUE(writerOr.ok()) << writerOr.status().message();
  auto writer = std::move(writerOr).value();
  Track first;
  first.path = "/m/1.ogg";
  ASSERT_EQ(writer->Put(&first, Landmarks(10, 5), {}), Status::Ok());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  auto readerOr = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
  ASSERT_TRUE(readerOr.ok()) << readerOr.status().message();
  auto reader = std::move(readerOr).value();
  // The reader is served from its snapshot while the writer's transaction
  // is open, and sees the new track once it is committed.
  ASSERT_EQ(writer->InTransaction([&] {
    Track second;
    second.path = "/m/2.ogg";
    ZV_RETURN_IF_ERROR(writer->Put(&second, Landmarks(10, 5), {}));
    std::vector<Hit> hits;
    ZV_RETURN_IF_ERROR(reader->Lookup(10, 20, &hits));
    EXPECT_EQ(hits.size(), 5u);
    return Status::Ok();
  }),
            Status::Ok());
  std::vector<Hit> hits;
  ASSERT_EQ(reader->Lookup(10, 20, &hits), Status::Ok());
  EXPECT_EQ(hits.size(), 10u);
}

}  // namespace
}  // namespace zv::catalogue
