#include "fingerprint/matcher.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "fingerprint/loudness.h"

namespace zv::fingerprint {
namespace {

constexpr int kCandidates = 10;
constexpr int kMinMargin = 25;
constexpr double kShiftCell = 2;  // log-frequency units
constexpr int kOffsetCell = 96;   // frames: 1.5 s
constexpr double kScaleStep = 0.0025;
constexpr double kLineTolerance = 2.5;  // frames off the line that still count
// A runner-up line this strong, and twice the third, is a second track
// playing rather than chance.
constexpr int kBothPlaying = 30;
// The share of the excerpt's power a track must account for to be sure no
// louder one plays with it.
constexpr double kLouderCannotHide = 0.45;
// The wide search's survey looks up every kSurveyStride-th pair; all the
// pairs are then looked up within kProbeRadius log-frequency units of the
// shifts of its kSurveyLines best lines.
constexpr int kSurveyStride = 4;
constexpr size_t kSurveyLines = 2;
constexpr int kSurveyMinScore = 4;  // and a third of the best line's
// A survey whose best line is below kSurveySure and not twice the next
// found only chance lines.
constexpr int kSurveySure = 15;
constexpr int kSparseSurveySure = 10;
constexpr int kProbeRadius = 2;
constexpr double kStepMargin = 0.3;
constexpr int kProbedMinScore = 15;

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
  // Empties the table and sizes it for `n` keys, keeping its memory when
  // that is enough.
  void Reset(size_t n) {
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

struct TrackLine {
  int64_t track;
  Line line;
};

// The best line and the two after it, each of another recording. A line of
// another track at the best line's place (the same offset within
// kSamePlace frames, time scale within one step, shift within one unit)
// with more than half its score is the same music in another file (a copy,
// the same song in another format): it doesn't compete with the best line.
// Those tracks are `same`, in the order of `fitted`. Among equal scores the
// line fitted first wins.
constexpr double kSamePlace = 4 * kLineTolerance;
struct Ranking {
  Line best, second, third;
  int64_t bestTrack = 0, secondTrack = 0;
  std::vector<int64_t> same;
};
Ranking RankLines(const std::vector<TrackLine>& fitted) {
  Ranking r;
  for (const TrackLine& f : fitted) {
    if (f.line.score > r.best.score) {
      r.best = f.line;
      r.bestTrack = f.track;
    }
  }
  for (const TrackLine& f : fitted) {
    if (f.track == r.bestTrack) continue;
    const Line& l = f.line;
    if (2 * l.score > r.best.score && std::fabs(l.offset - r.best.offset) <= kSamePlace &&
        std::fabs(l.scale - r.best.scale) <= kScaleStep * 1.01 &&
        std::fabs(l.shift - r.best.shift) <= 1) {
      r.same.push_back(f.track);
      continue;
    }
    if (l.score > r.second.score) {
      r.third = r.second;
      r.second = l;
      r.secondTrack = f.track;
    } else if (l.score > r.third.score) {
      r.third = l;
    }
  }
  return r;
}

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

// A run of anchors at one time step to look up for a pair.
struct Range {
  int step;
  uint32_t lo, hi;
};

// The ranges to look up for `pair`: overlapping ones merged, so no index
// entry is returned twice.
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
    const bool low = pair.timeStep - step < 0.5;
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

// The buffers of a search, kept across its stages: the memory the hits
// take is allocated (and its pages faulted in) once, not once per stage.
struct Scratch {
  bool counted = false;                              // keyCounts read
  std::vector<uint32_t> keyCounts;                   // Catalogue::KeyCounts, empty when not kept
  uint64_t entries = 0;                              // their sum: the index entries
  double estimate = 0;                               // what the pairs chosen will read
  std::vector<std::pair<double, size_t>> estimates;  // (entries, pair) of every pair
  std::vector<size_t> chosen;                        // the pairs to look up
  bool rarest = false;  // chosen by their keys' counts, to keep the budget
  std::vector<Vote> votes;
  std::vector<Hit> hits;
  std::vector<Range> ranges;
  std::vector<std::vector<Vote>> near;  // per candidate
  CellCounts counts;
};

bool Search(Catalogue* catalogue, const Query& query, const MatchOptions& options, Scratch* scratch,
            MatchResult* result, std::string* error);

// How many index entries the lookups of `ranges` for `pair` return, by the
// counts of their key groups (a group's entries spread evenly over its
// anchors).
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

// Sets scratch->chosen to the pairs to look up: every pairStride-th, unless
// they would read more than the budget; then the pairs of rarest keys.
void ChoosePairs(const Query& query, const MatchOptions& options, Scratch* scratch) {
  std::vector<size_t>& chosen = scratch->chosen;
  chosen.clear();
  scratch->rarest = false;
  const size_t stride = static_cast<size_t>(std::max(1, options.pairStride));
  for (size_t p = 0; p < query.pairs.size(); p += stride) chosen.push_back(p);
  scratch->estimate = 0;
  // A catalogue that holds fewer entries than the budget is read as it is.
  if (options.budget <= 0 || scratch->entries <= static_cast<uint64_t>(options.budget)) return;
  auto& estimates = scratch->estimates;
  estimates.clear();
  double sampled = 0;
  for (size_t p = 0; p < query.pairs.size(); ++p) {
    RangesOf(query.pairs[p], options, &scratch->ranges);
    const double e = Estimate(query.pairs[p], scratch->ranges, scratch->keyCounts);
    estimates.push_back({e, p});
    if (p % stride == 0) sampled += e;
  }
  scratch->estimate = sampled;
  if (sampled <= static_cast<double>(options.budget)) return;
  std::sort(estimates.begin(), estimates.end());
  chosen.clear();
  scratch->rarest = true;
  double total = 0;
  for (const auto& [e, p] : estimates) {
    if (total + e > static_cast<double>(options.budget)) break;
    total += e;
    chosen.push_back(p);
  }
  scratch->estimate = total;
  std::sort(chosen.begin(), chosen.end());
}

}  // namespace

Query MakeQuery(const std::vector<float>& samples) {
  Query query;
  query.pairs = QueryPairs(ExtractPeaks(samples, Density::kQuery));
  query.loudness = LoudnessEnvelope(samples, kLoudnessWindow);
  return query;
}

bool FindMatch(Catalogue* catalogue, const Query& query, const MatchOptions& options,
               MatchResult* result, std::string* error) {
  Scratch scratch;
  return Search(catalogue, query, options, &scratch, result, error);
}

namespace {

bool Search(Catalogue* catalogue, const Query& query, const MatchOptions& options, Scratch* scratch,
            MatchResult* result, std::string* error) {
  *result = MatchResult{};
  const std::vector<QueryPair>& pairs = query.pairs;
  std::vector<Vote>& votes = scratch->votes;
  std::vector<Hit>& hits = scratch->hits;
  std::vector<Range>& ranges = scratch->ranges;
  votes.clear();
  if (options.budget > 0 && !scratch->counted) {
    bool kept = false;
    if (!catalogue->KeyCounts(&scratch->keyCounts, &kept, error)) return false;
    scratch->counted = true;
    for (uint32_t n : scratch->keyCounts) scratch->entries += n;
  }
  ChoosePairs(query, options, scratch);
  // Room for what the lookups are expected to return, so the votes aren't
  // copied as they grow.
  votes.reserve(static_cast<size_t>(scratch->estimate * 1.25));
  for (size_t p : scratch->chosen) {
    const QueryPair& pair = pairs[p];
    RangesOf(pair, options, &ranges);
    for (const Range& r : ranges) {
      hits.clear();
      if (!catalogue->Lookup(WithFields(pair.key, r.step, r.lo), WithFields(pair.key, r.step, r.hi),
                             &hits, error)) {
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
  CellCounts& counts = scratch->counts;
  counts.Reset(votes.size());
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

  // The votes near each candidate's cell, gathered in one pass.
  std::vector<std::vector<Vote>>& near = scratch->near;
  if (near.size() < candidates.size()) near.resize(candidates.size());
  // Most votes are of other tracks: a bit per track id modulo 64 turns
  // nearly all of them away before the candidates are compared.
  uint64_t seen = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    seen |= uint64_t{1} << (candidates[i].track & 63);
    near[i].clear();
  }
  for (const Vote& v : votes) {
    if ((seen >> (v.track & 63) & 1) == 0) continue;
    size_t i = 0;
    while (i < candidates.size() && candidates[i].track != v.track) ++i;
    if (i == candidates.size()) continue;
    const Candidate& c = candidates[i];
    const int shiftCell = static_cast<int>((c.cell >> kOffsetBits) & kShiftMask) - kShiftBias;
    const int offsetCell = static_cast<int>(c.cell & kOffsetMask) - kOffsetBias;
    const double shift = shiftCell * kShiftCell;
    const double lo = (offsetCell - 1.0) * kOffsetCell, hi = (offsetCell + 3.0) * kOffsetCell;
    const double offset = v.referenceFrame - v.queryFrame;
    if (std::fabs(v.shift - shift) <= kShiftCell && offset >= lo && offset < hi) {
      near[i].push_back(v);
    }
  }
  std::vector<TrackLine> fitted;
  Ranking ranking;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (c.count <= ranking.third.score) break;  // can't beat the three best any more
    fitted.push_back({c.track, FitLine(near[i], options.maxScale)});
    ranking = RankLines(fitted);
  }
  const Line &best = ranking.best, &second = ranking.second, &third = ranking.third;
  const int64_t bestTrack = ranking.bestTrack, secondTrack = ranking.secondTrack;
  result->sameRecording = ranking.same;
  for (const TrackLine& f : fitted) {
    if (std::find(ranking.same.begin(), ranking.same.end(), f.track) != ranking.same.end()) {
      continue;
    }
    result->lines.push_back({f.track, f.line.score, f.line.shift, f.line.scale});
  }
  std::stable_sort(result->lines.begin(), result->lines.end(),
                   [](const FoundLine& a, const FoundLine& b) { return a.score > b.score; });
  result->track = bestTrack;
  result->score = best.score;
  result->runnerUp = second.score;
  result->runnerUpTrack = secondTrack;
  result->skew = std::exp(best.shift * kLogUnit) - 1;
  result->timeScale = best.scale;
  result->offset = best.offset * kFrameSeconds;
  // Clear of the runner-up by a factor, or by a margin of hits that chance
  // lines don't reach (another catalogued track mixed in under the one
  // playing is a legitimate runner-up).
  result->found = bestTrack != 0 && best.score >= options.minScore &&
                  (best.score >= 2 * second.score || best.score - second.score >= kMinMargin);
  result->third = third.score;
  if (result->found) {
    const double strength = 1 - std::exp2(-static_cast<double>(best.score) / options.minScore);
    const double margin = static_cast<double>(best.score - second.score) / best.score;
    result->confidence = std::clamp(strength * margin, 0.0, 1.0);
  }
  // Two sure lines of two tracks: both are playing. The louder one is what
  // the excerpt is of.
  if (secondTrack != 0 && second.score >= kBothPlaying && second.score >= 2 * third.score) {
    std::vector<uint8_t> first, other;
    if (!catalogue->Loudness(bestTrack, &first, error) ||
        !catalogue->Loudness(secondTrack, &other, error)) {
      return false;
    }
    auto seconds = [](const Line& line) { return line.offset * kFrameSeconds; };
    double loudFirst = 0, loudOther = 0;
    if (CompareLoudness(query.loudness, {&first, seconds(best), best.scale},
                        {&other, seconds(second), second.scale}, &loudFirst, &loudOther) &&
        loudFirst != loudOther) {
      const bool swap = loudOther > loudFirst;
      const Line& chosen = swap ? second : best;
      result->mixed = true;
      result->found = true;
      result->track = swap ? secondTrack : bestTrack;
      result->runnerUpTrack = swap ? bestTrack : secondTrack;
      result->score = chosen.score;
      result->runnerUp = swap ? best.score : second.score;
      result->skew = std::exp(chosen.shift * kLogUnit) - 1;
      result->timeScale = chosen.scale;
      result->offset = chosen.offset * kFrameSeconds;
      const double strength = 1 - std::exp2(-static_cast<double>(chosen.score) / options.minScore);
      const double share = std::min(loudFirst, loudOther) / std::max(loudFirst, loudOther);
      result->confidence = std::clamp(strength * (1 - share), 0.0, 1.0);
    }
  }
  return true;
}

bool IdentifyInSnapshot(Catalogue* catalogue, const Query& query, MatchResult* result,
                        std::string* error) {
  Scratch scratch;
  MatchOptions narrow;
  narrow.budget = kStageBudget;
  narrow.maxShift = 1;
  narrow.probeTimeSteps = false;
  narrow.maxScale = 0.01;
  if (!Search(catalogue, query, narrow, &scratch, result, error)) return false;
  const bool sure = result->found && result->score >= 2 * narrow.minScore &&
                    result->score >= 3 * result->runnerUp;
  if (sure) {
    // A sure match of the excerpt as it is, unless a louder track may be
    // playing at another speed or pitch: the track found must account for
    // at least kLouderCannotHide of the excerpt's power.
    std::vector<uint8_t> envelope;
    if (!catalogue->Loudness(result->track, &envelope, error)) return false;
    const double share = PowerShare(query.loudness, {&envelope, result->offset, result->timeScale});
    if (share < 0 || share >= kLouderCannotHide) return true;
  }
  const MatchResult asItIs = *result;
  // A catalogue too large for the narrow search to read whole: the survey
  // takes the rarest keys of all the pairs at once (a denser one would read
  // the same pairs again).
  const bool large = scratch.rarest;
  int64_t lookups = result->lookups, hits = result->hits;
  // The survey: a sample of the pairs over the whole range of shifts and
  // time scales finds where the lines are. A sparse one first, then, when
  // it shows no clear line, a denser one. When no line stands out of the
  // chance ones and nothing was found as it is, nothing catalogued plays at
  // another speed or pitch either.
  auto standsOut = [](const std::vector<FoundLine>& lines, int sure) {
    const int next = lines.size() > 1 ? lines[1].score : 0;
    return !lines.empty() && (lines[0].score >= sure || lines[0].score >= 2 * next);
  };
  MatchOptions survey;
  survey.budget = large ? 2 * kStageBudget : kStageBudget;
  survey.pairStride = 2 * kSurveyStride;
  survey.minScore = 1;
  MatchResult surveyed;
  if (!Search(catalogue, query, survey, &scratch, &surveyed, error)) return false;
  lookups += surveyed.lookups;
  hits += surveyed.hits;
  const bool clear =
      !surveyed.lines.empty() && surveyed.lines[0].score >= kSparseSurveySure &&
      (surveyed.lines.size() < 2 || surveyed.lines[0].score >= 2 * surveyed.lines[1].score);
  if (!result->found && !standsOut(surveyed.lines, kSparseSurveySure)) {
    result->lookups = lookups;
    result->hits = hits;
    return true;
  }
  if (!clear && !large) {
    survey.pairStride = kSurveyStride;
    survey.nearerStepOnly = true;
    if (!Search(catalogue, query, survey, &scratch, &surveyed, error)) return false;
    lookups += surveyed.lookups;
    hits += surveyed.hits;
    if (!result->found && !standsOut(surveyed.lines, kSurveySure)) {
      result->lookups = lookups;
      result->hits = hits;
      return true;
    }
  }
  const auto& lines = surveyed.lines;
  // Then every pair at those places, and at the excerpt's own speed when
  // the narrow search found a track there (mixed in under a louder one, it
  // is compared with what is found).
  MatchOptions wide;
  wide.budget = kStageBudget;
  // Only the survey's places are searched, so the runner-up there says
  // less about chance lines: a match needs more hits.
  wide.minScore = kProbedMinScore;
  if (result->found) wide.probes.push_back({0, 1, 1});
  // The survey's best lines, leaving out the track found as it is (its
  // place is searched anyway), so that a track mixed in unchanged doesn't
  // crowd out a louder one played changed.
  size_t taken = 0;
  int top = -1;
  for (const FoundLine& line : lines) {
    const bool unchanged = std::fabs(line.shift) < 1.5 && std::fabs(line.scale - 1) < 0.01;
    if (result->found && line.track == result->track && unchanged) continue;
    if (top < 0) top = line.score;
    if (taken == kSurveyLines || line.score < kSurveyMinScore || 3 * line.score < top) break;
    ++taken;
    bool near = false;
    for (const Probe& p : wide.probes) {
      near =
          near || (std::fabs(p.shift - line.shift) < 1 && std::fabs(p.scale - line.scale) < 0.01);
    }
    if (!near) wide.probes.push_back({line.shift, kProbeRadius, line.scale});
  }
  if (!Search(catalogue, query, wide, &scratch, result, error)) return false;
  const int64_t totalLookups = lookups + result->lookups, totalHits = hits + result->hits;
  // A sure match as it is stands when the wide search finds nothing sure.
  if (sure && !result->found) *result = asItIs;
  result->lookups = totalLookups;
  result->hits = totalHits;
  return true;
}

}  // namespace

bool Identify(Catalogue* catalogue, const Query& query, MatchResult* result, std::string* error) {
  return catalogue->InSnapshot(
      [&](std::string* e) { return IdentifyInSnapshot(catalogue, query, result, e); }, error);
}

}  // namespace zv::fingerprint
