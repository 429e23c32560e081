// What the catalogue stores of a track's sound, computed from its samples
// as they are decoded, chunk by chunk, so that no whole track is ever held:
// the reference landmarks and the loudness envelope, exactly those that
// ReferenceLandmarks(ExtractPeaks(samples, Density::kReference)) and
// LoudnessEnvelope(samples, kLoudnessBlock) give for the whole signal.
//
// Memory: the peaks found so far (about 0.5 MB per hour of sound), the
// envelope (50 kB per hour) and a fixed part of about 70 kB; the landmarks
// are made at Finish.
//
// Threads: one thread at a time per object; objects on different threads
// are independent.
#ifndef ZV_FINGERPRINT_TRACK_FINGERPRINT_H_
#define ZV_FINGERPRINT_TRACK_FINGERPRINT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fingerprint/fingerprint.h"
#include "fingerprint/loudness.h"

namespace zv::fingerprint {

class TrackFingerprint {
 public:
  TrackFingerprint();

  // Takes the next `count` samples (mono, kSampleRate); any count.
  void Push(const float* samples, size_t count);

  // The track has ended: its landmarks (sorted, without duplicates) and
  // envelope. Call once, after the last Push.
  void Finish(std::vector<Landmark>* landmarks, std::vector<uint8_t>* loudness);

 private:
  PeakStream peakStream_;
  LoudnessStream loudnessStream_;
  std::vector<Peak> peaks_;
  std::vector<uint8_t> loudness_;
};

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_TRACK_FINGERPRINT_H_
