// Searching real excerpts with a budget of index entries: the pairs of
// rarest keys carry the match when only part of the index may be read, and
// a catalogue without key counts is searched whole. A line too weak to be
// sure is a match only when the loudness envelopes agree with it.
#include "fingerprint/matcher/matcher.h"

#include <gtest/gtest.h>

#include <cmath>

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

// The lines an earlier stage fitted: the right track's weak line behind
// other tracks' lines is a match when it is among the best few and the
// excerpt's loudness follows the track's at its place; nothing else is.
TEST_F(MatcherTest, AWeakLineOfAnEarlierStageIsVerifiedOnlyWhereItBelongs) {
  const Query right = QueryOf(tracks[2], 30, {}, "right.wav");
  const Query unrelated = QueryOf(zv::testing::OtherTracks()[0], 30, {}, "unrelated.wav");
  ASSERT_FALSE(right.loudness.empty());
  ASSERT_FALSE(unrelated.loudness.empty());
  auto catalogue = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
  ASSERT_TRUE(catalogue.ok()) << catalogue.status().message();
  int64_t ids[3] = {};
  for (int i = 0; i < 3; ++i) {
    Track t;
    bool known = false;
    ASSERT_EQ((*catalogue)->FindByPath(tracks[i], &t, &known), Status::Ok());
    ASSERT_TRUE(known);
    ids[i] = t.id;
  }
  // The right line (16 votes from 13 anchors at 30 s, unchanged), and
  // lines of the other tracks with more votes, where their music isn't.
  const FoundLine r{ids[2], 16, 0, 1, 13, 30};
  const FoundLine w1{ids[1], 22, 3, 1.04, 15, 40}, w2{ids[0], 20, -2, 0.97, 14, 12},
      w3{ids[1], 18, 0, 1, 13, 70};
  auto with = [](FoundLine line, int score, int anchors, double offset) {
    line.score = score;
    line.anchors = anchors;
    line.offset = offset;
    return line;
  };
  struct Case {
    const char* what;
    const Query* excerpt;
    FoundLine last;  // the last stage's best line, not found
    std::vector<FoundLine> candidates;
    int64_t found;  // the track matched, 0 for none
  } cases[] = {
      {"second among the stages' lines", &right, w1, {w1, r}, ids[2]},
      {"third", &right, w1, {w1, w2, r}, ids[2]},
      {"fourth: not looked at", &right, w1, {w1, w2, w3, r}, 0},
      {"too few votes", &right, w1, {w1, with(r, 14, 13, 30)}, 0},
      {"too few anchors", &right, w1, {w1, with(r, 16, 11, 30)}, 0},
      {"3 s from its place", &right, w1, {w1, with(r, 16, 13, 33)}, 0},
      {"the excerpt is unrelated music", &unrelated, w1, {w1, r}, 0},
      {"the last stage's own line", &right, r, {}, ids[2]},
      {"the last stage's own line, unrelated music", &unrelated, r, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MatchResult result;
    result.track = c.last.track;
    result.score = c.last.score;
    result.anchors = c.last.anchors;
    result.offset = c.last.offset;
    result.timeScale = c.last.scale;
    result.skew = std::exp(c.last.shift * kLogUnit) - 1;
    ASSERT_EQ(VerifyWeakLines(catalogue->get(), *c.excerpt, c.candidates, &result), Status::Ok());
    EXPECT_EQ(result.found, c.found != 0);
    EXPECT_EQ(result.verified, c.found != 0);
    if (c.found == 0) {
      EXPECT_EQ(result.track, c.last.track) << "the last stage's answer stays";
      EXPECT_EQ(result.confidence, 0);
      continue;
    }
    EXPECT_EQ(result.track, c.found);
    EXPECT_NEAR(result.offset, 30, 1e-9);
    EXPECT_NEAR(result.timeScale, 1, 1e-9);
    EXPECT_NEAR(result.skew, 0, 1e-9);
    EXPECT_EQ(result.score, 16);
    EXPECT_GT(result.confidence, 0);
    EXPECT_LT(result.confidence, 0.5) << "a verified line is never as sure as a clear one";
    if (c.last.track != c.found) {
      EXPECT_EQ(result.runnerUpTrack, c.last.track);
      EXPECT_EQ(result.runnerUp, c.last.score);
    }
  }
}

}  // namespace
}  // namespace zv::catalogue
