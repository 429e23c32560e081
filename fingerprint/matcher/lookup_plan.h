// Planning a search stage's lookups: which anchor ranges at which time
// steps each of the excerpt's pairs is looked up over, how many index
// entries that returns (by the catalogue's key counts), and which pairs are
// looked up when all of them would read more than the stage's budget.
//
// Internal to the matcher. Threads: any; a LookupPlan is used by one thread.
#ifndef ZV_FINGERPRINT_MATCHER_LOOKUP_PLAN_H_
#define ZV_FINGERPRINT_MATCHER_LOOKUP_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fingerprint/fingerprint.h"
#include "fingerprint/matcher/matcher.h"

namespace zv::fingerprint {

// A probe's pair is also looked up at the neighbouring time step when it
// lies within kStepMargin of it: the peaks' frames jitter by a frame.
constexpr double kStepMargin = 0.3;

// A run of anchors lo ..hi (both included) at one time step.
struct Range {
  int step;
  uint32_t lo, hi;
};

// The ranges to look up for `pair` under `options`, within the
// fingerprint's anchors and time steps, so that no index entry is returned
// twice. Without probes: the pair's own step, then the step below and the
// one above as asked for. With probes: ordered by step and anchor,
// overlapping and adjacent ones merged. (The order is the order of the
// votes, on which ties between lines are decided.)
void RangesOf(const QueryPair& pair, const MatchOptions& options, std::vector<Range>* out);

// How many index entries the lookups of `ranges` for `pair` return, by the
// counts of their key groups (CatalogueReader::KeyCounts), taking a group's
// entries as spread evenly over its anchors.
double Estimate(const QueryPair& pair, const std::vector<Range>& ranges,
                const std::vector<uint32_t>& counts);

// The pairs one stage looks up.
struct LookupPlan {
  std::vector<size_t> chosen;  // indices into the query's pairs, ascending
  double estimate = 0;         // entries they read by the counts (0: no budget or counts)
  bool rarest = false;         // chosen by their keys' counts, to keep the budget
  std::vector<std::pair<double, size_t>> estimates;  // work space: (entries, pair)
  std::vector<Range> ranges;                         // work space
};

// Plans `query`'s lookups: every options.pairStride-th pair, unless a
// budget is set, the catalogue holds more than `entries` (the sum of
// `counts`) and those pairs would read more than the budget; then the pairs
// of rarest keys, from all of them, as many as the budget allows.
void PlanLookups(const Query& query, const MatchOptions& options,
                 const std::vector<uint32_t>& counts, uint64_t entries, LookupPlan* plan);

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_MATCHER_LOOKUP_PLAN_H_
