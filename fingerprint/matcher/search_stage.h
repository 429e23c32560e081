// One stage of a search: the excerpt's pairs are looked up as a lookup plan
// says, every index entry returned is a vote, the tracks with the most votes
// in one cell are the candidates, a line is fitted through each
// candidate's votes near its cell, and the best lines decide the answer.
//
// Internal to the matcher (FindMatch is one stage; Identify stages several).
// Threads: any; the reader and the StageScratch are used by one thread.
#ifndef ZV_FINGERPRINT_MATCHER_SEARCH_STAGE_H_
#define ZV_FINGERPRINT_MATCHER_SEARCH_STAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fingerprint/matcher/catalogue_reader.h"
#include "fingerprint/matcher/line_fit.h"
#include "fingerprint/matcher/lookup_plan.h"
#include "fingerprint/matcher/matcher.h"
#include "fingerprint/matcher/vote_bins.h"
#include "fingerprint/matcher/vote_cells.h"

namespace zv::fingerprint {

// The buffers of a search, kept across its stages: the memory the hits
// take is allocated (and its pages faulted in) once, not once per stage.
struct StageScratch {
  bool counted = false;             // keyCounts read
  std::vector<uint32_t> keyCounts;  // CatalogueReader::KeyCounts, empty when not kept
  uint64_t entries = 0;             // their sum: the index entries
  LookupPlan plan;
  std::vector<HashRange> batch;    // ranges looked up in one call
  std::vector<size_t> batchPairs;  // the pair of each
  std::vector<size_t> ends;
  std::vector<Hit> hits;
  VoteBins votes;
  std::vector<Range> ranges;
  std::vector<std::vector<Vote>> near;  // per candidate
  CellCounts counts;
};

// The three best lines of a stage, of different recordings (0: none).
struct Ranking {
  Line best, second, third;
  int64_t bestTrack = 0, secondTrack = 0;
  // Other tracks with a line at the best one's place: the same music in
  // other files, in the order they were fitted.
  std::vector<int64_t> same;
};

// A candidate's fitted line.
struct TrackLine {
  int64_t track = 0;
  Line line;
};

// A line of another track at the best line's place (the same offset within
// kSamePlace frames, time scale within one step, shift within one unit) with
// more than half its score is the same music in another file (a copy, the
// same song in another format): it doesn't compete with the best line and
// goes to `same`. Among equal scores the line fitted first wins.
constexpr double kSamePlace = 4 * kLineTolerance;
Ranking RankLines(const std::vector<TrackLine>& fitted);

// Searches `catalogue` for `query` once, with `options`; *result is
// replaced. The catalogue's failure when it can't be read.
Status SearchStage(CatalogueReader* catalogue, const Query& query, const MatchOptions& options,
                   StageScratch* scratch, MatchResult* result);

// The answer of a stage from its ranking: whether the best track is a
// match, or, when the runner-up is as sure a line, which of the two tracks
// playing at once is louder. Sets *result's track, scores, confidence,
// skew, time scale and offset. The catalogue's failure when it can't be
// read.
Status DecideAnswer(CatalogueReader* catalogue, const Query& query, const MatchOptions& options,
                    const Ranking& ranking, MatchResult* result);

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_MATCHER_SEARCH_STAGE_H_
