// The staged search (Identify) and its single-stage form (FindMatch); the
// stage itself is in search_stage.cc.
#include "fingerprint/matcher/matcher.h"

#include <algorithm>
#include <cmath>

#include "fingerprint/loudness.h"
#include "fingerprint/matcher/search_stage.h"

namespace zv::fingerprint {
namespace {

// The narrow search: the excerpt as it is, within kNarrowShift
// log-frequency units and time scales 1 +/- kNarrowScale, at its own time
// steps.
constexpr int kNarrowShift = 1;
constexpr double kNarrowScale = 0.01;
// Its match is sure when it has kSureFactor x the minimum score and
// kSureLead x the runner-up's.
constexpr int kSureFactor = 2;
constexpr int kSureLead = 3;
// The share of the excerpt's power a track must account for to be sure no
// louder one plays with it.
constexpr double kLouderCannotHide = 0.45;
// The wide search's survey looks up every kSparseSurveyStride-th pair, then,
// when that shows no clear line, every kSurveyStride-th one at the nearer
// neighbouring time step. On a catalogue too large for the narrow search to
// read whole, one survey of kLargeSurveyBudget entries replaces both.
constexpr int kSurveyStride = 4;
constexpr int kSparseSurveyStride = 2 * kSurveyStride;
constexpr int64_t kLargeSurveyBudget = 2 * kStageBudget;
// A survey's best line stands out of the chance ones when it reaches the
// survey's sure score (kSparseSurveySure, kSurveySure) or kStandsOutFactor
// x the next line's.
constexpr int kSurveySure = 15;
constexpr int kSparseSurveySure = 10;
constexpr int kStandsOutFactor = 2;
// The probed search: all the pairs within kProbeRadius log-frequency units
// of the shifts of the survey's kSurveyLines best lines, of at least
// kSurveyMinScore and a kSurveyMinShare-th of the best line's score.
constexpr size_t kSurveyLines = 2;
constexpr int kSurveyMinScore = 4;
constexpr int kSurveyMinShare = 3;
constexpr int kProbeRadius = 2;
// When no survey line stands out: the kWeakSurveyLines best are probed,
// if the best has at least kWeakSurveyMinScore votes.
constexpr size_t kWeakSurveyLines = 4;
constexpr int kWeakSurveyMinScore = 6;
// Only the survey's places are searched, so the runner-up there says less
// about chance lines: a match needs more hits.
constexpr int kProbedMinScore = 15;
// The places of a second survey, by rarity, are a second chance for chance
// lines too (clean music outside the catalogue reaches 16 there; through
// the benchmark's club, outside lines of up to 39 votes, which only the
// lead over their runner-up refuses): a match found only there needs more.
constexpr int kRarityProbedMinScore = 20;
// It also needs this many distinct anchor coincidences (an excerpt of a
// track catalogued only played backwards reached 12 there), and must be a
// clear line, not the louder of two sure ones.
constexpr int kRarityMinAnchors = 16;
// A line the staged search found too weak to be sure of is verified by
// the loudness envelopes, which do not need both peaks of a pair to
// survive: it is a match when it has kVerifiedMinScore votes from
// kVerifiedMinAnchors distinct anchor coincidences and the excerpt's level
// changes follow its track's there kVerifiedAgreement standard deviations
// above how they follow the track's other places (EnvelopeAgreement).
// Through the benchmark's rooms, the best lines of music outside the
// catalogue or of another track reached 2.7 with that many votes and
// anchors (one of 17 votes from 9 anchors 4.9: the anchors refuse it);
// the right lines the search missed 4.2 to 6.5 (7 accepted) and below 3.7.
constexpr int kVerifiedMinScore = 15;
constexpr int kVerifiedMinAnchors = 12;
constexpr double kVerifiedAgreement = 4.0;
// The best line left is that of the search's last stage; the right track's
// line may be among the lines an earlier stage fitted (the narrow search,
// the first wide search when the rarity survey found nothing). So then
// those of the best kVerifiedLines of all the stages' lines that have
// those votes and anchors are verified too, by both kinds of envelope
// evidence: a line is a match when its level changes and its levels stand
// kCandidateAgreement standard deviations above the track's other places
// together. Through the benchmark's rooms (40 excerpts per condition, 240
// outside), such
// lines of other tracks and of music outside the catalogue reached 3.9
// (changes) and 6.6 (the sum, of 456 lines); the right lines of 9 excerpts
// the search left unmatched reached 7.6 to 13.1, those of the 24 others
// with such lines at most 6.6 (bench/README.md, Rooms). The three wrong
// lines above 5.3 are of the same music in another file or of a track's
// own backwards copy, beside a sure line of the track; a weak right line
// beside such a line is what this threshold keeps from being answered
// with the sibling.
constexpr size_t kVerifiedLines = 3;
constexpr double kCandidateAgreement = 7.5;
// A verified match's confidence: this share of its line's strength.
constexpr double kVerifiedConfidence = 0.5;
// The place of the excerpt as it is, searched again by the probed search
// when the narrow one found a track there.
constexpr Probe kAsItIs = {0, 1, 1};
// A survey line this near the excerpt as it is is of the track unchanged.
constexpr double kUnchangedShift = 1.5;  // log-frequency units
constexpr double kUnchangedScale = 0.01;
// Two lines this near each other are searched as one place.
constexpr double kSamePlaceShift = 1;  // log-frequency units
constexpr double kSamePlaceScale = 0.01;

// Two lines of one track this near each other are one candidate.
constexpr double kSameCandidateOffset = 0.1;  // seconds
constexpr double kSameCandidateScale = 0.01;
constexpr double kSameCandidateShift = 1.5;  // log-frequency units

// Adds the lines of a stage to *candidates (see MatchResult::candidates).
void Collect(const MatchResult& stage, Stage which, std::vector<FoundLine>* candidates) {
  for (FoundLine line : stage.lines) {
    line.stage = which;
    auto same = [&](const FoundLine& c) {
      return c.track == line.track && std::fabs(c.offset - line.offset) < kSameCandidateOffset &&
             std::fabs(c.scale - line.scale) < kSameCandidateScale &&
             std::fabs(c.shift - line.shift) < kSameCandidateShift;
    };
    auto it = std::find_if(candidates->begin(), candidates->end(), same);
    if (it == candidates->end()) {
      candidates->push_back(line);
    } else if (line.score > it->score) {
      *it = line;
    }
  }
}

// The wide search after the narrow one (whose result is `asItIs`): a
// survey of the pairs over the whole range of shifts and time scales, then
// every pair at the survey's best places. `byRarity`: the survey looks up
// the pairs of rarest keys rather than every n-th (MatchOptions::
// rarestSample). *result is the probed search's answer, or `asItIs` when
// the survey found no place worth probing; the entries read are added to
// *lookups and *hits.
Status WideSearch(CatalogueReader* catalogue, const Query& query, const MatchResult& asItIs,
                  bool large, bool byRarity, StageScratch* scratchIn, MatchResult* result,
                  int64_t* lookupsOut, int64_t* hitsOut, std::vector<FoundLine>* candidates) {
  StageScratch& scratch = *scratchIn;
  *result = asItIs;
  int64_t& lookups = *lookupsOut;
  int64_t& hits = *hitsOut;
  // The survey: a sample of the pairs over the whole range of shifts and
  // time scales finds where the lines are. A sparse one first, then, when
  // it shows no clear line, a denser one. When no line stands out of the
  // chance ones and nothing was found as it is, nothing catalogued plays at
  // another speed or pitch either.
  auto standsOut = [](const std::vector<FoundLine>& lines, int sure) {
    const int next = lines.size() > 1 ? lines[1].score : 0;
    return !lines.empty() && (lines[0].score >= sure || lines[0].score >= kStandsOutFactor * next);
  };
  MatchOptions survey;
  survey.budget = large ? kLargeSurveyBudget : kStageBudget;
  survey.pairStride = kSparseSurveyStride;
  survey.rarestSample = byRarity;
  survey.minScore = 1;
  MatchResult surveyed;
  ZV_RETURN_IF_ERROR(SearchStage(catalogue, query, survey, &scratch, &surveyed));
  lookups += surveyed.lookups;
  hits += surveyed.hits;
  const Stage surveyStage = byRarity ? Stage::kRaritySurvey : Stage::kSurvey;
  Collect(surveyed, surveyStage, candidates);
  const bool clear = !surveyed.lines.empty() && surveyed.lines[0].score >= kSparseSurveySure &&
                     (surveyed.lines.size() < 2 ||
                      surveyed.lines[0].score >= kStandsOutFactor * surveyed.lines[1].score);
  // Through a room, a track played changed gets few survey votes, hardly
  // more than chance lines (6 to 12 against 5 to 6), while all its pairs at
  // its place get 25 to 45 against 12: when no line stands out, the
  // survey's best few places are probed rather than given up.
  bool weak = !result->found && !standsOut(surveyed.lines, kSparseSurveySure);
  if (!clear && !large && !byRarity) {
    survey.pairStride = kSurveyStride;
    survey.nearerStepOnly = true;
    ZV_RETURN_IF_ERROR(SearchStage(catalogue, query, survey, &scratch, &surveyed));
    lookups += surveyed.lookups;
    hits += surveyed.hits;
    Collect(surveyed, surveyStage, candidates);
    weak = !result->found && !standsOut(surveyed.lines, kSurveySure);
  }
  if (weak && (surveyed.lines.empty() || surveyed.lines[0].score < kWeakSurveyMinScore)) {
    return Status::Ok();
  }
  const size_t surveyLines = weak ? kWeakSurveyLines : kSurveyLines;
  const auto& lines = surveyed.lines;
  // Then every pair at those places, and at the excerpt's own speed when
  // the narrow search found a track there (mixed in under a louder one, it
  // is compared with what is found).
  MatchOptions wide;
  wide.budget = kStageBudget;
  // Only the survey's places are searched, so the runner-up there says
  // less about chance lines: a match needs more hits.
  wide.minScore = byRarity ? kRarityProbedMinScore : kProbedMinScore;
  if (result->found) wide.probes.push_back(kAsItIs);
  // The survey's best lines, leaving out the track found as it is (its
  // place is searched anyway), so that a track mixed in unchanged doesn't
  // crowd out a louder one played changed.
  size_t taken = 0;
  int top = -1;
  for (const FoundLine& line : lines) {
    const bool unchanged =
        std::fabs(line.shift) < kUnchangedShift && std::fabs(line.scale - 1) < kUnchangedScale;
    if (result->found && line.track == result->track && unchanged) continue;
    if (top < 0) top = line.score;
    if (taken == surveyLines || line.score < kSurveyMinScore ||
        kSurveyMinShare * line.score < top) {
      break;
    }
    ++taken;
    bool near = false;
    for (const Probe& p : wide.probes) {
      near = near || (std::fabs(p.shift - line.shift) < kSamePlaceShift &&
                      std::fabs(p.scale - line.scale) < kSamePlaceScale);
    }
    if (!near) wide.probes.push_back({line.shift, kProbeRadius, line.scale});
  }
  ZV_RETURN_IF_ERROR(SearchStage(catalogue, query, wide, &scratch, result));
  lookups += result->lookups;
  hits += result->hits;
  Collect(*result, byRarity ? Stage::kRarityProbed : Stage::kProbed, candidates);
  return Status::Ok();
}

double VerifiedConfidence(int score) {
  return kVerifiedConfidence * (1 - std::exp2(-score / 10.0));
}

// *result becomes a verified match on `line`.
void AcceptVerified(const FoundLine& line, MatchResult* result) {
  if (line.track != result->track) {
    result->runnerUpTrack = result->track;
    result->runnerUp = result->score;
    result->runnerUpAnchors = result->anchors;
  }
  result->track = line.track;
  result->score = line.score;
  result->anchors = line.anchors;
  result->skew = std::exp(line.shift * kLogUnit) - 1;
  result->timeScale = line.scale;
  result->offset = line.offset;
  result->found = true;
  result->verified = true;
  result->confidence = VerifiedConfidence(line.score);
}

Status IdentifyInSnapshot(CatalogueReader* catalogue, const Query& query, MatchResult* result) {
  StageScratch scratch;
  MatchOptions narrow;
  narrow.budget = kStageBudget;
  narrow.maxShift = kNarrowShift;
  narrow.probeTimeSteps = false;
  narrow.maxScale = kNarrowScale;
  ZV_RETURN_IF_ERROR(SearchStage(catalogue, query, narrow, &scratch, result));
  std::vector<FoundLine> candidates;
  Collect(*result, Stage::kNarrow, &candidates);
  const bool sure = result->found && result->score >= kSureFactor * narrow.minScore &&
                    result->score >= kSureLead * result->runnerUp;
  // The track found must account for at least kLouderCannotHide of the
  // excerpt's power, or a louder track may be playing at another speed or
  // pitch.
  bool loudest = false;
  if (result->found) {
    std::vector<uint8_t> envelope;
    ZV_RETURN_IF_ERROR(catalogue->Loudness(result->track, &envelope));
    const double share = PowerShare(query.loudness, {&envelope, result->offset, result->timeScale});
    loudest = share < 0 || share >= kLouderCannotHide;
  }
  if (sure && loudest) {
    result->candidates = std::move(candidates);
    return Status::Ok();
  }
  // A match as it is that is not sure (a room's reverberation and crowd
  // leave few votes, and chance lines elsewhere may come near them) stands
  // when the wide search finds nothing sure, if it has the votes a probed
  // match needs and no louder track can hide behind it.
  const bool stands = sure || (result->found && loudest && result->score >= kProbedMinScore);
  const MatchResult asItIs = *result;
  // A catalogue too large for the narrow search to read whole: the survey
  // takes the rarest keys of all the pairs at once (a denser one would read
  // the same pairs again).
  const bool large = scratch.plan.rarest;
  int64_t lookups = result->lookups, hits = result->hits;
  ZV_RETURN_IF_ERROR(WideSearch(catalogue, query, asItIs, large, false, &scratch, result, &lookups,
                                &hits, &candidates));
  if (stands && !result->found) *result = asItIs;
  // Through a room, every n-th pair may hold too few of the track's pairs
  // for its line to reach the survey's best places. A survey of the pairs
  // of rarest keys, as costly, draws fewer chance votes per pair looked up:
  // its places are searched when the first survey's gave nothing. (On a
  // catalogue too large to read whole, the survey took the rarest keys
  // already.)
  if (!result->found && !large) {
    MatchResult again;
    ZV_RETURN_IF_ERROR(WideSearch(catalogue, query, asItIs, large, true, &scratch, &again, &lookups,
                                  &hits, &candidates));
    if (again.found && !again.mixed && again.anchors >= kRarityMinAnchors) *result = again;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const FoundLine& a, const FoundLine& b) { return a.score > b.score; });
  if (!result->found) ZV_RETURN_IF_ERROR(VerifyWeakLines(catalogue, query, candidates, result));
  result->candidates = std::move(candidates);
  result->lookups = lookups;
  result->hits = hits;
  return Status::Ok();
}
}  // namespace

