/*
 * Runs JoinClosestSpans over a table of span lists and limits, comparing results exactly, so which
 * neighbours are joined matters as well as how many spans are left.
 */
#include "catalogue/postgres/key_spans.h"

#include <gtest/gtest.h>

namespace zv::catalogue {
namespace {

struct JoinCase {
  const char* what;
  KeySpans spans;
  size_t most;
  KeySpans want;
};

TEST(KeySpans, JoinedAcrossTheSmallestGapsUntilTheyFit) {
  // Among equal gaps the leftmost is joined: four spans 10 apart with a limit of 3 need one join,
  // so {0, 0} and {10, 10} become {0, 10} and the rest stay.
  const std::vector<JoinCase> cases = {
      {"few enough: unchanged", {{0, 1}, {10, 12}, {100, 100}}, 3, {{0, 1}, {10, 12}, {100, 100}}},
      {"one join: the smallest gap",
       {{0, 1}, {50, 60}, {63, 70}, {200, 210}},
       3,
       {{0, 1}, {50, 70}, {200, 210}}},
      {"two joins",
       {{0, 1}, {5, 6}, {50, 60}, {63, 70}, {200, 210}},
       3,
       {{0, 6}, {50, 70}, {200, 210}}},
      {"a join makes the next gap no smaller",
       {{0, 0}, {2, 2}, {4, 4}, {100, 100}},
       2,
       {{0, 4}, {100, 100}}},
      {"equal gaps: only as many joins as needed",
       {{0, 0}, {10, 10}, {20, 20}, {30, 30}},
       3,
       {{0, 10}, {20, 20}, {30, 30}}},
      {"down to one", {{0, 0}, {10, 10}, {1000, 1001}}, 1, {{0, 1001}}},
      {"at least one, even when asked for none", {{0, 0}, {10, 10}}, 0, {{0, 10}}},
      {"none", {}, 4, {}},
  };
  for (const JoinCase& c : cases) {
    // A mismatch doesn't end the loop, so `what` tells which case failed.
    EXPECT_EQ(JoinClosestSpans(c.spans, c.most), c.want) << c.what;
  }
}

}  // namespace
}  // namespace zv::catalogue
