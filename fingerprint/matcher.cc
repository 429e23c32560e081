#include "fingerprint/matcher.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace zv::fingerprint {
namespace {

constexpr int kCandidates = 10;
constexpr int kMinMargin = 25;
constexpr double kShiftCell = 2;  // log-frequency units
constexpr int kOffsetCell = 96;   // frames: 1.5 s
constexpr double kScaleStep = 0.0025;
constexpr double kLineTolerance = 2.5;  // frames off the line that still count

struct Vote {
  int64_t track;
  int32_t queryFrame;
  int32_t referenceFrame;
  float shift;  // query log frequency - reference log frequency
  uint32_t hash;
};

// A cell of votes as one key: the track above kCellBits, then the shift
// cell and the offset cell, each biased to be non-negative. Track ids of a
// catalogue are row numbers, far below 2^40.
constexpr int kOffsetBits = 17;
constexpr int kShiftBits = 7;
constexpr int kCellBits = kOffsetBits + kShiftBits;
constexpr uint64_t kOffsetMask = (1u << kOffsetBits) - 1, kShiftMask = (1u << kShiftBits) - 1;
constexpr int kOffsetBias = 1 << (kOffsetBits - 1), kShiftBias = 1 << (kShiftBits - 1);

uint64_t CellOf(const Vote& v) {
  const int64_t shiftCell =
      std::clamp<int64_t>(std::lround(v.shift / kShiftCell) + kShiftBias, 0, kShiftMask);
  const int64_t offsetCell =
      std::clamp<int64_t>(static_cast<int64_t>(std::floor((v.referenceFrame - v.queryFrame) /
                                                          static_cast<double>(kOffsetCell))) +
                              kOffsetBias,
                          0, kOffsetMask - 1);
  return static_cast<uint64_t>(v.track) << kCellBits |
         static_cast<uint64_t>(shiftCell) << kOffsetBits | static_cast<uint64_t>(offsetCell);
}

// Counts per cell: an open-addressing table sized for `n` keys.
class CellCounts {
 public:
  explicit CellCounts(size_t n) {
    size_t size = 64;
    while (size < 2 * n) size *= 2;
    keys_.assign(size, kEmpty);
    counts_.assign(size, 0);
    mask_ = size - 1;
  }
  void Add(uint64_t key) { ++counts_[Slot(key)]; }
  int Get(uint64_t key) const {
    const size_t slot = Find(key);
    return keys_[slot] == key ? counts_[slot] : 0;
  }
  template <typename F>
  void ForEach(F f) const {
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] != kEmpty) f(keys_[i], counts_[i]);
    }
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};
  size_t Find(uint64_t key) const {
    size_t slot = (key * 0x9E3779B97F4A7C15ull) >> 20 & mask_;
    while (keys_[slot] != kEmpty && keys_[slot] != key) slot = (slot + 1) & mask_;
    return slot;
  }
  size_t Slot(uint64_t key) {
    const size_t slot = Find(key);
    keys_[slot] = key;
    return slot;
  }
  std::vector<uint64_t> keys_;
  std::vector<int> counts_;
  size_t mask_ = 0;
};

struct Candidate {
  int64_t track;
  int count;
  uint64_t cell;
};

struct Line {
  int score = 0;
  double scale = 1, offset = 0, shift = 0;
};

