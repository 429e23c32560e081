// Test signals shared by the test player and the tests that check what was
// captured: seeded noise the tests can regenerate sample for sample, and
// sine tones. Interleaved stereo float32. Pure functions; any thread.
#ifndef ZV_TESTS_CAPTURE_LINUX_TEST_SIGNAL_H_
#define ZV_TESTS_CAPTURE_LINUX_TEST_SIGNAL_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::testing {

// Seeded noise: every sample a multiple of 2^-24 in [-0.25, 0.25).
class NoiseSignal {
 public:
  explicit NoiseSignal(uint32_t seed) : state_(seed == 0 ? 0x9e3779b9u : seed) {}
  float Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return (static_cast<float>(state_ >> 8) / 16777216.0f - 0.5f) * 0.5f;
  }
  // The next `frames` stereo frames.
  std::vector<float> Frames(size_t frames) {
    std::vector<float> out(frames * 2);
    for (float& s : out) s = Next();
    return out;
  }

 private:
  uint32_t state_;
};

class ToneSignal {
 public:
  ToneSignal(double hz, double amplitude, double rate = 48000)
      : step_(2 * M_PI * hz / rate), amplitude_(amplitude) {}
  std::vector<float> Frames(size_t frames) {
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      const float v = static_cast<float>(amplitude_ * std::sin(phase_));
      phase_ = std::fmod(phase_ + step_, 2 * M_PI);
      out[2 * i] = out[2 * i + 1] = v;
    }
    return out;
  }

 private:
  double phase_ = 0, step_, amplitude_;
};

}  // namespace zv::testing

#endif  // ZV_TESTS_CAPTURE_LINUX_TEST_SIGNAL_H_
