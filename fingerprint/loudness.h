// Loudness envelopes: how loud a signal is, block by block and band by
// band. The catalogue keeps one per track; when two catalogued tracks play
// at once in an excerpt, the envelopes tell which of them is the louder
// (the one the excerpt is of, the other being mixed in underneath).
//
// An envelope holds kLoudnessBands levels per block (the mean power of the
// band in kLevelStep-decibel steps above kLevelFloor, one byte each).
// Blocks follow each other without overlap from the signal's start; a
// trailing part shorter than a block has none. A track's blocks are
// kLoudnessBlock samples (at kSampleRate, mono) long; an excerpt's are
// kLoudnessWindow, so that they can be grouped to match a track's blocks
// closely wherever the excerpt starts and whatever its speed.
//
// Threads: pure functions (the FFTW plan is shared, see fft.h), any thread.
#ifndef ZV_FINGERPRINT_LOUDNESS_H_
#define ZV_FINGERPRINT_LOUDNESS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zv::fingerprint {

constexpr int kLoudnessBands = 7;       // 0-125-250-500-1000-2000-3000-4000 Hz
constexpr int kLoudnessWindow = 1024;   // samples: 0.128 s
constexpr int kLoudnessBlock = 4096;    // samples: 0.512 s, a whole number of windows
constexpr double kLevelStep = 0.5;      // dB per level
constexpr double kLevelFloor = -120.0;  // dB of level 0

// The envelope of `samples` (mono, kSampleRate) in blocks of
// `blockSamples` (a multiple of kLoudnessWindow): kLoudnessBands bytes per
// whole block, block after block.
std::vector<uint8_t> LoudnessEnvelope(const std::vector<float>& samples, int blockSamples);

// LoudnessEnvelope over a signal that comes in chunks: the same levels,
// whatever the chunk sizes, in memory that does not grow with the signal's
// length. One thread at a time.
class LoudnessStream {
 public:
  explicit LoudnessStream(int blockSamples);
  ~LoudnessStream();
  LoudnessStream(const LoudnessStream&) = delete;
  LoudnessStream& operator=(const LoudnessStream&) = delete;

  // Takes the next `count` samples; appends the levels of each block they
  // complete to *levels (a trailing part shorter than a block never gets
  // any).
  void Push(const float* samples, size_t count, std::vector<uint8_t>* levels);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The power a level stands for (linear, the unit LoudnessEnvelope measures
// in).
double LevelPower(uint8_t level);

// A track placed against an excerpt: its envelope (kLoudnessBlock blocks)
// and the line mapping the excerpt's time to the track's (seconds: track =
// offset + scale x excerpt).
struct Placement {
  const std::vector<uint8_t>* envelope;
  double offset;
  double scale;
};

// Below, `excerpt` is an excerpt's envelope (kLoudnessWindow blocks).
//
// How loud two tracks heard at once play in the excerpt: the
// excerpt's band powers are fitted as a sum of each track's powers times a
// gain of its own (least squares, gains not below zero), and a track's
// loudness is its gain times its power over the blocks it covers. False
// when the placements leave too few blocks to tell.
bool CompareLoudness(const std::vector<uint8_t>& excerpt, const Placement& first,
                     const Placement& second, double* firstLoudness, double* secondLoudness);

// The share of the excerpt's power that one placed track accounts for
// (its least-squares gain times its power, over the excerpt's power in the
// blocks it covers), in [0, 1]; below zero when it covers too few blocks
// to tell. A track with more than half can't be the quieter of two.
double PowerShare(const std::vector<uint8_t>& excerpt, const Placement& track);

// How surely the excerpt's loudness follows the placed track's, from
// evidence other than the landmarks: each band's levels in the excerpt
// (its windows grouped by the track's blocks they fall in) and in the
// track, correlated over every band and block; then the same with the
// track moved by whole blocks to every other place in it (at least
// kEnvelopeAside blocks away). The answer is how far the placement's
// correlation stands above the others': (correlation - their mean) / their
// standard deviation. NaN when the excerpt covers fewer than
// kMinEnvelopeBlocks of the track's blocks there, or the track has fewer
// than kMinEnvelopeShifts other places.
//
// Two kinds of evidence, each blind to a constant colouring of a band (a
// room's, a codec's):
// - kChanges: each band's change in decibels from one block to the next.
//   Mostly below 3 for music the track doesn't play (through the
//   recognition benchmark's rooms, 311 of 312 such best lines; one reached
//   4.9).
// - kLevels: each band's decibels about its mean over the blocks compared;
//   slower rises and falls than the changes, which a room's reverberation
//   and a crowd blur less. Placements of other music reach about what
//   they reach by kChanges (through the benchmark's rooms, 4.1 against
//   3.9 for the best lines of every search stage), but seldom both at
//   once: the sum of the two reached 6.6 (bench/README.md, Rooms).
enum class Evidence { kChanges, kLevels };
constexpr int kMinEnvelopeBlocks = 8;
constexpr int kEnvelopeAside = 4;
constexpr int kMinEnvelopeShifts = 20;
double EnvelopeAgreement(const std::vector<uint8_t>& excerpt, const Placement& track,
                         Evidence evidence = Evidence::kChanges);

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_LOUDNESS_H_
