#include "fingerprint/matcher/search_stage.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "fingerprint/loudness.h"

namespace zv::fingerprint {
namespace {

// Room reserved for the votes beyond what the plan estimates, so they
// aren't copied as they grow.
constexpr double kVoteHeadroom = 1.25;
// Room reserved for the index entries of one lookup call (address space:
// only the pages the entries fill are faulted in), so that they aren't
// copied as they grow either: a call of 64 ranges returns up to tens of
// thousands.
constexpr size_t kHitsRoom = size_t{1} << 16;
// The candidates whose lines are fitted: the tracks with the most votes in
// one cell.
constexpr size_t kCandidates = 10;
// A candidate's votes are those within kShiftCell of its cell's shift and
// from kNearCellsBefore offset cells before its cell to kNearCellsAfter
// after it (its cell and the next are where it was counted).
constexpr double kNearCellsBefore = 1, kNearCellsAfter = 3;
// Most votes are of other tracks than the candidates: a bit per track id
// modulo kTrackBits turns nearly all of them away before the candidates are
// compared.
constexpr int kTrackBits = 64;
// The best line is a match when it has minScore votes and is clear of the
// runner-up by kClearFactor, or by a margin of kMinMargin votes that chance
// lines don't reach (another catalogued track mixed in under the one
// playing is a legitimate runner-up).
constexpr int kClearFactor = 2;
constexpr int kMinMargin = 25;
// Clear by its anchor coincidences (see DecideAnswer), a line needs this
// many: lines of music outside the catalogue reach 16 with twice their
// runner-up's, room recordings of catalogued tracks 18 to 28.
constexpr int kMinClearAnchors = 18;
// A runner-up line this strong, and kBothPlayingFactor times the third, is
// a second track playing rather than chance.
constexpr int kBothPlaying = 30;
constexpr int kBothPlayingFactor = 2;

// The vote `v` of `query`.
inline Vote Expand(const StoredVote& v, const Query& query) {
  const QueryPair& pair = query.pairs[v.pair];
  const uint32_t hash = static_cast<uint32_t>(v.trackHash & ((uint64_t{1} << kHashBits) - 1));
  const float reference = static_cast<float>(hash & kAnchorMask) + 0.5f;
  return {static_cast<int64_t>(v.trackHash >> kHashBits), pair.frame, v.referenceFrame,
          pair.anchor - reference, hash};
}

// Looks up the planned pairs and turns every entry returned into a vote.
Status CollectVotes(CatalogueReader* catalogue, const Query& query, const MatchOptions& options,
                    StageScratch* scratch, MatchResult* result) {
  VoteBins& votes = scratch->votes;
  std::vector<HashRange>& batch = scratch->batch;
  std::vector<size_t>& batchPairs = scratch->batchPairs;
  std::vector<Hit>& hits = scratch->hits;
  std::vector<size_t>& ends = scratch->ends;
  votes.Reset(scratch->plan.estimate * kVoteHeadroom);
  if (hits.capacity() < kHitsRoom) hits.reserve(kHitsRoom);
  batch.clear();
  batchPairs.clear();
  const size_t perLookup = std::max<size_t>(1, catalogue->RangesPerLookup());
  auto lookUp = [&]() -> Status {
    hits.clear();
    ends.clear();
    ZV_RETURN_IF_ERROR(catalogue->LookupRanges(batch, &hits, &ends));
    result->lookups += static_cast<int64_t>(batch.size());
    result->hits += static_cast<int64_t>(hits.size());
    size_t begin = 0;
    for (size_t r = 0; r < batch.size(); ++r) {
      const auto pair = static_cast<uint32_t>(batchPairs[r]);
      for (size_t i = begin; i < ends[r]; ++i) {
        const Hit& hit = hits[i];
        votes.Add({static_cast<uint64_t>(hit.track) << kHashBits | hit.hash, hit.frame, pair});
      }
      begin = ends[r];
    }
    batch.clear();
    batchPairs.clear();
    return Status::Ok();
  };
  for (size_t p : scratch->plan.chosen) {
    const QueryPair& pair = query.pairs[p];
    RangesOf(pair, options, &scratch->ranges);
    for (const Range& r : scratch->ranges) {
      batch.push_back({WithFields(pair.key, r.step, r.lo), WithFields(pair.key, r.step, r.hi)});
      batchPairs.push_back(p);
    }
    if (batch.size() >= perLookup) ZV_RETURN_IF_ERROR(lookUp());
  }
  return batch.empty() ? Status::Ok() : lookUp();
}

// Candidates: the tracks with the most votes in one cell of frequency shift
// and time offset, counted with the next offset cell so a line drifting
// over the excerpt (a tempo change) still falls in one window. At most
// kCandidates, most votes first.
std::vector<Candidate> PickCandidates(const Query& query, const MatchOptions& options,
                                      StageScratch* scratch) {
  return LeadingTracks(
      scratch->votes, [&](const StoredVote& v) { return CellOf(Expand(v, query)); },
      options.minScore / 2, kCandidates, &scratch->counts);
}

// The votes near each candidate's cell, read from the candidates' bins.
void GatherNear(const Query& query, const std::vector<Candidate>& candidates,
                StageScratch* scratch) {
  const VoteBins& votes = scratch->votes;
  std::vector<std::vector<Vote>>& near = scratch->near;
  if (near.size() < candidates.size()) near.resize(candidates.size());
  std::vector<size_t> bins;
  uint64_t seen = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    seen |= uint64_t{1} << (candidates[i].track & (kTrackBits - 1));
    near[i].clear();
    bins.push_back(votes.BinOf(candidates[i].track));
  }
  std::sort(bins.begin(), bins.end());
  bins.erase(std::unique(bins.begin(), bins.end()), bins.end());
  auto gather = [&](const StoredVote& stored) {
    const int64_t track = TrackOf(stored);
    if ((seen >> (track & (kTrackBits - 1)) & 1) == 0) return;
    size_t i = 0;
    while (i < candidates.size() && candidates[i].track != track) ++i;
    if (i == candidates.size()) return;
    const Vote v = Expand(stored, query);
    const Cell cell = CellAt(candidates[i].cell);
    const double lo = (cell.offset - kNearCellsBefore) * kOffsetCell,
                 hi = (cell.offset + kNearCellsAfter) * kOffsetCell;
    const double offset = v.referenceFrame - v.queryFrame;
    if (std::fabs(v.shift - cell.shift) <= kShiftCell && offset >= lo && offset < hi) {
      near[i].push_back(v);
    }
  };
  for (size_t bin : bins) votes.ForEachIn(bin, gather);
}

// Fits each candidate's line, best candidates first, into result->lines
// (best first, the same recording's other files left out) and the ranking.
Ranking FitCandidates(const std::vector<Candidate>& candidates, const MatchOptions& options,
                      StageScratch* scratch, MatchResult* result) {
  std::vector<TrackLine> fitted;
  Ranking r;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (c.count <= r.third.score) break;  // can't beat the three best any more
    fitted.push_back({c.track, FitLine(scratch->near[i], options.maxScale)});
    r = RankLines(fitted);
  }
  result->sameRecording = r.same;
  for (const TrackLine& f : fitted) {
    if (std::find(r.same.begin(), r.same.end(), f.track) != r.same.end()) continue;
    result->lines.push_back({f.track, f.line.score, f.line.shift, f.line.scale, f.line.anchors,
                             f.line.offset * kFrameSeconds});
  }
  std::stable_sort(result->lines.begin(), result->lines.end(),
                   [](const FoundLine& a, const FoundLine& b) { return a.score > b.score; });
  return r;
}

