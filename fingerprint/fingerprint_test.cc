// Peaks and pairs of synthetic signals whose true changes are known: a
// speed change is one shift of every peak's log frequency and leaves the
// pairs' frequency differences alone; query peaks hold the reference's.
#include "fingerprint/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace zv::fingerprint {
namespace {

// Notes of random pitch (300-3000 Hz) starting every 60-250 ms, each ringing
// 200 ms, played `speed` times faster (higher and shorter).
std::vector<float> Melody(double speed, double seconds = 12) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> pitch(std::log(300.0), std::log(3000.0));
  std::uniform_real_distribution<double> gap(0.06, 0.25);
  std::vector<float> out(static_cast<size_t>(seconds * kSampleRate));
  for (double t = 0; t < seconds * speed;) {
    const double f = std::exp(pitch(rng)) * speed;
    const size_t start = static_cast<size_t>(t / speed * kSampleRate);
    const size_t length = static_cast<size_t>(0.2 / speed * kSampleRate);
    for (size_t i = 0; i < length && start + i < out.size(); ++i) {
      const double env = std::sin(M_PI * i / length);
      out[start + i] += static_cast<float>(0.2 * env * std::sin(2 * M_PI * f * i / kSampleRate));
    }
    t += gap(rng);
  }
  return out;
}

TEST(Fingerprint, SpeedChangeShiftsEveryPeakByTheSameLogFrequency) {
  const auto plain = ExtractPeaks(Melody(1.0), Density::kReference);
  const auto fast = ExtractPeaks(Melody(1.05), Density::kQuery);
  ASSERT_GT(plain.size(), 50u);
  const double expected = std::log(1.05) / kLogUnit;  // about 4.9 units
  int matched = 0;
  for (const Peak& p : plain) {
    const double when = p.frame / 1.05;
    for (const Peak& q : fast) {
      if (std::fabs(q.frame - when) <= 1.5 &&
          std::fabs(q.logFrequency - p.logFrequency - expected) < 0.5) {
        ++matched;
        break;
      }
    }
  }
  EXPECT_GT(matched, static_cast<int>(plain.size() * 8 / 10)) << matched << " of " << plain.size();
}

TEST(Fingerprint, QueryPairsHoldTheReferenceLandmarks) {
  const auto signal = Melody(1.0);
  const auto reference = ReferenceLandmarks(ExtractPeaks(signal, Density::kReference));
  const auto query = QueryPairs(ExtractPeaks(signal, Density::kQuery));
  ASSERT_GT(reference.size(), 100u);
  EXPECT_TRUE(std::is_sorted(reference.begin(), reference.end(),
                             [](const Landmark& a, const Landmark& b) { return a.hash < b.hash; }));
  int found = 0;
  for (const Landmark& l : reference) {
    for (const QueryPair& q : query) {
      const uint32_t hash = WithFields(q.key, static_cast<int>(std::floor(q.timeStep)),
                                       static_cast<int>(std::floor(q.anchor)));
      if (hash == l.hash && q.frame == l.frame) {
        ++found;
        break;
      }
    }
  }
  EXPECT_GT(found, static_cast<int>(reference.size() * 9 / 10))
      << found << " of " << reference.size();
}

// The whole spectrogram is the one the peaks are picked from: every peak
// tops its neighbourhood there, at the bin its frequency was measured in.
TEST(Fingerprint, PeaksTopTheirNeighbourhoodInTheSpectrogram) {
  const auto signal = Melody(1.0);
  const Spectrogram s = LogSpectrogram(signal);
  ASSERT_EQ(s.frames, static_cast<int>((signal.size() - kFftSize) / kHop) + 1);
  for (Density density : {Density::kReference, Density::kQuery}) {
    const auto peaks = ExtractPeaks(signal, density);
    ASSERT_GT(peaks.size(), 50u);
    for (const Peak& p : peaks) {
      const double hz = kMinFrequency * std::exp(p.logFrequency * kLogUnit);
      const int bin = static_cast<int>(std::lround(hz * kFftSize / kSampleRate));
      // Interpolation puts the frequency within half a bin of its maximum.
      int top = bin;
      for (int b : {bin - 1, bin + 1}) {
        if (b >= s.firstBin && b < s.firstBin + s.bins && s.At(p.frame, b) > s.At(p.frame, top)) {
          top = b;
        }
      }
      float around = -1e30f;
      for (int f = std::max(0, p.frame - kPeakTimeRadius);
           f <= std::min(s.frames - 1, p.frame + kPeakTimeRadius); ++f) {
        for (int b = std::max(s.firstBin, top - kPeakFreqRadius);
             b <= std::min(s.firstBin + s.bins - 1, top + kPeakFreqRadius); ++b) {
          around = std::max(around, s.At(f, b));
        }
      }
      ASSERT_EQ(s.At(p.frame, top), around) << "frame " << p.frame << ", " << hz << " Hz";
    }
  }
}

// A tone's power lies at its bin in every frame; frames are counted as the
// peak picking counts them.
TEST(Fingerprint, SpectrogramOfTones) {
  struct Case {
    double hz;
    size_t samples;
    int frames;
  };
  for (const Case& c : {Case{300, 8000, 55}, Case{1000, 1024, 1}, Case{3500, 1151, 1},
                        Case{2000, 1152, 2}, Case{1000, 1000, 0}}) {
    std::vector<float> tone(c.samples);
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * c.hz * i / kSampleRate));
    }
    const Spectrogram s = LogSpectrogram(tone);
    ASSERT_EQ(s.frames, c.frames) << c.hz << " Hz, " << c.samples << " samples";
    ASSERT_EQ(s.logPower.size(), static_cast<size_t>(s.frames) * s.bins);
    for (int f = 0; f < s.frames; ++f) {
      int top = s.firstBin;
      for (int b = s.firstBin; b < s.firstBin + s.bins; ++b) {
        if (s.At(f, b) > s.At(f, top)) top = b;
      }
      EXPECT_EQ(top, static_cast<int>(std::lround(c.hz * kFftSize / kSampleRate)))
          << c.hz << " Hz, frame " << f;
    }
  }
}

TEST(Fingerprint, SilenceAndShortSignalsHaveNoPeaks) {
  EXPECT_TRUE(ExtractPeaks(std::vector<float>(kSampleRate * 5, 0.0f), Density::kQuery).empty());
  EXPECT_TRUE(ExtractPeaks(std::vector<float>(100, 0.5f), Density::kQuery).empty());
  EXPECT_TRUE(ReferenceLandmarks({}).empty());
}

}  // namespace
}  // namespace zv::fingerprint