Query MakeQuery(const std::vector<float>& samples) {
  Query query;
  query.pairs = QueryPairs(ExtractPeaks(samples, Density::kQuery));
  query.loudness = LoudnessEnvelope(samples, kLoudnessWindow);
  return query;
}

Status FindMatch(CatalogueReader* catalogue, const Query& query, const MatchOptions& options,
                 MatchResult* result) {
  StageScratch scratch;
  return SearchStage(catalogue, query, options, &scratch, result);
}

// The best line left first (kVerifiedAgreement), then the best
// kVerifiedLines of the candidates (kCandidateAgreement).
Status VerifyWeakLines(CatalogueReader* catalogue, const Query& query,
                       const std::vector<FoundLine>& candidates, MatchResult* result) {
  auto enough = [](int64_t track, int score, int anchors) {
    return track != 0 && score >= kVerifiedMinScore && anchors >= kVerifiedMinAnchors;
  };
  if (result->mixed) return Status::Ok();
  std::vector<uint8_t> envelope;
  if (enough(result->track, result->score, result->anchors)) {
    ZV_RETURN_IF_ERROR(catalogue->Loudness(result->track, &envelope));
    const Placement at{&envelope, result->offset, result->timeScale};
    if (EnvelopeAgreement(query.loudness, at) >= kVerifiedAgreement) {
      result->found = true;
      result->verified = true;
      result->confidence = VerifiedConfidence(result->score);
      return Status::Ok();
    }
  }
  const FoundLine* chosen = nullptr;
  double best = 0;
  for (size_t i = 0; i < candidates.size() && i < kVerifiedLines; ++i) {
    const FoundLine& line = candidates[i];
    if (!enough(line.track, line.score, line.anchors)) continue;
    ZV_RETURN_IF_ERROR(catalogue->Loudness(line.track, &envelope));
    const Placement at{&envelope, line.offset, line.scale};
    const double agreement = EnvelopeAgreement(query.loudness, at, Evidence::kChanges) +
                             EnvelopeAgreement(query.loudness, at, Evidence::kLevels);
    if (agreement >= kCandidateAgreement && (!chosen || agreement > best)) {
      best = agreement;
      chosen = &line;
    }
  }
  if (chosen) AcceptVerified(*chosen, result);
  return Status::Ok();
}

Status Identify(CatalogueReader* catalogue, const Query& query, MatchResult* result) {
  return catalogue->InSnapshot([&] { return IdentifyInSnapshot(catalogue, query, result); });
}

}  // namespace zv::fingerprint
