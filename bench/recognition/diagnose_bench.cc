// Where an excerpt loses its match: the recognition benchmark's excerpts,
// each with the track it is of and the speed or tempo change it was played
// with, taken through every stage of the search, with what of the track's
// fingerprint survived in the excerpt.
//
//   zv-recognition-diagnose CATALOGUE < LINES
// Each input line: excerpt file, the catalogued track's path, speed factor,
// tempo factor (tab-separated; 1 for none). Prints per excerpt
// (tab-separated):
//   excerpt; the answer (found, right: 0/1); for the oracle (every pair at
//   the true shift and time scale), the narrow search, the sparse survey and
//   the denser survey: the right track's score there and the best other
//   track's; then the track's reference peaks in the excerpt's span below
//   250 Hz and above, how many of each the excerpt still has (within 2
//   frames and 1.5 log-frequency units), the excerpt's peaks, the track's
//   stored landmarks in the span and the excerpt's pairs; then the answer's
//   score and runner-up, the right track's and the best other's score in
//   the answer's last stage, and the anchor coincidences of the oracle's
//   right and other lines and of the last stage's; the survey by rarity
//   (as sparse as the first, the pairs of rarest keys): the right track's
//   score and the best other's; then where each survey places the track
//   (sparse, dense, rarity: the rank among the survey's lines of the right
//   track's line at its true place, -1 for none, its score, the best other
//   line's score), and among the lines every stage of the answer fitted,
//   the right track's best at its true place (score, anchors, the stage
//   that fitted it, its time scale's error in thousandths, -1s for none)
//   and its best anywhere (score, stage).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "bench/recognition/excerpt_lines.h"
#include "bench/recognition/open_catalogue.h"
#include "catalogue/sqlite/sqlite_catalogue.h"
#include "decode/audio_decoder.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/loudness.h"
#include "fingerprint/matcher/matcher.h"

using namespace zv::fingerprint;
using namespace zv::catalogue;

