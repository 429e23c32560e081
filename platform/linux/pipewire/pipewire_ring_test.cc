#include "platform/linux/pipewire/pipewire_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/linux/pipewire/pipewire_capture.h"

namespace zv::platform {
namespace {

std::vector<float> Cycle(uint32_t frames, uint32_t channels, float first) {
  std::vector<float> c(size_t(frames) * channels);
  for (size_t i = 0; i < c.size(); ++i) c[i] = first + float(i);
  return c;
}

// Cycles come out whole, in order, with their own sizes; a cycle that does
// not fit is dropped whole and counted, and the ring takes cycles again once
// drained, across the wrap-around.
TEST(CycleRingTest, HandsOverWholeCyclesAndDropsWhatDoesNotFit) {
  CycleRing ring(64, 2);  // 63 floats of room per fill (a header each)
  struct Step {
    uint32_t frames;
    bool fits;
  } steps[] = {{10, true}, {5, true}, {15, true}, {1, false}, {0, false}};
  // 1 + 20, 1 + 10 and 1 + 30 floats: 63 used, nothing more fits.
  float next = 0;
  std::vector<std::vector<float>> written;
  for (const Step& s : steps) {
    auto c = Cycle(s.frames, 2, next);
    next += 1000;
    EXPECT_EQ(ring.Write(c.data(), s.frames), s.fits) << s.frames;
    if (s.fits) written.push_back(c);
  }
  EXPECT_EQ(ring.dropped(), 1u);  // an empty cycle is not a drop
  std::vector<std::vector<float>> read;
  EXPECT_EQ(
      ring.Drain([&](const float* d, size_t frames) { read.emplace_back(d, d + frames * 2); }), 3u);
  EXPECT_EQ(read, written);
  // Again, now wrapping around the end of the buffer.
  read.clear();
  written.clear();
  for (uint32_t frames : {20u, 11u}) {
    auto c = Cycle(frames, 2, next);
    next += 1000;
    ASSERT_TRUE(ring.Write(c.data(), frames));
    written.push_back(c);
  }
  ring.Drain([&](const float* d, size_t frames) { read.emplace_back(d, d + frames * 2); });
  EXPECT_EQ(read, written);
  EXPECT_EQ(ring.Drain([](const float*, size_t) {}), 0u);
}

// A cycle of zeros (no data) is written over what the ring held before,
// across the wrap-around, and counts against the room like any other.
TEST(CycleRingTest, SilenceIsACycleOfZeros) {
  CycleRing ring(32, 2);
  const auto ones = std::vector<float>(30, 1.0f);
  ASSERT_TRUE(ring.Write(ones.data(), 10));  // fills 21 of 32 with ones
  ring.Drain([](const float*, size_t) {});
  ASSERT_TRUE(ring.Write(nullptr, 12));  // wraps around over the ones
  EXPECT_FALSE(ring.Write(nullptr, 4));
  std::vector<float> read;
  ring.Drain([&](const float* d, size_t frames) { read.assign(d, d + frames * 2); });
  EXPECT_EQ(read, std::vector<float>(24, 0.0f));
}

// A producer and a consumer on their own threads: every cycle arrives intact
// and in order, or is counted as dropped; nothing is invented.
TEST(CycleRingTest, ProducerAndConsumerThreadsLoseNothingUncounted) {
  CycleRing ring(4096, 2);
  constexpr uint32_t kCycles = 20000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<float> c;
    for (uint32_t n = 0; n < kCycles; ++n) {
      const uint32_t frames = 1 + n % 97;
      c.assign(size_t(frames) * 2, float(n));
      ring.Write(c.data(), frames);
    }
    done = true;
  });
  uint64_t received = 0;
  int64_t last = -1;
  bool intact = true;
  auto take = [&](const float* d, size_t frames) {
    const uint32_t n = uint32_t(d[0]);
    intact &= frames == 1 + n % 97 && int64_t(n) > last;
    for (size_t i = 0; i < frames * 2; ++i) intact &= d[i] == float(n);
    last = n;
    ++received;
  };
  while (!done) ring.Drain(take);
  producer.join();
  ring.Drain(take);
  EXPECT_TRUE(intact);
  EXPECT_EQ(received + ring.dropped(), kCycles);
}

// The frames of cycles missed between callbacks, from where each callback's
// first frame lies on the graph clock, and whether it follows on from the
// last one without a gap.
TEST(PwCycleClockTest, GapsBetweenCallbacksAreTheMissedFrames) {
  struct Call {
    uint64_t start, frames;
    bool inStep;
    uint64_t missed;
  };
  struct Case {
    const char* what;
    std::vector<Call> calls;
  } cases[] = {
      {"in step", {{1000, 256, true, 0}, {1256, 256, true, 0}, {1512, 128, true, 0}}},
      {"one cycle missed", {{0, 256, true, 0}, {512, 256, false, 256}, {768, 256, true, 0}}},
      {"several cycles, then in step", {{0, 256, true, 0}, {1280, 256, false, 1024}}},
      {"up to the limit", {{0, 256, true, 0}, {256 + 4800, 256, false, 4800}}},
      {"a stall above the limit is not filled",
       {{0, 256, true, 0}, {256 + 4801, 256, false, 0}, {5313, 256, true, 0}}},
      {"a clock that went back", {{5000, 256, true, 0}, {1000, 256, true, 0}}},
      {"two cycles at once", {{0, 256, true, 0}, {256, 512, true, 0}, {768, 256, true, 0}}},
  };
  for (const Case& c : cases) {
    PwCycleClock clock(4800);
    for (const Call& call : c.calls) {
      EXPECT_EQ(clock.InStep(call.start), call.inStep) << c.what << " at " << call.start;
      EXPECT_EQ(clock.Next(call.start, call.frames), call.missed) << c.what << " at " << call.start;
    }
  }
}

TEST(PwStereoFeedsTest, SidesGoToTheirChannelOthersToBoth) {
  struct Case {
    const char* from;
    bool left, right;
  } cases[] = {{"FL", true, false},  {"FR", false, true}, {"RL", true, false},  {"SR", false, true},
               {"MONO", true, true}, {"FC", true, true},  {"AUX0", true, true}, {"", true, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(PwStereoFeeds(c.from, "FL"), c.left) << c.from;
    EXPECT_EQ(PwStereoFeeds(c.from, "FR"), c.right) << c.from;
  }
}

}  // namespace
}  // namespace zv::platform
