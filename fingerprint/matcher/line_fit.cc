#include "fingerprint/matcher/line_fit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zv::fingerprint {

// Offsets are counted in bins of kLineTolerance frames, a pair of
// neighbouring bins (a window of 2 x kLineTolerance) at a time, for every
// scale tried.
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
  // One coincidence of an anchor peak gives a vote per pair hash both
  // sides share (a held note pairs with itself at several distances); its
  // anchors count it once.
  best.anchors = 0;
  for (size_t i = 0; i < on.size(); ++i) {
    if (i == 0 || on[i]->queryFrame != on[i - 1]->queryFrame ||
        on[i]->referenceFrame != on[i - 1]->referenceFrame) {
      ++best.anchors;
    }
  }
  double sum = 0;
  for (const Vote* v : on) sum += v->shift;
  best.shift = on.empty() ? 0 : sum / on.size();
  return best;
}

}  // namespace zv::fingerprint
