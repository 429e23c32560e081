// What zv-recognition-diagnose and zv-recognition-survival share: their
// input lines (an excerpt of the recognition benchmark, the catalogued
// track it is of, and the speed and tempo it was played with) and the
// search at the excerpt's true place on its track.
//
// Benchmark tools only; one thread.
#ifndef ZV_BENCH_RECOGNITION_EXCERPT_LINES_H_
#define ZV_BENCH_RECOGNITION_EXCERPT_LINES_H_

#include <cmath>
#include <istream>
#include <sstream>
#include <string>

#include "fingerprint/fingerprint.h"
#include "fingerprint/matcher/matcher.h"

namespace zv::bench {

struct ExcerptLine {
  std::string file;  // the excerpt
  std::string path;  // the catalogued track
  double speed = 1;  // 1 for none
  double tempo = 1;
};

// The next line (tab-separated: excerpt, track, speed, tempo); false at
// the end of the input.
inline bool ReadExcerptLine(std::istream& in, ExcerptLine* out) {
  std::string line;
  if (!std::getline(in, line)) return false;
  std::istringstream fields(line);
  *out = ExcerptLine();
  std::getline(fields, out->file, '\t');
  std::getline(fields, out->path, '\t');
  fields >> out->speed >> out->tempo;
  return true;
}

// Every pair of `query` looked up at the shift and time scale the line's
// speed and tempo give (within 2 log-frequency units), a line of one vote
// counting: where the excerpt lies on its track, and how many of its
// votes the fingerprint kept there.
inline zv::Status SearchAtTruth(fingerprint::CatalogueReader* catalogue,
                                const fingerprint::Query& query, const ExcerptLine& line,
                                fingerprint::MatchResult* result) {
  fingerprint::MatchOptions oracle;
  oracle.minScore = 1;
  oracle.budget = fingerprint::kStageBudget;
  oracle.probes.push_back(
      {std::log(line.speed) / fingerprint::kLogUnit, 2, line.speed * line.tempo});
  return fingerprint::FindMatch(catalogue, query, oracle, result);
}

}  // namespace zv::bench

#endif  // ZV_BENCH_RECOGNITION_EXCERPT_LINES_H_
