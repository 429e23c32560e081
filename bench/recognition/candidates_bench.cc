// Where the right track stands among the lines every stage of the search
// fitted (MatchResult::candidates), and how the loudness envelopes score
// each of them: the recognition benchmark's excerpts searched as the
// session searches them.
//
//   zv-recognition-candidates CATALOGUE < LINES
// Each input line as zv-recognition-diagnose takes it (excerpt file, the
// catalogued track's path or "-" for music outside the catalogue, speed
// factor, tempo factor; tab-separated). Prints one row per candidate
// (tab-separated): excerpt, the search's answer (found, right, verified:
// 0/1), the right track's votes at the excerpt's true place and the offset
// there (seconds; 0 0 for none), then the candidate's rank, stage, of the
// right track (0/1), votes, anchor coincidences, shift, time scale,
// offset, and the envelope agreement at its place by level changes and by
// levels (EnvelopeAgreement; nan when it can't tell), and its track's path.
// An excerpt with no candidate gets one row with rank -1.
//
// Benchmark tool; one thread.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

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

constexpr size_t kMaxCandidates = 24;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zv-recognition-candidates CATALOGUE < LINES\n");
    return 2;
  }
  auto catalogue = zv::bench::OpenCatalogue(argv[1], Catalogue::Mode::kRead);
  if (!catalogue) return 3;
  zv::bench::ExcerptLine line;
  while (zv::bench::ReadExcerptLine(std::cin, &line)) {
    auto decoded = zv::decode::DecodeFile(line.file, kSampleRate);
    if (!decoded.ok()) {
      std::fprintf(stderr, "%s: %s\n", line.file.c_str(), decoded.status().message().c_str());
      return 1;
    }
    const Query query = MakeQuery(decoded->samples);
    int64_t truthId = 0;
    if (line.path != "-") {
      Track track;
      bool known = false;
      if (catalogue->FindByPath(line.path, &track, &known).ok() && known) truthId = track.id;
    }
    MatchResult result, atTruth;
    zv::Status searched = Identify(catalogue.get(), query, &result);
    if (searched.ok() && truthId != 0) {
      searched = zv::bench::SearchAtTruth(catalogue.get(), query, line, &atTruth);
    }
    if (!searched.ok()) {
      std::fprintf(stderr, "%s\n", searched.message().c_str());
      return 3;
    }
    int truthVotes = 0;
    double truthOffset = 0;
    for (const FoundLine& l : atTruth.lines) {
      if (l.track == truthId) {
        truthVotes = l.score;
        truthOffset = l.offset;
        break;
      }
    }
    char head[1024];
    std::snprintf(head, sizeof head, "%s\t%d\t%d\t%d\t%d\t%.3f", line.file.c_str(),
                  result.found ? 1 : 0, result.found && result.track == truthId ? 1 : 0,
                  result.verified ? 1 : 0, truthVotes, truthOffset);
    if (result.candidates.empty()) std::printf("%s\t-1\n", head);
    for (size_t i = 0; i < result.candidates.size() && i < kMaxCandidates; ++i) {
      const FoundLine& c = result.candidates[i];
      std::vector<uint8_t> envelope;
      if (!catalogue->Loudness(c.track, &envelope).ok()) return 3;
      const Placement at{&envelope, c.offset, c.scale};
      Track track;
      bool known = false;
      if (!catalogue->FindById(c.track, &track, &known).ok() || !known) return 3;
      std::printf("%s\t%zu\t%d\t%d\t%d\t%d\t%.2f\t%.4f\t%.3f\t%.2f\t%.2f\t%s\n", head, i,
                  static_cast<int>(c.stage), c.track == truthId ? 1 : 0, c.score, c.anchors,
                  c.shift, c.scale, c.offset, EnvelopeAgreement(query.loudness, at),
                  EnvelopeAgreement(query.loudness, at, Evidence::kLevels), track.path.c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
