// The acoustic fingerprint: spectral peaks of a mono signal at kSampleRate
// and hashes of pairs of peaks.
//
// A peak is a local maximum of the log-magnitude spectrogram, kept when it
// is among the strongest of its second and frequency band. Its frequency is
// measured on a logarithmic scale in units of 1 % (kLogUnit), so a change of
// speed or pitch by a factor s moves every peak by the same ln(s)/kLogUnit
// units. A pair hash holds the anchor's log frequency (low 9 bits, so every
// frequency shift of one pair is one contiguous range of hash values), the
// log-frequency difference of the pair (invariant to speed and pitch) and
// the time difference on a coarse logarithmic scale (which changes by at
// most one step within +/-10 % of speed or tempo).
//
// Threads: pure functions (the FFTW plan is shared, see fft.h), any thread.
#ifndef ZV_FINGERPRINT_FINGERPRINT_H_
#define ZV_FINGERPRINT_FINGERPRINT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zv::fingerprint {

// The rate of the mono signal fingerprints are made from.
constexpr int kSampleRate = 8000;
constexpr int kFftSize = 1024;
constexpr int kHop = 128;  // samples per frame: 16 ms
constexpr double kFrameSeconds = 128.0 / 8000;
constexpr double kMinFrequency = 125;       // Hz, log frequency 0
constexpr double kMaxFrequency = 3800;      // Hz
constexpr double kLogUnit = 0.00995033085;  // ln(1.01)
constexpr int kLogBins = 344;               // log frequencies 0 .. 343

struct Peak {
  int32_t frame = 0;       // kHop samples per frame from the signal's start
  float logFrequency = 0;  // ln(f / kMinFrequency) / kLogUnit
  float strength = 0;      // contrast against the spectrum around it
};

enum class Density {
  kReference,  // what the catalogue stores: sparse
  kQuery,      // an excerpt: denser, so the reference's peaks are among its own
};

// The peaks of `samples` (mono, kSampleRate), ordered by frame and then by
// frequency.
std::vector<Peak> ExtractPeaks(const std::vector<float>& samples, Density density);

// ExtractPeaks over a signal that comes in chunks: the same peaks in the same
// order, whatever the chunk sizes, in memory that does not grow with the
// signal's length (about 60 kB). A peak is final, and handed out, once the
// signal has gone about 0.7 s (kReference) past it; the rest at Finish.
// One thread at a time.
class PeakStream {
 public:
  explicit PeakStream(Density density);
  ~PeakStream();
  PeakStream(const PeakStream&) = delete;
  PeakStream& operator=(const PeakStream&) = delete;

  // Takes the next `count` samples; appends the peaks that became final to
  // *peaks.
  void Push(const float* samples, size_t count, std::vector<Peak>* peaks);

  // The signal has ended: appends the remaining peaks to *peaks. Push and
  // Finish must not be called after it.
  void Finish(std::vector<Peak>* peaks);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The neighbourhood a peak tops: +/-kPeakFreqRadius bins of its frame's
// transform and +/-kPeakTimeRadius frames.
constexpr int kPeakFreqRadius = 5;
constexpr int kPeakTimeRadius = 6;

// The log power the peaks are picked from, whole: frame f is the
// Hann-windowed kFftSize-point transform of samples f * kHop ..
// f * kHop + kFftSize - 1, bins firstBin .. firstBin + bins - 1 (125 to
// 3800 Hz), ln(power). For measuring what the peak picking sees (the
// benchmark's tools); the fingerprint itself goes frame by frame
// (PeakStream), with the same transform.
struct Spectrogram {
  int frames = 0;
  int firstBin = 0;
  int bins = 0;
  std::vector<float> logPower;  // frame-major
  float At(int frame, int bin) const {
    return logPower[static_cast<size_t>(frame) * bins + static_cast<size_t>(bin - firstBin)];
  }
};
Spectrogram LogSpectrogram(const std::vector<float>& samples);

// Hash fields.
constexpr int kAnchorBits = 9;
constexpr int kTimeStepBits = 5;
constexpr uint32_t kAnchorMask = (1u << kAnchorBits) - 1;
constexpr int kHashBits = 20;  // every hash is below 2^kHashBits
constexpr int kMinDt = 3;      // frames between the peaks of a pair
constexpr int kMaxDt = 80;

// A stored hash: the pair's hash and the anchor's frame.
struct Landmark {
  uint32_t hash = 0;
  int32_t frame = 0;
};

// The landmarks a catalogue stores for a reference (from its kReference
// peaks), sorted by hash and frame, without duplicates.
std::vector<Landmark> ReferenceLandmarks(const std::vector<Peak>& peaks);

// A pair of an excerpt. `key` is the hash without the anchor field; the
// anchor's exact log frequency is kept so a match can measure the shift.
struct QueryPair {
  uint32_t key = 0;    // hash with the anchor and time-step fields zero
  float anchor = 0;    // anchor log frequency
  float timeStep = 0;  // the time-difference step, unrounded (TimeStep)
  int32_t frame = 0;
};

// The pairs of an excerpt (from its kQuery peaks).
std::vector<QueryPair> QueryPairs(const std::vector<Peak>& peaks);

// The time-difference step of `dt` frames, unrounded; its floor is the
// hash field.
double TimeStep(int dt);

// How far a time scale (reference time / query time) moves the time step
// of every pair.
double TimeStepShift(double scale);

// The hash of a pair: `key` of a QueryPair with its time step and anchor.
inline uint32_t WithFields(uint32_t key, int timeStep, int anchor) {
  return key | (static_cast<uint32_t>(timeStep) << kAnchorBits) | static_cast<uint32_t>(anchor);
}
constexpr int kTimeSteps = 29;  // time steps 0 .. 28

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_FINGERPRINT_H_