// How sure a line of `score` votes is by itself, in [0, 1).
double Strength(int score, const MatchOptions& options) {
  return 1 - std::exp2(-static_cast<double>(score) / options.minScore);
}

void Place(const Line& line, MatchResult* result) {
  result->skew = std::exp(line.shift * kLogUnit) - 1;
  result->timeScale = line.scale;
  result->offset = line.offset * kFrameSeconds;
}

}  // namespace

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

Status SearchStage(CatalogueReader* catalogue, const Query& query, const MatchOptions& options,
                   StageScratch* scratch, MatchResult* result) {
  *result = MatchResult{};
  if (options.budget > 0 && !scratch->counted) {
    bool kept = false;
    ZV_RETURN_IF_ERROR(catalogue->KeyCounts(&scratch->keyCounts, &kept));
    scratch->counted = true;
    for (uint32_t n : scratch->keyCounts) scratch->entries += n;
  }
  PlanLookups(query, options, scratch->keyCounts, scratch->entries, &scratch->plan);
  ZV_RETURN_IF_ERROR(CollectVotes(catalogue, query, options, scratch, result));
  if (scratch->votes.empty()) return Status::Ok();
  const std::vector<Candidate> candidates = PickCandidates(query, options, scratch);
  GatherNear(query, candidates, scratch);
  const Ranking ranking = FitCandidates(candidates, options, scratch, result);
  return DecideAnswer(catalogue, query, options, ranking, result);
}

