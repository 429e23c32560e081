// Lookup planning on small synthetic pairs and key counts: the ranges of a
// pair (clamped, merged, the neighbouring time steps), the entries they are
// estimated to read, and the pairs chosen within a budget or as a sample by
// the rarity of their keys.
#include "fingerprint/matcher/lookup_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fingerprint/matcher/catalogue_reader.h"

namespace zv::fingerprint {
namespace {

// Only the fields that planning reads are set. RangesOf uses the anchor and time step, Estimate
// the key, so cases about ranges can leave the key at 0.
QueryPair Pair(float anchor, float timeStep, uint32_t key = 0) {
  QueryPair p;
  p.key = key;
  p.anchor = anchor;
  p.timeStep = timeStep;
  return p;
}

// Leaves `probes` empty, which sends RangesOf down its branch without probes. The cases below rely
// on the default maxShift of 11: anchor 100.4 gives 100 - 11 = 89 to 100 + 11 = 111.
MatchOptions Wide(bool steps = true, bool nearer = false) {
  MatchOptions o;
  o.probeTimeSteps = steps;
  o.nearerStepOnly = nearer;
  return o;
}

// A non-empty list makes RangesOf ignore maxShift, probeTimeSteps and nearerStepOnly; each probe
// brings its own shift, radius and scale.
MatchOptions Probes(std::vector<Probe> probes) {
  MatchOptions o;
  o.probes = std::move(probes);
  return o;
}

// Mirrors Range, which has no operator==, so that whole vectors can be compared with EXPECT_EQ.
struct R {
  int step;
  uint32_t lo, hi;
  bool operator==(const R&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing range as step:lo-hi, for
// example 10:89-111.
void PrintTo(const R& r, std::ostream* os) { *os << r.step << ":" << r.lo << "-" << r.hi; }

// Without probes: the pair's own step first, then the neighbours below and
// above; with probes, by step and anchor.
TEST(RangesOf, CoversTheShiftsAndStepsAskedForOnce) {
  constexpr uint32_t kTop = kLogBins - 1;
  struct Case {
    std::string name;
    QueryPair pair;
    MatchOptions options;
    std::vector<R> ranges;
  };
  // Probe cases worked through: shifts 0 and 3 with radius 2 at anchor 100.5 give 98-102 and
  // 95-99, which overlap and merge to 95-102. Shift 5 gives 93-97, which only touches 98 and still
  // merges. A time step of 10.5 lies further than kStepMargin from both neighbours, so it adds no
  // second step; 10.1 and 10.8 do. Shift 40 at anchor 10.5 ends below anchor 0 and is dropped.
  const std::vector<Case> cases = {
      {"its step and both neighbours",
       Pair(100.4f, 10.2f),
       Wide(),
       {{10, 89, 111}, {9, 89, 111}, {11, 89, 111}}},
      {"its own step only", Pair(100.4f, 10.2f), Wide(false), {{10, 89, 111}}},
      {"the nearer step below",
       Pair(100.4f, 10.2f),
       Wide(true, true),
       {{10, 89, 111}, {9, 89, 111}}},
      {"the nearer step above",
       Pair(100.4f, 10.7f),
       Wide(true, true),
       {{10, 89, 111}, {11, 89, 111}}},
      {"clamped at the lowest anchor", Pair(5.0f, 3.5f), Wide(false), {{3, 0, 16}}},
      {"clamped at the highest anchor",
       Pair(kTop - 0.5f, 3.5f),
       Wide(false),
       {{3, kTop - 12, kTop}}},
      {"no step below the first", Pair(50, 0.1f), Wide(), {{0, 39, 61}, {1, 39, 61}}},
      {"no step above the last",
       Pair(50, kTimeSteps - 0.5f),
       Wide(),
       {{kTimeSteps - 1, 39, 61}, {kTimeSteps - 2, 39, 61}}},
      {"overlapping probes merged",
       Pair(100.5f, 10.5f),
       Probes({{0, 2, 1}, {3, 2, 1}}),
       {{10, 95, 102}}},
      {"adjacent probes merged",
       Pair(100.5f, 10.5f),
       Probes({{0, 2, 1}, {5, 2, 1}}),
       {{10, 93, 102}}},
      {"apart probes kept, in order",
       Pair(100.5f, 10.5f),
       Probes({{0, 2, 1}, {-20, 1, 1}}),
       {{10, 98, 102}, {10, 119, 121}}},
      {"a probe near the step below",
       Pair(100.5f, 10.1f),
       Probes({{0, 1, 1}}),
       {{9, 99, 101}, {10, 99, 101}}},
      {"a probe near the step above",
       Pair(100.5f, 10.8f),
       Probes({{0, 1, 1}}),
       {{10, 99, 101}, {11, 99, 101}}},
      {"a probe beyond the anchors", Pair(10.5f, 10.5f), Probes({{40, 2, 1}}), {}},
      // At 0.9 the catalogued speed, the pair's time difference is
      // 0.9 x the catalogued one: TimeStepShift(0.9) = -0.93 steps.
      {"a probe at time scale 0.9", Pair(100.5f, 10.5f), Probes({{0, 1, 0.9}}), {{9, 99, 101}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Range> out = {{7, 7, 7}};  // replaced, not appended to
    RangesOf(c.pair, c.options, &out);
    std::vector<R> got;
    // The order is kept, so the comparison checks it as well as the ranges themselves.
    for (const Range& r : out) got.push_back({r.step, r.lo, r.hi});
    EXPECT_EQ(got, c.ranges);
  }
}

// Key counts where key group g holds `perAnchor` entries per anchor.
std::vector<uint32_t> Counts(const std::vector<std::pair<uint32_t, uint32_t>>& perAnchor) {
  // One count for each key group, so every group that Estimate computes is in bounds and those not
  // named count as empty.
  std::vector<uint32_t> counts(kKeyGroups, 0);
  // Estimate divides a group's count by its width of 16 anchors, so storing n x 16 makes each
  // anchor contribute exactly n.
  for (auto [group, n] : perAnchor) counts[group] = n << kCountShift;
  return counts;
}

// Must form the index just as Estimate does, or the counts would land in groups it never reads.
uint32_t GroupOf(uint32_t key, int step, int anchor) {
  return WithFields(key, step, anchor) >> kCountShift;
}

TEST(Estimate, SpreadsAGroupsEntriesOverItsAnchors) {
  // The 5 is placed above the anchor and time step bits, leaving those for WithFields to fill.
  constexpr uint32_t kKey = 5u << (kAnchorBits + kTimeStepBits);
  constexpr int kWidth = 1 << kCountShift;
  // At step 4, anchors 0-15 hold 1 entry each and 16-31 hold 3; at step 5, anchors 0-15 hold 10.
  const std::vector<uint32_t> counts =
      Counts({{GroupOf(kKey, 4, 0), 1}, {GroupOf(kKey, 4, kWidth), 3}, {GroupOf(kKey, 5, 0), 10}});
  struct Case {
    std::string name;
    std::vector<Range> ranges;
    double entries;
  };
  // Half of two groups is anchors 8-23: 8 x 1 + 8 x 3 = 32 entries. Anchors 2-4 at step 5 give 3 x
  // 10 = 30.
  const std::vector<Case> cases = {
      {"nothing", {}, 0},
      {"one anchor", {{4, 0, 0}}, 1},
      {"a whole group", {{4, 0, kWidth - 1}}, kWidth},
      {"half of two groups",
       {{4, kWidth / 2, kWidth + kWidth / 2 - 1}},
       kWidth / 2 * 1 + kWidth / 2 * 3},
      {"another step", {{5, 2, 4}}, 30},
      {"two ranges", {{4, 0, 0}, {5, 0, 0}}, 11},
      {"an empty group", {{6, 0, kWidth - 1}}, 0},
  };
  // Estimate takes only the key from the pair; steps and anchors come from the ranges, so the
  // zeros here don't matter.
  const QueryPair pair = Pair(0, 0, kKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(Estimate(pair, c.ranges, counts), c.entries);
  }
}

TEST(PlanLookups, KeepsTheBudgetWithTheRarestKeys) {
  // Three pairs, one anchor each at time step 3: 100, 10 and 1000 entries.
  Query query;
  std::vector<std::pair<uint32_t, uint32_t>> perAnchor;
  const uint32_t entries[] = {100, 10, 1000};
  for (uint32_t k = 0; k < 3; ++k) {
    const uint32_t key = (k + 1) << (kAnchorBits + kTimeStepBits);
    // Distinct keys keep the three pairs in separate key groups, so no pair's estimate includes
    // another's entries.
    query.pairs.push_back(Pair(40.5f, 3.5f, key));
    perAnchor.push_back({GroupOf(key, 3, 40), entries[k]});
  }
  const std::vector<uint32_t> counts = Counts(perAnchor);
  uint64_t total = 0;
  for (uint32_t n : counts) total += n;
  struct Case {
    std::string name;
    int64_t budget;
    int stride;
    // Passed separately from the counts, so a case can claim a catalogue smaller than its budget
    // while the estimates stay the same.
    uint64_t catalogued;  // entries the catalogue holds
    std::vector<size_t> chosen;
    double estimate;
    bool rarest;
    bool byRarity = false;  // MatchOptions::rarestSample
  };
  // With stride 2 and budget 1000, pairs 0 and 2 would read 100 + 1000 = 1100, which is over. The
  // pairs are then taken by rising estimate: 10, then 110, and adding 1000 would pass the limit,
  // so pairs 0 and 1 remain, listed by index. An estimate equal to the budget, as with 1110, is
  // still within it. Without a budget the function returns before estimating, hence 0.
  const std::vector<Case> cases = {
      {"no budget", 0, 1, total, {0, 1, 2}, 0, false},
      {"a small catalogue is read whole, its entries estimated",
       2000000,
       1,
       1000,
       {0, 1, 2},
       1110,
       false},
      {"a small catalogue over the budget is still read whole",
       150,
       1,
       100,
       {0, 1, 2},
       1110,
       false},
      {"within the budget", 1110, 1, total, {0, 1, 2}, 1110, false},
      {"the rarest keys within it", 150, 1, total, {0, 1}, 110, true},
      {"the rarest key only", 50, 1, total, {1}, 10, true},
      {"a stride within it", 1100, 2, total, {0, 2}, 1100, false},
      {"a stride over it: the rarest of all", 1000, 2, total, {0, 1}, 110, true},
      // A sample by rarity reads no more than every stride-th pair would
      // (pairs 0 and 2: 1100 entries), with more pairs when keys are rare.
      {"a sample by rarity: two pairs for the stride's two",
       2000000,
       2,
       total,
       {0, 1},
       110,
       false,
       true},
      {"a sparser sample by rarity: the rarest pair for the stride's one",
       2000000,
       3,
       total,
       {1},
       10,
       false,
       true},
      {"a sample by rarity without a stride is every pair",
       2000000,
       1,
       total,
       {0, 1, 2},
       1110,
       false,
       true},
      {"a sample by rarity over the budget keeps the budget", 50, 2, total, {1}, 10, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchOptions options = Wide(false);
    // With no shift and no neighbouring steps, each pair reads the single anchor 40 at step 3, so
    // its estimate is exactly its number in `entries`.
    options.maxShift = 0;
    options.budget = c.budget;
    options.pairStride = c.stride;
    options.rarestSample = c.byRarity;
    LookupPlan plan;
    PlanLookups(query, options, counts, c.catalogued, &plan);
    EXPECT_EQ(plan.chosen, c.chosen);
    EXPECT_DOUBLE_EQ(plan.estimate, c.estimate);
    // True only when the budget forced the choice; a sample by rarity that stays within the budget
    // leaves it false.
    EXPECT_EQ(plan.rarest, c.rarest);
  }
}

}  // namespace
}  // namespace zv::fingerprint
