// How the loudness envelopes tell a weak line of the right track from one
// of another track or of music outside the catalogue: the recognition
// benchmark's excerpts searched as the session searches them, with the
// envelope agreement (EnvelopeAgreement) at the place of the best line of
// the narrow search and of the whole search.
//
//   zv-recognition-verify CATALOGUE < QUERIES
// QUERIES: the kept work folder's queries.tsv (the excerpt first, the
// catalogued track it is of last, "-" for none). Prints per excerpt
// (tab-separated): excerpt; of the catalogue (0/1); the search's answer
// (found, right: 0/1); then for the narrow search's best line and for the
// whole search's: found, of the right track (0/1), votes, runner-up's
// votes, anchor coincidences, the envelope agreement (nan when it can't
// tell), verified (0/1). Last, to stderr: of the lines with at least
// --min-votes votes and --min-anchors anchors, the highest agreement of one
// not of the excerpt's track, and how many of the right track's reach it.
//
// Benchmark tool; one thread.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/recognition/open_catalogue.h"
#include "catalogue/sqlite/sqlite_catalogue.h"
#include "decode/audio_decoder.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/loudness.h"
#include "fingerprint/matcher/matcher.h"

using namespace zv::fingerprint;
using namespace zv::catalogue;

namespace {

// The narrow search as Identify makes it first (matcher.cc).
MatchOptions Narrow() {
  MatchOptions narrow;
  narrow.budget = kStageBudget;
  narrow.maxShift = 1;
  narrow.probeTimeSteps = false;
  narrow.maxScale = 0.01;
  return narrow;
}

}  // namespace

int main(int argc, char** argv) {
  int minVotes = 15, minAnchors = 12;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--min-votes") == 0 && i + 1 < argc) {
      minVotes = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--min-anchors") == 0 && i + 1 < argc) {
      minAnchors = std::atoi(argv[++i]);
    } else if (!path && argv[i][0] != '-') {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (!path) {
    std::fprintf(stderr,
                 "usage: zv-recognition-verify [--min-votes N] [--min-anchors N] CATALOGUE "
                 "< QUERIES\n");
    return 2;
  }
  auto catalogue = zv::bench::OpenCatalogue(path, Catalogue::Mode::kRead);
  if (!catalogue) return 3;
  double highestOther = -INFINITY;
  std::vector<double> right;
  std::string row;
  while (std::getline(std::cin, row)) {
    std::vector<std::string> fields;
    std::istringstream in(row);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (fields.size() < 2) continue;
    const std::string& file = fields.front();
    const std::string& truth = fields.back();
    auto decoded = zv::decode::DecodeFile(file, kSampleRate);
    if (!decoded.ok()) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), decoded.status().message().c_str());
      return 1;
    }
    const Query query = MakeQuery(decoded->samples);
    int64_t truthId = 0;
    if (truth != "-") {
      Track track;
      bool known = false;
      if (catalogue->FindByPath(truth, &track, &known).ok() && known) truthId = track.id;
    }
    MatchResult whole, narrow;
    zv::Status searched = Identify(catalogue.get(), query, &whole);
    if (searched.ok()) searched = FindMatch(catalogue.get(), query, Narrow(), &narrow);
    if (!searched.ok()) {
      std::fprintf(stderr, "%s\n", searched.message().c_str());
      return 3;
    }
    std::printf("%s\t%d\t%d\t%d", file.c_str(), truth != "-", whole.found ? 1 : 0,
                whole.found && whole.track == truthId ? 1 : 0);
    for (const MatchResult* r : {&narrow, &whole}) {
      double agreement = NAN;
      if (r->track != 0) {
        std::vector<uint8_t> envelope;
        if (!catalogue->Loudness(r->track, &envelope).ok()) return 3;
        agreement = EnvelopeAgreement(query.loudness, {&envelope, r->offset, r->timeScale});
      }
      const bool isRight = r->track != 0 && r->track == truthId;
      std::printf("\t%d\t%d\t%d\t%d\t%d\t%.2f\t%d", r->found ? 1 : 0, isRight ? 1 : 0, r->score,
                  r->runnerUp, r->anchors, agreement, r->verified ? 1 : 0);
      if (r == &whole && r->score >= minVotes && r->anchors >= minAnchors &&
          !std::isnan(agreement)) {
        if (isRight) {
          right.push_back(agreement);
        } else {
          highestOther = std::max(highestOther, agreement);
        }
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  size_t above = 0;
  for (double a : right) above += a > highestOther;
  std::fprintf(stderr,
               "lines of >= %d votes and >= %d anchors: highest agreement not of the excerpt's "
               "track %.2f; right track's lines above it: %zu of %zu\n",
               minVotes, minAnchors, highestOther, above, right.size());
  return 0;
}