// The line through the most votes of one track (all with one shift), for
// time scales within 1 +/- maxScale. Offsets are counted in bins of
// 2 x kLineTolerance frames, a pair of neighbouring bins at a time.
Line FitLine(const std::vector<Vote>& votes, double maxScale) {
  Line best;
  if (votes.empty()) return best;
  int32_t minRef = votes[0].referenceFrame, maxRef = minRef, maxQuery = 0;
  for (const auto& v : votes) {
    minRef = std::min(minRef, v.referenceFrame);
    maxRef = std::max(maxRef, v.referenceFrame);
    maxQuery = std::max(maxQuery, v.queryFrame);
  }
  const double width = kLineTolerance;
  const double base = minRef - (1 + maxScale) * maxQuery - width;
  const size_t bins = static_cast<size_t>((maxRef - base) / width) + 3;
  std::vector<int> count(bins, 0);
  std::vector<size_t> binOf(votes.size());
  // From 1 outwards, so a tie keeps the scale nearest to 1.
  const int steps = static_cast<int>(std::lround(maxScale / kScaleStep));
  for (int n = 0; n <= 2 * steps; ++n) {
    const double scale = 1 + ((n + 1) / 2) * (n % 2 ? kScaleStep : -kScaleStep);
    int top = 0;
    size_t topBin = 0;
    for (size_t i = 0; i < votes.size(); ++i) {
      const double offset = votes[i].referenceFrame - scale * votes[i].queryFrame;
      const size_t b = static_cast<size_t>((offset - base) / width) + 1;
      binOf[i] = b;
      const int c = ++count[b];
      const int left = c + count[b - 1], right = c + count[b + 1];
      if (left > top) {
        top = left;
        topBin = b - 1;
      }
      if (right > top) {
        top = right;
        topBin = b;
      }
    }
    for (size_t i = 0; i < votes.size(); ++i) count[binOf[i]] = 0;
    if (top > best.score) {
      best.score = top;
      best.scale = scale;
      best.offset = base + (topBin - 1 + 1.0) * width;  // centre of the bin pair
    }
  }
  // Recentre the offset on the votes in the winning window.
  double offsetSum = 0;
  int within = 0;
  for (const auto& v : votes) {
    const double offset = v.referenceFrame - best.scale * v.queryFrame;
    if (std::fabs(offset - best.offset) <= width) {
      offsetSum += offset;
      ++within;
    }
  }
  if (within > 0) best.offset = offsetSum / within;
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
  votes.reserve(pairs.size() * (options.probeTimeSteps ? 256 : 32));
  std::vector<Hit> hits;
  hits.reserve(256);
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

  // Candidates: the tracks with the most votes in one cell of frequency
  // shift (kShiftCell units) and time offset (kOffsetCell frames), counted
  // with the next offset cell so a line drifting over the excerpt (a tempo
  // change) still falls in one window. Cells are counted in a hash table:
  // no sort of the votes.
  CellCounts counts(votes.size());
  for (const Vote& v : votes) counts.Add(CellOf(v));
  std::vector<Candidate> candidates;
  std::unordered_map<int64_t, size_t> candidateOf;
  counts.ForEach([&](uint64_t cell, int count) {
    const int total = count + counts.Get(cell + 1);
    if (total < options.minScore / 2) return;
    const int64_t track = static_cast<int64_t>(cell >> kCellBits);
    auto [it, added] = candidateOf.emplace(track, candidates.size());
    if (added) {
      candidates.push_back({track, total, cell});
      return;
    }
    Candidate& c = candidates[it->second];
    if (total > c.count || (total == c.count && cell < c.cell)) c = {track, total, cell};
  });
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.count != b.count ? a.count > b.count : a.track < b.track;
  });
  if (candidates.size() > kCandidates) candidates.resize(kCandidates);

  Line best, second;
  int64_t bestTrack = 0;
  std::vector<Vote> near;
  for (const auto& c : candidates) {
    if (c.count <= second.score) break;  // can't beat the two best any more
    near.clear();
    const int shiftCell = static_cast<int>((c.cell >> kOffsetBits) & kShiftMask) - kShiftBias;
    const int offsetCell = static_cast<int>(c.cell & kOffsetMask) - kOffsetBias;
    const double shift = shiftCell * kShiftCell;
    const double lo = (offsetCell - 1.0) * kOffsetCell, hi = (offsetCell + 3.0) * kOffsetCell;
    for (const Vote& v : votes) {
      if (v.track != c.track) continue;
      const double offset = v.referenceFrame - v.queryFrame;
      if (std::fabs(v.shift - shift) <= kShiftCell && offset >= lo && offset < hi) {
        near.push_back(v);
      }
    }
    Line line = FitLine(near, options.maxScale);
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
  // Clear of the runner-up by a factor, or by a margin of hits that chance
  // lines don't reach (another catalogued track mixed in under the one
  // playing is a legitimate runner-up).
  result->found = bestTrack != 0 && best.score >= options.minScore &&
                  (best.score >= 2 * second.score || best.score - second.score >= kMinMargin);
  if (result->found) {
    const double strength = 1 - std::exp2(-static_cast<double>(best.score) / options.minScore);
    const double margin = static_cast<double>(best.score - second.score) / best.score;
    result->confidence = std::clamp(strength * margin, 0.0, 1.0);
  }
  return true;
}

namespace {

bool IdentifyInSnapshot(Catalogue* catalogue, const std::vector<QueryPair>& pairs,
                        MatchResult* result, std::string* error) {
  MatchOptions narrow;
  narrow.maxShift = 1;
  narrow.probeTimeSteps = false;
  narrow.maxScale = 0.01;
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

}  // namespace

bool Identify(Catalogue* catalogue, const std::vector<QueryPair>& pairs, MatchResult* result,
              std::string* error) {
  return catalogue->InSnapshot(
      [&](std::string* e) { return IdentifyInSnapshot(catalogue, pairs, result, e); }, error);
}

}  // namespace zv::fingerprint
