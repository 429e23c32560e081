// The fingerprint computed chunk by chunk is the whole-signal one, bit for
// bit, whatever the chunk sizes: peaks of both densities, the reference
// landmarks and the loudness envelope.
#include "fingerprint/track_fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace zv::fingerprint {
namespace {

// Notes of random pitch over quiet noise, with a silent stretch and a loud
// burst, so that peaks come and go and every band has candidates.
std::vector<float> Music(size_t samples, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> pitch(std::log(80.0), std::log(3700.0));
  std::uniform_real_distribution<double> gap(0.03, 0.3);
  std::normal_distribution<double> noise(0.0, 0.003);
  std::vector<float> out(samples);
  for (float& v : out) v = static_cast<float>(noise(rng));
  for (double t = 0; t * kSampleRate < samples;) {
    const double f = std::exp(pitch(rng));
    const size_t start = static_cast<size_t>(t * kSampleRate);
    const size_t length = static_cast<size_t>(0.25 * kSampleRate);
    for (size_t i = 0; i < length && start + i < samples; ++i) {
      out[start + i] += static_cast<float>(0.3 * std::sin(M_PI * i / length) *
                                           std::sin(2 * M_PI * f * i / kSampleRate));
    }
    t += gap(rng);
  }
  const size_t quiet = samples / 3;
  for (size_t i = quiet; i < std::min(samples, quiet + 2 * kSampleRate); ++i) out[i] = 0;
  return out;
}

bool SamePeaks(const std::vector<Peak>& a, const std::vector<Peak>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].frame != b[i].frame ||
        std::memcmp(&a[i].logFrequency, &b[i].logFrequency, sizeof(float)) != 0 ||
        std::memcmp(&a[i].strength, &b[i].strength, sizeof(float)) != 0) {
      return false;
    }
  }
  return true;
}

bool SameLandmarks(const std::vector<Landmark>& a, const std::vector<Landmark>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
           return x.hash == y.hash && x.frame == y.frame;
         });
}

// Chunk sizes, one call per chunk: the n-th chunk's size.
struct Chunking {
  std::string name;
  std::function<size_t(size_t n)> size;
};

std::vector<Chunking> Chunkings() {
  auto fixed = [](size_t k) { return [k](size_t) { return k; }; };
  auto seeded = std::make_shared<std::mt19937>(7);
  return {
      {"whole", fixed(SIZE_MAX)},
      {"1", fixed(1)},
      {"127", fixed(127)},
      {"128 (a hop)", fixed(128)},
      {"1023", fixed(1023)},
      {"1024 (a frame, a window)", fixed(1024)},
      {"1025", fixed(1025)},
      {"4097", fixed(4097)},
      {"65537", fixed(65537)},
      {"1, 2, 3, ... 2000, again", [](size_t n) { return n % 2000 + 1; }},
      {"random 0..3000, empty chunks too",
       [seeded](size_t) { return std::uniform_int_distribution<size_t>(0, 3000)(*seeded); }},
      {"one sample, then the rest", [](size_t n) { return n == 0 ? 1 : SIZE_MAX; }},
  };
}

// Pushes `signal` in chunks to `push`.
void Feed(const std::vector<float>& signal, const Chunking& chunking,
          const std::function<void(const float*, size_t)>& push) {
  size_t at = 0;
  for (size_t n = 0; at < signal.size(); ++n) {
    const size_t size = std::min(chunking.size(n), signal.size() - at);
    push(signal.data() + at, size);
    at += size;
  }
}

// Lengths around the edges (no frame, one frame, a frame and a hop less one,
// a block and a bit) and a long one.
const size_t kLengths[] = {
    0, 1023, 1024, 1024 + 127, 1024 + 128, 4096 * 3 + 5, 95 * kSampleRate + 77};

TEST(TrackFingerprint, ChunksGiveTheWholeSignalsPeaksLandmarksAndEnvelope) {
  for (size_t length : kLengths) {
    const std::vector<float> signal = Music(length, static_cast<uint32_t>(length));
    const auto reference = ExtractPeaks(signal, Density::kReference);
    const auto query = ExtractPeaks(signal, Density::kQuery);
    const auto landmarks = ReferenceLandmarks(reference);
    const auto envelope = LoudnessEnvelope(signal, kLoudnessBlock);
    const auto windows = LoudnessEnvelope(signal, kLoudnessWindow);
    if (length == kLengths[6]) {
      ASSERT_GT(reference.size(), 500u);
      ASSERT_GT(query.size(), reference.size());
      ASSERT_GT(landmarks.size(), 1000u);
      ASSERT_EQ(envelope.size(), length / kLoudnessBlock * kLoudnessBands);
    }
    for (const Chunking& chunking : Chunkings()) {
      SCOPED_TRACE("length " + std::to_string(length) + ", chunks " + chunking.name);
      TrackFingerprint track;
      PeakStream queryStream(Density::kQuery);
      LoudnessStream windowStream(kLoudnessWindow);
      std::vector<Peak> queryPeaks;
      std::vector<uint8_t> windowLevels;
      Feed(signal, chunking, [&](const float* samples, size_t count) {
        track.Push(samples, count);
        queryStream.Push(samples, count, &queryPeaks);
        windowStream.Push(samples, count, &windowLevels);
      });
      std::vector<Landmark> trackLandmarks;
      std::vector<uint8_t> trackEnvelope;
      track.Finish(&trackLandmarks, &trackEnvelope);
      queryStream.Finish(&queryPeaks);
      EXPECT_TRUE(SameLandmarks(trackLandmarks, landmarks));
      EXPECT_EQ(trackEnvelope, envelope);
      EXPECT_TRUE(SamePeaks(queryPeaks, query));
      EXPECT_EQ(windowLevels, windows);
    }
  }
}

// Peaks are handed out as the signal goes on, not all at its end: every
// peak more than 0.8 s behind the samples pushed so far is out.
TEST(TrackFingerprint, PeaksComeOutWithABoundedDelay) {
  const std::vector<float> signal = Music(60 * kSampleRate, 3);
  const auto whole = ExtractPeaks(signal, Density::kReference);
  PeakStream stream(Density::kReference);
  std::vector<Peak> peaks;
  const size_t chunk = kSampleRate / 2;
  for (size_t at = 0; at < signal.size(); at += chunk) {
    stream.Push(signal.data() + at, chunk, &peaks);
    const double pushed = static_cast<double>(at + chunk) / kSampleRate;
    const auto due = std::count_if(whole.begin(), whole.end(), [&](const Peak& p) {
      return (p.frame * kHop + kFftSize) / static_cast<double>(kSampleRate) < pushed - 0.8;
    });
    EXPECT_GE(static_cast<long>(peaks.size()), due) << "after " << pushed << " s";
  }
}

}  // namespace
}  // namespace zv::fingerprint
