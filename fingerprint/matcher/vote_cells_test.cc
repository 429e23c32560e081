// CellCounts: the counts of every cell, however many cells a stage's votes
// fall in (the table grows from a small start) and after a reset, and the
// largest of them.
#include "fingerprint/matcher/vote_cells.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

namespace zv::fingerprint {
namespace {

TEST(CellCountsTest, CountsEveryCellAsItGrows) {
  const struct {
    const char* name;
    size_t votes;  // votes the table is reset for
    int cells;     // distinct cells the votes fall in
  } cases[] = {
      {"no cells", 0, 0},
      {"fewer cells than the first size", 100000, 50},
      {"many more cells than the first size", 100000, 40000},
      {"more cells than the reset said votes", 10, 3000},
  };
  CellCounts counts;
  std::mt19937_64 random(7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counts.Reset(c.votes);
    std::map<uint64_t, int> want;
    for (int i = 0; i < c.cells; ++i) {
      // Keys as CellOf makes them: a track, then neighbouring offset cells.
      const uint64_t key = (random() % 500) << kCellBits | random() % 3000;
      const int n = 1 + static_cast<int>(random() % 3);
      for (int k = 0; k < n; ++k) counts.Add(key);
      want[key] += n;
    }
    std::map<uint64_t, int> got;
    counts.ForEach([&](uint64_t key, int n) { got[key] += n; });
    EXPECT_EQ(got, want);
    int most = 0;
    for (const auto& [key, n] : want) {
      EXPECT_EQ(counts.Get(key), n);
      most = std::max(most, n);
    }
    EXPECT_EQ(counts.Most(), most);
    EXPECT_EQ(counts.Get(uint64_t{501} << kCellBits), 0);
  }
}

}  // namespace
}  // namespace zv::fingerprint
