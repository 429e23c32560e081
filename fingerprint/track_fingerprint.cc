/*
 * Passes each chunk of samples to a peak stream and a loudness stream, whose results gather in two
 * vectors until Finish hands them over.
 */
#include "fingerprint/track_fingerprint.h"

#include <utility>

namespace zv::fingerprint {

TrackFingerprint::TrackFingerprint()
    : peakStream_(Density::kReference), loudnessStream_(kLoudnessBlock) {}

void TrackFingerprint::Push(const float* samples, size_t count) {
  peakStream_.Push(samples, count, &peaks_);
  loudnessStream_.Push(samples, count, &loudness_);
}

void TrackFingerprint::Finish(std::vector<Landmark>* landmarks, std::vector<uint8_t>* loudness) {
  // Must precede ReferenceLandmarks, which needs the last peaks too.
  peakStream_.Finish(&peaks_);
  *landmarks = ReferenceLandmarks(peaks_);
  *loudness = std::move(loudness_);
  peaks_ = {};
}

}  // namespace zv::fingerprint
