// Searching real excerpts with a budget of index entries: the pairs of
// rarest keys carry the match when only part of the index may be read, and
// a catalogue without key counts is searched whole.
#include "fingerprint/matcher/matcher.h"

#include <gtest/gtest.h>

#include "catalogue/sqlite/sqlite_catalogue.h"
#include "decode/audio_decoder.h"
#include "tests/catalogue/music_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/sql.h"
#include "tests/support/status_printer.h"

namespace zv::catalogue {
namespace {

using namespace zv::fingerprint;  // the matcher, on the catalogue
using zv::testing::TempDir;

TEST(Matcher, ABudgetReadsTheRarestKeysAndStillFindsTheTrack) {
  std::string why;
  if (!zv::testing::HaveMusic(&why)) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = dir.File("music.sqlite");
  const auto tracks = zv::testing::CataloguedTracks();
  ASSERT_EQ(zv::testing::BuildCatalogue(path, tracks), "");
  const std::string wav = dir.File("excerpt.wav");
  ASSERT_TRUE(zv::testing::MakeExcerpt(tracks[1], 30, 12, {"speed", "1.05"}, wav));
  auto excerpt = decode::DecodeFile(wav, kSampleRate);
  ASSERT_TRUE(excerpt.ok()) << excerpt.status().message();
  const Query query = MakeQuery(excerpt->samples);

  auto search = [&](const MatchOptions& options) {
    auto catalogue = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
    EXPECT_TRUE(catalogue.ok()) << catalogue.status().message();
    MatchResult result;
    if (catalogue.ok()) {
      EXPECT_EQ(FindMatch(catalogue->get(), query, options, &result), Status::Ok());
    }
    return result;
  };
  const MatchResult whole = search({});
  ASSERT_TRUE(whole.found);
  Track found;
  bool known = false;
  {
    auto catalogue = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
    ASSERT_TRUE(catalogue.ok()) << catalogue.status().message();
    ASSERT_EQ((*catalogue)->FindById(whole.track, &found, &known), Status::Ok());
  }
  EXPECT_EQ(found.path, tracks[1]);

  // A quarter of the index entries: by the rarest keys, against every
  // fourth pair, which reads about as much.
  MatchOptions budgeted;
  budgeted.budget = whole.hits / 4;
  const MatchResult rarest = search(budgeted);
  MatchOptions sampled;
  sampled.pairStride = 4;
  const MatchResult strided = search(sampled);
  EXPECT_LT(rarest.hits, whole.hits / 2);
  EXPECT_LE(rarest.lookups, whole.lookups);
  EXPECT_TRUE(rarest.found);
  EXPECT_EQ(rarest.track, whole.track);
  EXPECT_NEAR(rarest.skew, 0.05, 0.005);
  EXPECT_GT(rarest.score, strided.score * 3 / 2)
      << "rarest keys: " << rarest.hits << " entries read; every fourth pair: " << strided.hits;

  // Without the counts (a catalogue of schema 2), the budget can't be
  // kept: the search reads what it would without one.
  // Its index is one table in index order.
  std::vector<Hit> all;
  {
    auto catalogue = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
    ASSERT_TRUE(catalogue.ok()) << catalogue.status().message();
    ASSERT_EQ((*catalogue)->Lookup(0, UINT32_MAX, &all), Status::Ok());
  }
  std::string sql =
      "BEGIN; CREATE TABLE landmarks (hash INTEGER NOT NULL, track INTEGER NOT NULL,"
      " frame INTEGER NOT NULL, PRIMARY KEY (hash, track, frame)) WITHOUT ROWID;";
  for (const Hit& h : all) {
    sql += "INSERT INTO landmarks VALUES (" + std::to_string(h.hash) + "," +
           std::to_string(h.track) + "," + std::to_string(h.frame) + ");";
  }
  sql += "DROP TABLE key_counts; PRAGMA user_version = 2; COMMIT;";
  ASSERT_TRUE(zv::testing::RunSql(path, sql.c_str()));
  const MatchResult old = search(budgeted);
  EXPECT_EQ(old.hits, whole.hits);
  EXPECT_EQ(old.score, whole.score);
}

}  // namespace
}  // namespace zv::catalogue
