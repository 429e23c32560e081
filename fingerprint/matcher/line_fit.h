// Fitting a line through one track's votes: reference frame = offset +
// scale x query frame. The number of votes on the line is the track's
// score, their mean frequency shift the skew of the excerpt.
//
// Internal to the matcher. Threads: any; no state.
#ifndef ZV_FINGERPRINT_MATCHER_LINE_FIT_H_
#define ZV_FINGERPRINT_MATCHER_LINE_FIT_H_

#include <vector>

#include "fingerprint/matcher/vote_cells.h"

namespace zv::fingerprint {

// Frames off the line that a vote may lie and still count.
constexpr double kLineTolerance = 2.5;
// The time scales tried are 1, 1 +/- kScaleStep, 1 +/- 2 kScaleStep, ...
constexpr double kScaleStep = 0.0025;

struct Line {
  int score = 0;      // votes on it, each (query frame, reference frame, hash) once
  int anchors = 0;    // the (query frame, reference frame) pairs among them
  double scale = 1;   // reference frames per query frame
  double offset = 0;  // reference frame at query frame 0
  double shift = 0;   // mean frequency shift of the votes on it, log-frequency units
};

// The line through the most votes (all of one track), for time scales
// within 1 +/- maxScale. Among lines with as many votes, the one whose
// scale is nearest 1 wins. No votes: score 0.
Line FitLine(const std::vector<Vote>& votes, double maxScale);

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_MATCHER_LINE_FIT_H_
