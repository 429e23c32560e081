// Matching an excerpt's pairs against the catalogue.
//
// Every pair is looked up over a range of anchor frequencies (a speed or
// pitch change of up to +/-maxShift %) and, optionally, at the neighbouring
// time steps (a speed or tempo change). The hits are grouped by track; for
// the tracks with the most hits at one frequency shift, the hits are fitted
// to a line reference time = offset + scale x query time, and the number of
// hits on it (the score) decides. The frequency shift of the hits on the
// line gives the skew.
//
// Threads: any; uses the catalogue it is given, which no other thread may
// use meanwhile.
#ifndef ZV_FINGERPRINT_MATCHER_H_
#define ZV_FINGERPRINT_MATCHER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fingerprint/catalogue.h"
#include "fingerprint/fingerprint.h"

namespace zv::fingerprint {

struct MatchOptions {
  int maxShift = 11;           // log-frequency units (1 %) searched either way
  bool probeTimeSteps = true;  // look up the neighbouring time steps too
  double maxScale = 0.115;     // time scales searched: 1 +/- this
  int minScore = 10;           // hits on the line for a match
};

struct MatchResult {
  bool found = false;     // the best track cleared the threshold
  int64_t track = 0;      // the best track (also when not found), 0 for none
  int score = 0;          // hits on its line
  int runnerUp = 0;       // the next track's score
  double confidence = 0;  // in [0, 1]
  double skew = 0;        // query frequency / reference frequency - 1
  double timeScale = 1;   // reference time per query time
  double offset = 0;      // seconds into the reference where the excerpt starts
  int64_t lookups = 0;    // index range scans made
  int64_t hits = 0;       // index entries they returned
};

// Finds the best track for `pairs`. False with *error set when the
// catalogue can't be read.
bool FindMatch(Catalogue* catalogue, const std::vector<QueryPair>& pairs,
               const MatchOptions& options, MatchResult* result, std::string* error);

// The search the recognition session makes: first a narrow one (excerpts
// played unchanged), then, unless it found a sure match, the wide one
// (speed, tempo and pitch changes within +/-10 %).
bool Identify(Catalogue* catalogue, const std::vector<QueryPair>& pairs, MatchResult* result,
              std::string* error);

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_MATCHER_H_
