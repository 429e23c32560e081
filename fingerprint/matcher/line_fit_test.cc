// Line fitting on small synthetic vote sets: exact and time-scaled lines,
// noise around them, repeated votes, scales out of range and ties.
#include "fingerprint/matcher/line_fit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace zv::fingerprint {
namespace {

// Votes of track 1 on reference = offset + scale x query, one every `every`
// query frames from 0 to `last`, with frequency shift `shift` and a hash
// per vote.
std::vector<Vote> OnLine(double offset, double scale, int last, int every = 4, float shift = 0,
                         uint32_t firstHash = 0) {
  std::vector<Vote> votes;
  for (int q = 0; q <= last; q += every) {
    const int32_t ref = static_cast<int32_t>(std::lround(offset + scale * q));
    votes.push_back({1, q, ref, shift, firstHash + static_cast<uint32_t>(q)});
  }
  return votes;
}

std::vector<Vote> Join(std::vector<Vote> a, const std::vector<Vote>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(FitLine, FindsTheLineThroughTheMostVotes) {
  // Chance votes: scattered far from every line through the others.
  std::vector<Vote> noise;
  for (int i = 0; i < 12; ++i) noise.push_back({1, 37 * i % 700, 5000 + 911 * i, 3, 9000u + i});
  struct Case {
    std::string name;
    std::vector<Vote> votes;
    double maxScale;
    int score;
    double scale, offset, shift;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, 0.115, 0, 1, 0, 0},
      {"unchanged", OnLine(100, 1, 720), 0.115, 181, 1, 100, 0},
      {"faster, scale 1.05", OnLine(200, 1.05, 720), 0.115, 181, 1.05, 200, 0},
      {"slower, scale 0.9", OnLine(3000, 0.9, 720), 0.115, 181, 0.9, 3000, 0},
      {"noise beside the line", Join(OnLine(100, 1, 720), noise), 0.115, 181, 1, 100, 0},
      {"the larger of two lines", Join(OnLine(500, 1, 400, 8), OnLine(100, 1.02, 720, 4, 0, 5000)),
       0.115, 181, 1.02, 100, 0},
      {"the shift is the votes' mean",
       Join(OnLine(100, 1, 720, 8, 1.0f), OnLine(100, 1, 720, 8, 2.0f, 4)), 0.115, 182, 1, 100,
       1.5},
      // One query frame: every scale fits as well; the one nearest 1 wins.
      {"every scale as good",
       {{1, 0, 50, 0, 1}, {1, 0, 51, 0, 2}, {1, 0, 52, 0, 3}},
       0.115,
       3,
       1,
       51,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Line line = FitLine(c.votes, c.maxScale);
    EXPECT_EQ(line.score, c.score);
    // Over 720 frames, the scale one step nearer 1 stays within the
    // tolerance of every vote too, and wins the tie.
    EXPECT_NEAR(line.scale, c.scale, kScaleStep * 1.001);
    EXPECT_LE(std::fabs(line.scale - 1), std::fabs(c.scale - 1) + 1e-9);
    EXPECT_NEAR(line.offset, c.offset, kLineTolerance);
    EXPECT_NEAR(line.shift, c.shift, 1e-6);
  }
}

TEST(FitLine, CountsVotesAndAnchorsOnceAndOnlyWithinTheScalesSearched) {
  const std::vector<Vote> line = OnLine(100, 1, 400);
  // The same (query frame, reference frame, hash) again, as when two
  // overlapping lookups return one entry twice: counted once. Another hash
  // at the same frames is another vote.
  std::vector<Vote> twice = Join(line, line);
  EXPECT_EQ(FitLine(twice, 0.115).score, static_cast<int>(line.size()));
  EXPECT_EQ(FitLine(twice, 0.115).anchors, static_cast<int>(line.size()));
  // Another hash at the same frames (one anchor coincidence sharing two
  // pairs) is another vote, and the same anchor coincidence.
  std::vector<Vote> otherHash = Join(line, OnLine(100, 1, 400, 4, 0, 100000));
  EXPECT_EQ(FitLine(otherHash, 0.115).score, 2 * static_cast<int>(line.size()));
  EXPECT_EQ(FitLine(otherHash, 0.115).anchors, static_cast<int>(line.size()));
  // The same query frame at two reference frames on the line (within its
  // tolerance): two coincidences.
  const std::vector<Vote> pair = {{1, 10, 110, 0, 1}, {1, 10, 111, 0, 2}, {1, 20, 120, 0, 3}};
  EXPECT_EQ(FitLine(pair, 0.115).score, 3);
  EXPECT_EQ(FitLine(pair, 0.115).anchors, 3);
  // A line at scale 1.2 lies outside 1 +/- 0.115: only a stretch of it fits.
  const std::vector<Vote> steep = OnLine(100, 1.2, 720);
  EXPECT_LT(FitLine(steep, 0.115).score, static_cast<int>(steep.size()) / 4);
  EXPECT_EQ(FitLine(steep, 0.2).score, static_cast<int>(steep.size()));
  // The narrow search (scales 1 +/- 0.01) still follows a line at 1.0075.
  const std::vector<Vote> slight = OnLine(100, 1.0075, 720);
  EXPECT_EQ(FitLine(slight, 0.01).score, static_cast<int>(slight.size()));
}

}  // namespace
}  // namespace zv::fingerprint
