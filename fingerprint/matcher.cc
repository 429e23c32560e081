#include "fingerprint/matcher.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace zv::fingerprint {
namespace {

constexpr int kCandidates = 10;
constexpr double kMaxScale = 1.115, kScaleStep = 0.0025;
constexpr double kLineTolerance = 2.5;  // frames off the line that still count

struct Vote {
  int64_t track;
  int32_t queryFrame;
  int32_t referenceFrame;
  float shift;  // query log frequency - reference log frequency
  uint32_t hash;
};

struct Line {
  int score = 0;
  double scale = 1, offset = 0, shift = 0;
};

// The line through the most votes of one track (all with one shift).
Line FitLine(const std::vector<Vote>& votes) {
  Line best;
  std::vector<double> offsets(votes.size());
  // From 1 outwards, so a tie keeps the scale nearest to 1.
  const int steps = static_cast<int>(std::lround((kMaxScale - 1) / kScaleStep));
  for (int n = 0; n <= 2 * steps; ++n) {
    const double scale = 1 + ((n + 1) / 2) * (n % 2 ? kScaleStep : -kScaleStep);
    for (size_t i = 0; i < votes.size(); ++i) {
      offsets[i] = votes[i].referenceFrame - scale * votes[i].queryFrame;
    }
    std::sort(offsets.begin(), offsets.end());
    size_t begin = 0;
    for (size_t end = 0; end < offsets.size(); ++end) {
      while (offsets[end] - offsets[begin] > 2 * kLineTolerance) ++begin;
      int count = static_cast<int>(end - begin + 1);
      if (count > best.score) {
        best.score = count;
        best.scale = scale;
        best.offset = 0.5 * (offsets[begin] + offsets[end]);
      }
    }
  }
  // Count the votes on the line once per (query frame, reference frame,
  // hash), and average their frequency shift.
  std::vector<const Vote*> on;
  for (const auto& v : votes) {
    if (std::fabs(v.referenceFrame - (best.offset + best.scale * v.queryFrame)) <= kLineTolerance) {
      on.push_back(&v);
    }
  }
  std::sort(on.begin(), on.end(), [](const Vote* a, const Vote* b) {
    if (a->queryFrame != b->queryFrame) return a->queryFrame < b->queryFrame;
    if (a->referenceFrame != b->referenceFrame) return a->referenceFrame < b->referenceFrame;
    return a->hash < b->hash;
  });
  on.erase(std::unique(on.begin(), on.end(),
                       [](const Vote* a, const Vote* b) {
                         return a->queryFrame == b->queryFrame &&
                                a->referenceFrame == b->referenceFrame && a->hash == b->hash;
                       }),
           on.end());
  best.score = static_cast<int>(on.size());
  double sum = 0;
  for (const Vote* v : on) sum += v->shift;
  best.shift = on.empty() ? 0 : sum / on.size();
  return best;
}

}  // namespace

bool FindMatch(Catalogue* catalogue, const std::vector<QueryPair>& pairs,
               const MatchOptions& options, MatchResult* result, std::string* error) {
  *result = MatchResult{};
  std::vector<Vote> votes;
  std::vector<Hit> hits;
  for (const auto& pair : pairs) {
    const int step = static_cast<int>(std::floor(pair.timeStep));
    const int anchor = static_cast<int>(std::floor(pair.anchor));
    const uint32_t lo = static_cast<uint32_t>(std::max(0, anchor - options.maxShift));
    const uint32_t hi = static_cast<uint32_t>(std::min(kLogBins - 1, anchor + options.maxShift));
    const int spread = options.probeTimeSteps ? 1 : 0;
    for (int s = std::max(0, step - spread); s <= std::min(kTimeSteps - 1, step + spread); ++s) {
      hits.clear();
      if (!catalogue->Lookup(WithFields(pair.key, s, lo), WithFields(pair.key, s, hi), &hits,
                             error)) {
        return false;
      }
      ++result->lookups;
      result->hits += static_cast<int64_t>(hits.size());
      for (const auto& hit : hits) {
        const float reference = static_cast<float>(hit.hash & kAnchorMask) + 0.5f;
        votes.push_back({hit.track, pair.frame, hit.frame, pair.anchor - reference, hit.hash});
      }
    }
  }
  if (votes.empty()) return true;

  // Candidates: the tracks with the most votes at one shift (+/-1 unit).
  std::sort(votes.begin(), votes.end(),
            [](const Vote& a, const Vote& b) { return a.track < b.track; });
  struct Candidate {
    int64_t track;
    int count;
    int shift;
    size_t begin, end;
  };
  std::vector<Candidate> candidates;
  const int width = 2 * options.maxShift + 3;
  std::vector<int> histogram(width);
  for (size_t begin = 0; begin < votes.size();) {
    size_t end = begin;
    while (end < votes.size() && votes[end].track == votes[begin].track) ++end;
    std::fill(histogram.begin(), histogram.end(), 0);
    for (size_t i = begin; i < end; ++i) {
      int k = static_cast<int>(std::lround(votes[i].shift)) + options.maxShift + 1;
      if (k >= 0 && k < width) ++histogram[k];
    }
    Candidate c{votes[begin].track, 0, 0, begin, end};
    for (int k = 1; k + 1 < width; ++k) {
      int sum = histogram[k - 1] + histogram[k] + histogram[k + 1];
      if (sum > c.count) {
        c.count = sum;
        c.shift = k - options.maxShift - 1;
      }
    }
    if (c.count >= options.minScore / 2) candidates.push_back(c);
    begin = end;
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.count > b.count; });
  if (candidates.size() > kCandidates) candidates.resize(kCandidates);

  Line best, second;
  int64_t bestTrack = 0;
  std::vector<Vote> near;
  for (const auto& c : candidates) {
    if (c.count <= second.score) break;  // can't beat the two best any more
    near.clear();
    for (size_t i = c.begin; i < c.end; ++i) {
      if (std::fabs(votes[i].shift - c.shift) <= 1.5f) near.push_back(votes[i]);
    }
    Line line = FitLine(near);
    if (line.score > best.score) {
      second = best;
      best = line;
      bestTrack = c.track;
    } else if (line.score > second.score) {
      second = line;
    }
  }
  result->track = bestTrack;
  result->score = best.score;
  result->runnerUp = second.score;
  result->skew = std::exp(best.shift * kLogUnit) - 1;
  result->timeScale = best.scale;
  result->offset = best.offset * kFrameSeconds;
  result->found =
      bestTrack != 0 && best.score >= options.minScore && best.score >= 2 * second.score;
  if (result->found) {
    const double strength = 1 - std::exp2(-static_cast<double>(best.score) / options.minScore);
    const double margin = static_cast<double>(best.score - second.score) / best.score;
    result->confidence = std::clamp(strength * margin, 0.0, 1.0);
  }
  return true;
}

bool Identify(Catalogue* catalogue, const std::vector<QueryPair>& pairs, MatchResult* result,
              std::string* error) {
  MatchOptions narrow;
  narrow.maxShift = 2;
  narrow.probeTimeSteps = false;
  if (!FindMatch(catalogue, pairs, narrow, result, error)) return false;
  if (result->found && result->score >= 2 * narrow.minScore &&
      result->score >= 3 * result->runnerUp) {
    return true;
  }
  const int64_t lookups = result->lookups, hits = result->hits;
  if (!FindMatch(catalogue, pairs, MatchOptions{}, result, error)) return false;
  result->lookups += lookups;
  result->hits += hits;
  return true;
}

}  // namespace zv::fingerprint
