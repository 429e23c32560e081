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

TEST(Fingerprint, SilenceAndShortSignalsHaveNoPeaks) {
  EXPECT_TRUE(ExtractPeaks(std::vector<float>(kSampleRate * 5, 0.0f), Density::kQuery).empty());
  EXPECT_TRUE(ExtractPeaks(std::vector<float>(100, 0.5f), Density::kQuery).empty());
  EXPECT_TRUE(ReferenceLandmarks({}).empty());
}

}  // namespace
}  // namespace zv::fingerprint
