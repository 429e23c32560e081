/*
 * Checks the frame converter against many formats and buffer layouts, using input whose samples
 * tell where they came from: element i of buffer b holds 1000 * b + i. Expected output is listed
 * as (buffer, element) pairs and turned into floats by the function that filled the input, so a
 * mismatch shows which element was read instead. Further tests cover pass-through, the growth of
 * scratch over successive calls, and the reading of format flags.
 */
#include "capture/tap_io.h"

#include <gtest/gtest.h>

#include "capture/test_buffers.h"

namespace zv::capture {
namespace {

using Samples = std::vector<std::pair<uint32_t, uint64_t>>;  // (buffer, element), L R L R ...

// Left is element j * step of buffer `lb`, right is element j * step + k of buffer `rb`. Pairs(2,
// 0, 3, 1, 1) gives (0,0) (1,1) (0,3) (1,4).
Samples Pairs(int frames, uint32_t lb, uint64_t step, uint32_t rb, uint64_t k) {
  Samples out;
  for (int j = 0; j < frames; ++j) {
    out.push_back({lb, j * step});
    out.push_back({rb, j * step + k});
  }
  return out;
}

// Byte counts are picked to leave remainders. 100 bytes are 25 floats, so 8 whole frames of 3; a
// right buffer of 28 bytes holds 7 floats, so elements 1 and 4 fit but 7 doesn't, leaving 2
// frames.
TEST(TapFrames, ConversionTable) {
  struct Case {
    const char* what;
    TapFormat format;
    std::vector<BufferSpec> buffers;
    // False expects no value at all; true with an empty `lr` expects a value of zero bytes.
    bool writes;
    Samples lr;
  } cases[] = {
      {"interleaved 1, one buffer", {true, 1}, {{1, 1024}}, true, Pairs(256, 0, 1, 0, 0)},
      {"interleaved 1, two buffers", {true, 1}, {{1, 64}, {1, 64}}, true, Pairs(16, 0, 1, 1, 0)},
      {"interleaved 6, 6144 bytes", {true, 6}, {{6, 6144}}, true, Pairs(256, 0, 6, 0, 1)},
      {"interleaved 3, 100 bytes: 8 frames", {true, 3}, {{3, 100}}, true, Pairs(8, 0, 3, 0, 1)},
      {"interleaved 3, two buffers", {true, 3}, {{3, 48}, {3, 48}}, true, Pairs(4, 0, 3, 1, 1)},
      {"non-interleaved, two buffers of 2048",
       {false, 2},
       {{1, 2048}, {1, 2048}},
       true,
       Pairs(512, 0, 1, 1, 0)},
      {"non-interleaved, one buffer", {false, 2}, {{1, 64}}, true, Pairs(16, 0, 1, 0, 0)},
      {"non-interleaved, 0 channels", {false, 0}, {{1, 16}, {1, 16}}, true, Pairs(4, 0, 1, 1, 0)},
      {"buffer channel counts are never read", {true, 4}, {{0, 64}}, true, Pairs(4, 0, 4, 0, 1)},
      {"empty list", {false, 2}, {}, false, {}},
      {"null buffer 0", {false, 2}, {{1, 64, true}, {1, 64}}, false, {}},
      {"null buffer 1", {true, 1}, {{1, 64}, {1, 64, true}}, false, {}},
      {"interleaved 0 channels: dropped", {true, 0}, {{0, 64}}, false, {}},
      {"fewer bytes than one frame", {true, 6}, {{6, 20}}, true, {}},
      {"right source shorter: shortened",
       {false, 2},
       {{1, 64}, {1, 24}},
       true,
       Pairs(6, 0, 1, 1, 0)},
      {"interleaved right source shorter: shortened",
       {true, 3},
       {{3, 120}, {3, 28}},
       true,
       Pairs(2, 0, 3, 1, 1)},
      {"right source empty", {true, 1}, {{1, 64}, {1, 0}}, true, {}},
  };
  for (const auto& c : cases) {
    TestBufferList in(c.buffers);
    std::vector<float> scratch(kScratchFloats, 0.0f);
    auto out = TapFrames(in.list(), c.format, scratch);
    ASSERT_EQ(out.has_value(), c.writes) << c.what;
    if (!out) continue;
    // Compared after the call, because TapFrames may replace the array and so change its address.
    EXPECT_EQ(out->data, scratch.data()) << c.what;
    std::vector<float> want;
    for (auto [b, i] : c.lr) want.push_back(TestBufferList::Value(b, i));
    EXPECT_EQ(out->bytes, want.size() * 4) << c.what;
    EXPECT_EQ(OutputFloats(out->data, out->bytes), want) << c.what;
  }
}

// 4098 bytes is no whole number of 8-byte frames, so an unchanged count shows that nothing was
// rounded; the shorter second buffer must not matter either.
TEST(TapFrames, InterleavedStereoPassesBufferZeroThroughUntouched) {
  TestBufferList in({{2, 4098}, {2, 64}});
  std::vector<float> scratch(kScratchFloats, 1.0f);
  auto out = TapFrames(in.list(), {true, 2}, scratch);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, in.list()->mBuffers[0].mData);
  EXPECT_EQ(out->bytes, 4098u);
  EXPECT_EQ(scratch, std::vector<float>(kScratchFloats, 1.0f)) << "scratch untouched";

  TestBufferList null({{2, 4096, true}});
  EXPECT_FALSE(TapFrames(null.list(), {true, 2}, scratch));
}

// Each frame needs two floats: 4096 frames just fit in 8192, and 4097 need 8194. The shorter cycle
// afterwards must neither shrink nor move the array.
TEST(TapFrames, ScratchGrowsForALongCycleAndIsKept) {
  std::vector<float> scratch(kScratchFloats, 0.0f);
  TestBufferList fits({{1, 4096 * 4}});
  ASSERT_TRUE(TapFrames(fits.list(), {false, 1}, scratch));
  EXPECT_EQ(scratch.size(), 8192u);
  TestBufferList longer({{1, 4097 * 4}});
  ASSERT_TRUE(TapFrames(longer.list(), {false, 1}, scratch));
  EXPECT_EQ(scratch.size(), 8194u);
  const float* grown = scratch.data();
  TestBufferList shorter({{1, 512 * 4}});
  auto out = TapFrames(shorter.list(), {false, 1}, scratch);
  ASSERT_TRUE(out);
  EXPECT_EQ(scratch.size(), 8194u);
  EXPECT_EQ(scratch.data(), grown);
  EXPECT_EQ(out->bytes, 4096u);
}

TEST(TapFrames, FormatFacts) {
  platform::AudioStreamBasicDescription fmt{};
  fmt.mFormatFlags = 0x9;
  fmt.mChannelsPerFrame = 6;
  EXPECT_TRUE(TapFormatOf(fmt).interleaved);
  EXPECT_EQ(TapFormatOf(fmt).channels, 6);
  // 0x29 is 0x9 with bit 5 (0x20) set, the one difference that turns `interleaved` off.
  fmt.mFormatFlags = 0x29;
  EXPECT_FALSE(TapFormatOf(fmt).interleaved);
  fmt.mChannelsPerFrame = 0xFFFFFFFFu;
  EXPECT_EQ(TapFormatOf(fmt).channels, 4294967295LL) << "widened, not sign-extended";
}

}  // namespace
}  // namespace zv::capture
