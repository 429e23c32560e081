// A stage's answer from its ranked lines: when the best line is a match,
// by its votes or its anchor coincidences against the runner-up's.
#include "fingerprint/matcher/search_stage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zv::fingerprint {
namespace {

Line LineOf(int score, int anchors) {
  Line line;
  line.score = score;
  line.anchors = anchors;
  return line;
}

TEST(DecideAnswer, ABestLineIsClearByVotesByMarginOrByAnchors) {
  struct Case {
    std::string name;
    Line best, second;
    bool found;
  };
  // Runners-up below the score at which two tracks are taken to play at
  // once: the answer needs nothing from the catalogue.
  const std::vector<Case> cases = {
      {"twice the runner-up's votes", LineOf(20, 18), LineOf(10, 9), true},
      {"below the minimum score", LineOf(9, 9), LineOf(0, 0), false},
      {"no runner-up", LineOf(10, 10), Line{}, true},
      // A room's chance lines: many votes from few anchor coincidences.
      {"votes close, anchors twice", LineOf(33, 27), LineOf(22, 11), true},
      // Music outside the catalogue: as clear by its anchors, but few.
      {"anchors twice but few", LineOf(16, 12), LineOf(12, 5), false},
      {"anchors twice, just enough", LineOf(24, 18), LineOf(16, 9), true},
      {"votes close, anchors close", LineOf(33, 20), LineOf(22, 11), false},
      {"votes and anchors close", LineOf(28, 20), LineOf(27, 19), false},
  };
  MatchOptions options;  // minScore 10
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ranking ranking;
    ranking.best = c.best;
    ranking.bestTrack = 7;
    ranking.second = c.second;
    ranking.secondTrack = c.second.score > 0 ? 8 : 0;
    MatchResult result;
    const Status decided = DecideAnswer(nullptr, Query{}, options, ranking, &result);
    ASSERT_TRUE(decided.ok()) << decided.message();
    EXPECT_EQ(result.found, c.found);
    EXPECT_EQ(result.track, 7);
    EXPECT_EQ(result.score, c.best.score);
    EXPECT_EQ(result.runnerUp, c.second.score);
    EXPECT_EQ(result.anchors, c.best.anchors);
    EXPECT_EQ(result.runnerUpAnchors, c.second.anchors);
    if (c.found) {
      EXPECT_GT(result.confidence, 0);
      EXPECT_LE(result.confidence, 1);
    } else {
      EXPECT_EQ(result.confidence, 0);
    }
  }
}

}  // namespace
}  // namespace zv::fingerprint
