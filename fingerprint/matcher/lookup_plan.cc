#include "fingerprint/matcher/lookup_plan.h"

#include <algorithm>
#include <cmath>

#include "fingerprint/matcher/catalogue_reader.h"

namespace zv::fingerprint {
namespace {

// With nearerStepOnly, the neighbouring time step looked up is the lower
// one when the pair lies in the lower half of its step, else the upper one.
constexpr double kHalfStep = 0.5;

}  // namespace

void RangesOf(const QueryPair& pair, const MatchOptions& options, std::vector<Range>* out) {
  out->clear();
  const int anchor = static_cast<int>(std::floor(pair.anchor));
  auto add = [&](int step, int lo, int hi) {
    lo = std::max(lo, 0);
    hi = std::min(hi, kLogBins - 1);
    if (step < 0 || step >= kTimeSteps || lo > hi) return;
    out->push_back({step, static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)});
  };
  if (options.probes.empty()) {
    const int step = static_cast<int>(std::floor(pair.timeStep));
    const int lo = anchor - options.maxShift, hi = anchor + options.maxShift;
    add(step, lo, hi);
    if (!options.probeTimeSteps) return;
    const bool low = pair.timeStep - step < kHalfStep;
    if (!options.nearerStepOnly || low) add(step - 1, lo, hi);
    if (!options.nearerStepOnly || !low) add(step + 1, lo, hi);
    return;
  }
  for (const Probe& probe : options.probes) {
    const int centre = static_cast<int>(std::floor(pair.anchor - probe.shift));
    const double step = pair.timeStep + TimeStepShift(probe.scale);
    const int s = static_cast<int>(std::floor(step));
    add(s, centre - probe.radius, centre + probe.radius);
    // The neighbouring step when the pair lies near it: the peaks' frames
    // jitter by a frame.
    if (step - s < kStepMargin) add(s - 1, centre - probe.radius, centre + probe.radius);
    if (step - s > 1 - kStepMargin) add(s + 1, centre - probe.radius, centre + probe.radius);
  }
  std::sort(out->begin(), out->end(), [](const Range& a, const Range& b) {
    return a.step != b.step ? a.step < b.step : a.lo < b.lo;
  });
  size_t kept = 0;
  for (size_t i = 1; i < out->size(); ++i) {
    Range& last = (*out)[kept];
    const Range& r = (*out)[i];
    if (r.step == last.step && r.lo <= last.hi + 1) {
      last.hi = std::max(last.hi, r.hi);
    } else {
      (*out)[++kept] = r;
    }
  }
  if (!out->empty()) out->resize(kept + 1);
}

double Estimate(const QueryPair& pair, const std::vector<Range>& ranges,
                const std::vector<uint32_t>& counts) {
  constexpr int kWidth = 1 << kCountShift;
  double sum = 0;
  for (const Range& r : ranges) {
    for (uint32_t band = r.lo >> kCountShift; band <= r.hi >> kCountShift; ++band) {
      const uint32_t first = band << kCountShift, last = first + kWidth - 1;
      const uint32_t group = WithFields(pair.key, r.step, static_cast<int>(first)) >> kCountShift;
      const uint32_t overlap = std::min(last, r.hi) - std::max(first, r.lo) + 1;
      if (group < counts.size()) sum += static_cast<double>(counts[group]) * overlap / kWidth;
    }
  }
  return sum;
}

void PlanLookups(const Query& query, const MatchOptions& options,
                 const std::vector<uint32_t>& counts, uint64_t entries, LookupPlan* plan) {
  std::vector<size_t>& chosen = plan->chosen;
  chosen.clear();
  plan->rarest = false;
  const size_t stride = static_cast<size_t>(std::max(1, options.pairStride));
  for (size_t p = 0; p < query.pairs.size(); p += stride) chosen.push_back(p);
  plan->estimate = 0;
  if (options.budget <= 0 || counts.empty()) return;
  auto& estimates = plan->estimates;
  estimates.clear();
  double sampled = 0;
  for (size_t p = 0; p < query.pairs.size(); ++p) {
    RangesOf(query.pairs[p], options, &plan->ranges);
    const double e = Estimate(query.pairs[p], plan->ranges, counts);
    estimates.push_back({e, p});
    if (p % stride == 0) sampled += e;
  }
  plan->estimate = sampled;
  // A catalogue that holds fewer entries than the budget is read as it is
  // (the estimate still sizes the stage's votes), unless a sample by rarity
  // is asked for: then the rarest pairs, up to what the strided sample
  // reads.
  const bool overBudget = entries > static_cast<uint64_t>(options.budget) &&
                          sampled > static_cast<double>(options.budget);
  const bool byRarity = options.rarestSample && stride > 1;
  if (!overBudget && !byRarity) return;
  const double limit = overBudget ? static_cast<double>(options.budget) : sampled;
  std::sort(estimates.begin(), estimates.end());
  chosen.clear();
  plan->rarest = overBudget;
  double total = 0;
  for (const auto& [e, p] : estimates) {
    if (total + e > limit) break;
    total += e;
    chosen.push_back(p);
  }
  plan->estimate = total;
  std::sort(chosen.begin(), chosen.end());
}

}  // namespace zv::fingerprint
