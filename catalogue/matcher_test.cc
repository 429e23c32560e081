// Searching real excerpts with a budget of index entries: the pairs of
// rarest keys carry the match when only part of the index may be read, and
// a catalogue without key counts is searched whole. A line too weak to be
// sure is a match only when the loudness envelopes agree with it.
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

// How a weak line is made of an excerpt's pairs: every kRightStride-th of
// the right track's, every kOtherStride-th of another's.
constexpr size_t kRightStride = 24;
constexpr size_t kOtherStride = 28;

// A catalogue of the test tracks, and queries of excerpts of them.
class MatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!zv::testing::HaveMusic(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(zv::testing::BuildCatalogue(path, tracks), "");
  }

  // The query of 12 s of `track` from `start`, through `effects`.
  Query QueryOf(const std::string& track, double start, const std::vector<std::string>& effects,
                const std::string& name) {
    const std::string wav = dir.File(name);
    EXPECT_TRUE(zv::testing::MakeExcerpt(track, start, 12, effects, wav));
    auto excerpt = decode::DecodeFile(wav, kSampleRate);
    EXPECT_TRUE(excerpt.ok()) << excerpt.status().message();
    return excerpt.ok() ? MakeQuery(excerpt->samples) : Query{};
  }

  TempDir dir;
  const std::string path = dir.File("music.sqlite");
  const std::vector<std::string> tracks = zv::testing::CataloguedTracks();
};

TEST_F(MatcherTest, ABudgetReadsTheRarestKeysAndStillFindsTheTrack) {
  const Query query = QueryOf(tracks[1], 30, {"speed", "1.05"}, "excerpt.wav");
  ASSERT_FALSE(query.pairs.empty());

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

// A line with too few votes to be sure, as a room leaves the right track
// (the excerpt's pairs thinned, another catalogued track's pairs beside
// them as a near runner-up): a match when the excerpt's loudness follows
// the track's at the line's place, none when the loudness is of unrelated
// music.
TEST_F(MatcherTest, AWeakLineIsAMatchOnlyWhenTheLoudnessAgrees) {
  const Query right = QueryOf(tracks[2], 30, {}, "right.wav");
  const Query other = QueryOf(tracks[1], 40, {}, "other.wav");
  const Query unrelated = QueryOf(zv::testing::OtherTracks()[0], 30, {}, "unrelated.wav");
  ASSERT_FALSE(right.pairs.empty());
  ASSERT_FALSE(other.pairs.empty());
  ASSERT_FALSE(unrelated.loudness.empty());
  Query weak;
  for (size_t i = 0; i < right.pairs.size(); i += kRightStride)
    weak.pairs.push_back(right.pairs[i]);
  for (size_t i = 0; i < other.pairs.size(); i += kOtherStride)
    weak.pairs.push_back(other.pairs[i]);

  auto catalogue = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
  ASSERT_TRUE(catalogue.ok()) << catalogue.status().message();
  Track expected;
  bool known = false;
  ASSERT_EQ((*catalogue)->FindByPath(tracks[2], &expected, &known), Status::Ok());
  ASSERT_TRUE(known);

  weak.loudness = right.loudness;
  MatchResult accepted;
  ASSERT_EQ(Identify(catalogue->get(), weak, &accepted), Status::Ok());
  EXPECT_TRUE(accepted.found);
  EXPECT_TRUE(accepted.verified);
  EXPECT_EQ(accepted.track, expected.id);
  EXPECT_LT(accepted.score, 2 * accepted.runnerUp) << "the votes alone are not clear";
  EXPECT_NEAR(accepted.offset, 30, 0.1);
  EXPECT_GT(accepted.confidence, 0);

  weak.loudness = unrelated.loudness;
  MatchResult refused;
  ASSERT_EQ(Identify(catalogue->get(), weak, &refused), Status::Ok());
  EXPECT_FALSE(refused.found);
  EXPECT_FALSE(refused.verified);
  EXPECT_EQ(refused.track, expected.id) << "the same weak line, refused";
  EXPECT_EQ(refused.score, accepted.score);
}

}  // namespace
}  // namespace zv::catalogue
