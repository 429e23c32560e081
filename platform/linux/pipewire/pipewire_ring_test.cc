#include "platform/linux/pipewire/pipewire_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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

// What an aligner hands on, as runs of one value: "A256" for 256 frames of
// buffer A, "0:256" for 256 frames of zeros.
class AlignedRuns {
 public:
  PwCycleAligner::Sink Sink() {
    return [this](const float* data, uint32_t frames) {
      for (uint32_t i = 0; i < frames; ++i) {
        const float left = data == nullptr ? 0.0f : data[2 * i];
        const float right = data == nullptr ? 0.0f : data[2 * i + 1];
        const char c = left == right ? static_cast<char>(left) : '?';
        if (runs_.empty() || runs_.back().first != c) runs_.push_back({c, 0});
        ++runs_.back().second;
      }
    };
  }
  std::string str() const {
    std::string s;
    for (const auto& [c, n] : runs_) {
      if (!s.empty()) s += ' ';
      s += c == 0 ? std::string("0:") : std::string(1, c);
      s += std::to_string(n);
    }
    return s;
  }

 private:
  std::vector<std::pair<char, uint32_t>> runs_;
};

// Buffers placed on the graph clock, from the position of the cycle of the
// callback that brought each (256-frame cycles unless told; a hold of up to
// 1024 frames of clock; gaps up to 4800 frames filled). After each buffer,
// what has been handed on so far: a buffer still held is not there yet.
TEST(PwCycleAlignerTest, MissedCyclesAreZerosLateBuffersAreNot) {
  struct Step {
    std::optional<uint64_t> cycle;
    char id;
    std::string out;  // all handed on after this buffer
    uint32_t frames = 256;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    uint32_t holdFrames = 16384;
  } cases[] = {
      {"in step",
       {{1000, 'A', "A256"}, {1256, 'B', "A256 B256"}, {1512, 'C', "A256 B256 C128", 128}}},
      {"one buffer of two cycles", {{0, 'A', "A256"}, {256, 'B', "A256 B512", 512}}},
      // A node woken late reads the cycle it missed in a callback of the
      // next cycle, then gets the current one in a second callback of it.
      {"a late buffer, then the current one in the same cycle",
       {{0, 'A', "A256"}, {512, 'B', "A256"}, {512, 'C', "A256 B256 C256"}}},
      {"several cycles behind, then two buffers in one callback",
       {{0, 'A', "A256"},
        {512, 'B', "A256"},
        {768, 'C', "A256"},
        {1024, 'D', "A256"},
        {1024, 'E', "A256 B256 C256 D256 E256"}}},
      // The node never caught up: the cycle was missed, and its zeros go
      // where it was, before the buffers that came after it.
      {"a missed cycle",
       {{0, 'A', "A256"},
        {512, 'B', "A256"},
        {768, 'C', "A256"},
        {1024, 'D', "A256"},
        {1280, 'E', "A256 0:256 B256 C256 D256 E256"},
        {1536, 'F', "A256 0:256 B256 C256 D256 E256 F256"}}},
      {"missed cycles longer than a hold go at once",
       {{0, 'A', "A256"}, {1280, 'B', "A256 0:1024 B256"}, {1536, 'C', "A256 0:1024 B256 C256"}}},
      // A late node's buffer that comes after its cycle was given up as
      // missed: kept, and the next missed cycle (1536) is not filled, so the
      // frames handed on are still those of the clock (2304 here).
      {"a lead is taken off the next miss",
       {{0, 'A', "A256"},
        {512, 'B', "A256"},
        {768, 'C', "A256"},
        {1024, 'D', "A256"},
        {1280, 'E', "A256 0:256 B256 C256 D256 E256"},
        {1280, 'F', "A256 0:256 B256 C256 D256 E256 F256"},
        {1792, 'G', "A256 0:256 B256 C256 D256 E256 F256 G256"},
        {2048, 'H', "A256 0:256 B256 C256 D256 E256 F256 G256 H256"}}},
      {"up to the fill limit", {{0, 'A', "A256"}, {256 + 4800, 'B', "A256 0:4800 B256"}}},
      {"a stall above the fill limit is not filled, the count starts again",
       {{0, 'A', "A256"}, {256 + 4801, 'B', "A256 B256"}, {5313, 'C', "A256 B256 C256"}}},
      {"a clock that went back far starts again",
       {{10000, 'A', "A256"}, {1000, 'B', "A256 B256"}, {1256, 'C', "A256 B256 C256"}}},
      {"no clock: handed on as it is",
       {{0, 'A', "A256"},
        {512, 'B', "A256"},
        {std::nullopt, 'C', "A256 B256 C256"},
        {5000, 'D', "A256 B256 C256 D256"}}},
      {"a buffer larger than the hold's room",
       {{0, 'A', "A256"}, {512, 'B', "A256"}, {768, 'C', "A256 B256 C1024", 1024}},
       1024},
  };
  for (const Case& c : cases) {
    AlignedRuns runs;
    PwCycleAligner aligner(2, 4800, 1024, c.holdFrames, runs.Sink());
    for (const Step& step : c.steps) {
      const std::vector<float> data(size_t(step.frames) * 2, static_cast<float>(step.id));
      aligner.Add(step.cycle, data.data(), step.frames);
      EXPECT_EQ(runs.str(), step.out) << c.what << ", after " << step.id;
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