namespace {

struct Reference {
  std::vector<Peak> peaks;
  std::vector<Landmark> landmarks;
};

// The right track's best line among a stage's lines, and the best other
// track's.
struct Scored {
  FoundLine right, other;
};
Scored Score(const MatchResult& r, int64_t track) {
  Scored s;
  for (const FoundLine& l : r.lines) {
    FoundLine& to = l.track == track ? s.right : s.other;
    if (l.score > to.score) to = l;
  }
  return s;
}
std::pair<int, int> Scores(const MatchResult& r, int64_t track) {
  const Scored s = Score(r, track);
  return {s.right.score, s.other.score};
}

// A line this near the oracle's is at the excerpt's true place.
constexpr double kTruePlace = 0.25;  // seconds of offset
// `truth`: the right track's line with every pair at the true shift and
// time scale.
bool AtTruth(const FoundLine& l, const FoundLine& truth) {
  return truth.score > 0 && l.track == truth.track &&
         std::fabs(l.offset - truth.offset) <= kTruePlace;
}

// Where a survey places the track: the rank of its line at the true place
// among the survey's lines (-1 for none), that line's score and the best
// other track's.
struct Placed {
  int rank = -1, score = 0, other = 0;
};
Placed PlaceOf(const MatchResult& survey, int64_t track, const FoundLine& truth) {
  Placed p;
  for (size_t i = 0; i < survey.lines.size(); ++i) {
    const FoundLine& l = survey.lines[i];
    if (p.rank < 0 && AtTruth(l, truth)) {
      p.rank = static_cast<int>(i);
      p.score = l.score;
    }
    if (l.track != track) p.other = std::max(p.other, l.score);
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zv-recognition-diagnose CATALOGUE < LINES\n");
    return 2;
  }
  auto catalogue = zv::bench::OpenCatalogue(argv[1], Catalogue::Mode::kRead);
  if (!catalogue) return 3;
  std::map<std::string, Reference> references;
  zv::bench::ExcerptLine line;
  while (zv::bench::ReadExcerptLine(std::cin, &line)) {
    const std::string& file = line.file;
    const std::string& path = line.path;
    Track track;
    bool known = false;
    if (!catalogue->FindByPath(path, &track, &known).ok() || !known) {
      std::fprintf(stderr, "%s: not catalogued\n", path.c_str());
      continue;
    }
    auto decoded = zv::decode::DecodeFile(file, kSampleRate);
    if (!decoded.ok()) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), decoded.status().message().c_str());
      return 1;
    }
    const zv::decode::DecodedFile& excerpt = *decoded;
    Reference& ref = references[path];
    if (ref.peaks.empty()) {
      auto decodedWhole = zv::decode::DecodeFile(path, kSampleRate);
      if (!decodedWhole.ok()) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), decodedWhole.status().message().c_str());
        return 1;
      }
      const zv::decode::DecodedFile& whole = *decodedWhole;
      ref.peaks = ExtractPeaks(whole.samples, Density::kReference);
      ref.landmarks = ReferenceLandmarks(ref.peaks);
    }
    const std::vector<Peak> peaks = ExtractPeaks(excerpt.samples, Density::kQuery);
    Query query;
    query.pairs = QueryPairs(peaks);
    query.loudness = LoudnessEnvelope(excerpt.samples, kLoudnessWindow);

    MatchResult answer;
    if (!Identify(catalogue.get(), query, &answer).ok()) return 3;
    auto stage = [&](MatchOptions o) {
      MatchResult r;
      o.budget = kStageBudget;
      if (!FindMatch(catalogue.get(), query, o, &r).ok()) std::exit(3);
      return r;
    };
    MatchResult atTruth;
    if (!zv::bench::SearchAtTruth(catalogue.get(), query, line, &atTruth).ok()) return 3;
    const Scored oracleLines = Score(atTruth, track.id), lastLines = Score(answer, track.id);
    MatchOptions narrow;
    narrow.maxShift = 1;
    narrow.probeTimeSteps = false;
    narrow.maxScale = 0.01;
    MatchOptions sparse;
    sparse.pairStride = 8;
    sparse.minScore = 1;
    MatchOptions dense = sparse;
    dense.pairStride = 4;
    dense.nearerStepOnly = true;
    MatchOptions rare = sparse;
    rare.rarestSample = true;
    const MatchResult sparseR = stage(sparse), denseR = stage(dense), rareR = stage(rare);
    const auto o = Scores(atTruth, track.id), n = Scores(stage(narrow), track.id),
               r = Scores(rareR, track.id), s = Scores(sparseR, track.id),
               d = Scores(denseR, track.id);
    const FoundLine& truth = oracleLines.right;
    const Placed placedSparse = PlaceOf(sparseR, track.id, truth),
                 placedDense = PlaceOf(denseR, track.id, truth),
                 placedRare = PlaceOf(rareR, track.id, truth);
    FoundLine there, anywhere;
    there.score = anywhere.score = -1;
    for (const FoundLine& l : answer.candidates) {
      if (l.track != track.id) continue;
      if (l.score > anywhere.score) anywhere = l;
      if (AtTruth(l, truth) && l.score > there.score) there = l;
    }
    const double trueScale = line.speed * line.tempo;

    // The track's peaks in the excerpt's span, placed by the oracle's line.
    int refLow = -1, refHigh = -1, keptLow = -1, keptHigh = -1, refLandmarks = -1;
    if (atTruth.track == track.id && atTruth.score > 0) {
      refLow = refHigh = keptLow = keptHigh = refLandmarks = 0;
      const double offset = atTruth.offset / kFrameSeconds;
      const int lastQuery = peaks.empty() ? 0 : peaks.back().frame;
      const double lo = offset, hi = offset + atTruth.timeScale * lastQuery;
      const double bass = std::log(250.0 / kMinFrequency) / kLogUnit;
      for (const Peak& p : ref.peaks) {
        if (p.frame < lo || p.frame > hi) continue;
        const bool low = p.logFrequency < bass;
        ++(low ? refLow : refHigh);
        bool kept = false;
        for (const Peak& q : peaks) {
          const double at = offset + atTruth.timeScale * q.frame;
          if (std::fabs(at - p.frame) <= 2 &&
              std::fabs(q.logFrequency - atTruth.lines[0].shift - p.logFrequency) <= 1.5) {
            kept = true;
            break;
          }
        }
        if (kept) ++(low ? keptLow : keptHigh);
      }
      for (const Landmark& l : ref.landmarks) refLandmarks += l.frame >= lo && l.frame <= hi;
    }
    std::printf(
        "%s\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%zu\t%d\t%zu"
        "\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%d",
        file.c_str(), answer.found ? 1 : 0, answer.found && answer.track == track.id ? 1 : 0,
        o.first, o.second, n.first, n.second, s.first, s.second, d.first, d.second, refLow, refHigh,
        keptLow, keptHigh, peaks.size(), refLandmarks, query.pairs.size(), answer.score,
        answer.runnerUp, lastLines.right.score, lastLines.other.score, oracleLines.right.anchors,
        oracleLines.other.anchors, lastLines.right.anchors, lastLines.other.anchors, r.first,
        r.second);
    for (const Placed& p : {placedSparse, placedDense, placedRare}) {
      std::printf("\t%d\t%d\t%d", p.rank, p.score, p.other);
    }
    const bool placed = there.score >= 0;
    std::printf("\t%d\t%d\t%d\t%d\t%d\t%d\n", there.score, placed ? there.anchors : -1,
                placed ? static_cast<int>(there.stage) : -1,
                placed ? static_cast<int>(std::lround(1000 * (there.scale - trueScale))) : -1,
                anywhere.score, anywhere.score >= 0 ? static_cast<int>(anywhere.stage) : -1);
    std::fflush(stdout);
  }
  return 0;
}