Status DecideAnswer(CatalogueReader* catalogue, const Query& query, const MatchOptions& options,
                    const Ranking& ranking, MatchResult* result) {
  const Line& best = ranking.best;
  const Line& second = ranking.second;
  result->track = ranking.bestTrack;
  result->score = best.score;
  result->anchors = best.anchors;
  result->runnerUp = second.score;
  result->runnerUpAnchors = second.anchors;
  result->runnerUpTrack = ranking.secondTrack;
  result->third = ranking.third.score;
  Place(best, result);
  // Chance lines gather most of their votes from a few anchor
  // coincidences that share many hashes (held notes, a reverberant
  // room's smeared ones), so a line is also clear when it has twice the
  // runner-up's anchors, and kMinClearAnchors of them.
  result->found =
      ranking.bestTrack != 0 && best.score >= options.minScore &&
      (best.score >= kClearFactor * second.score || best.score - second.score >= kMinMargin ||
       (best.anchors >= kMinClearAnchors && best.anchors >= kClearFactor * second.anchors));
  if (result->found) {
    const double margin =
        std::max(static_cast<double>(best.score - second.score) / best.score,
                 static_cast<double>(best.anchors - second.anchors) / std::max(1, best.anchors));
    result->confidence = std::clamp(Strength(best.score, options) * margin, 0.0, 1.0);
  }
  // Two sure lines of two tracks: both are playing. The louder one is what
  // the excerpt is of.
  if (ranking.secondTrack == 0 || second.score < kBothPlaying ||
      second.score < kBothPlayingFactor * ranking.third.score) {
    return Status::Ok();
  }
  std::vector<uint8_t> first, other;
  ZV_RETURN_IF_ERROR(catalogue->Loudness(ranking.bestTrack, &first));
  ZV_RETURN_IF_ERROR(catalogue->Loudness(ranking.secondTrack, &other));
  auto seconds = [](const Line& line) { return line.offset * kFrameSeconds; };
  double loudFirst = 0, loudOther = 0;
  if (!CompareLoudness(query.loudness, {&first, seconds(best), best.scale},
                       {&other, seconds(second), second.scale}, &loudFirst, &loudOther) ||
      loudFirst == loudOther) {
    return Status::Ok();
  }
  const bool swap = loudOther > loudFirst;
  const Line& chosen = swap ? second : best;
  result->mixed = true;
  result->found = true;
  result->track = swap ? ranking.secondTrack : ranking.bestTrack;
  result->runnerUpTrack = swap ? ranking.bestTrack : ranking.secondTrack;
  result->score = chosen.score;
  result->anchors = chosen.anchors;
  result->runnerUp = swap ? best.score : second.score;
  result->runnerUpAnchors = swap ? best.anchors : second.anchors;
  Place(chosen, result);
  const double share = std::min(loudFirst, loudOther) / std::max(loudFirst, loudOther);
  result->confidence = std::clamp(Strength(chosen.score, options) * (1 - share), 0.0, 1.0);
  return Status::Ok();
}

}  // namespace zv::fingerprint
