/*
 * Drives DeviceFrames with made-up buffer lists and compares its output with an independent list
 * of source positions. A BufferSpec gives a buffer's channel count, its byte size and, optionally,
 * a null data pointer; TestBufferList::Value tells which sample sits at a given buffer and
 * element, so a wrong pick shows up as a wrong value. The table covers channel picking and layout
 * changes, and two further tests cover the reuse of `scratch` and bit-exact copying.
 */
#include "capture/device_io.h"

#include <gtest/gtest.h>

#include "capture/test_buffers.h"

namespace zv::capture {
namespace {

struct Case {
  const char* what;
  std::vector<BufferSpec> buffers;
  ChannelEntry left, right;
  // True with an empty `lr` means an engaged result of 0 bytes, which is distinct from no result.
  bool writes;                                    // false: nothing at all
  std::vector<std::pair<uint32_t, uint64_t>> lr;  // (buffer, element) per sample, L R L R ...
};

// Spells out the expected source of each output sample. Picks(2, 0, 2, 0, 1, 2, 1) gives {0,0},
// {1,1}, {0,2}, {1,3}: left elements 0 and 2 of buffer 0, right elements 1 and 3 of buffer 1.
std::vector<std::pair<uint32_t, uint64_t>> Picks(int frames, uint32_t lb, uint64_t ls, uint64_t lch,
                                                 uint32_t rb, uint64_t rs, uint64_t rch) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (int j = 0; j < frames; ++j) {
    out.push_back({lb, j * ls + lch});
    out.push_back({rb, j * rs + rch});
  }
  return out;
}

TEST(DeviceFrames, Table) {
  // Byte sizes are chosen around frame edges. 27 bytes hold 6 whole samples, so 3 stereo frames; a
  // right buffer of 20 bytes holds 5 samples, so with offset 1 and stride 2 only elements 1 and 3
  // fit, giving 2 frames.
  const Case cases[] = {
      {"2 of 2 channels", {{2, 64}}, {0, 0, 2}, {0, 1, 2}, true, Picks(8, 0, 2, 0, 0, 2, 1)},
      {"channels 2 and 3 of 4: a pair at an odd offset",
       {{4, 7 * 16 + 4}},
       {0, 1, 4},
       {0, 2, 4},
       true,
       Picks(7, 0, 4, 1, 0, 4, 2)},
      {"different buffers and strides",
       {{0, 0}, {2, 32}, {3, 48}},
       {1, 1, 2},
       {2, 0, 3},
       true,
       Picks(4, 1, 2, 1, 2, 3, 0)},
      {"1 channel: 4 bytes a frame",
       {{1, 16}, {1, 16}},
       {0, 0, 1},
       {1, 0, 1},
       true,
       Picks(4, 0, 1, 0, 1, 1, 0)},
      {"buffer index beyond the list", {{2, 64}}, {0, 1, 2}, {1, 0, 2}, false, {}},
      {"empty list", {}, {0, 0, 2}, {0, 1, 2}, false, {}},
      {"null left", {{2, 64, true}, {2, 64}}, {0, 0, 2}, {1, 0, 2}, false, {}},
      {"null right", {{2, 64}, {2, 64, true}}, {0, 0, 2}, {1, 0, 2}, false, {}},
      {"left index not below the live count: dropped", {{1, 64}}, {0, 1, 2}, {0, 0, 2}, false, {}},
      {"right index not below the live count: dropped",
       {{2, 64}, {1, 64}},
       {0, 0, 2},
       {1, 1, 2},
       false,
       {}},
      {"buffer reporting 0 channels: dropped", {{0, 64}}, {0, 0, 2}, {0, 0, 2}, false, {}},
      {"fewer bytes than a frame: 0 frames", {{4, 12}}, {0, 0, 4}, {0, 1, 4}, true, {}},
      {"remainder bytes ignored",
       {{2, 27}},
       {0, 0, 2},
       {0, 1, 2},
       true,
       Picks(3, 0, 2, 0, 0, 2, 1)},
      {"right shorter: shortened",
       {{2, 64}, {2, 20}},
       {0, 0, 2},
       {1, 1, 2},
       true,
       Picks(2, 0, 2, 0, 1, 2, 1)},
      {"right empty: 0 frames", {{2, 64}, {2, 0}}, {0, 0, 2}, {1, 0, 2}, true, {}},
      {"right holds exactly its last sample",
       {{1, 16}, {3, 48}},
       {0, 0, 1},
       {1, 2, 3},
       true,
       Picks(4, 0, 1, 0, 1, 3, 2)},
  };
  for (const auto& c : cases) {
    TestBufferList in(c.buffers);
    std::vector<float> scratch(kScratchFloats, 0.0f);
    auto out = DeviceFrames(in.list(), c.left, c.right, scratch);
    // ASSERT rather than EXPECT, since `out` is dereferenced below; a mismatch ends the whole
    // table at that case.
    ASSERT_EQ(out.has_value(), c.writes) << c.what;
    if (!out) continue;
    EXPECT_EQ(out->bytes, c.lr.size() * 4) << c.what;
    std::vector<float> want;
    for (auto [b, i] : c.lr) want.push_back(TestBufferList::Value(b, i));
    EXPECT_EQ(OutputFloats(out->data, out->bytes), want) << c.what;
  }
}

TEST(DeviceFrames, ScratchGrowsOnceToExactlyTwiceTheFramesAndNeverShrinks) {
  std::vector<float> scratch(kScratchFloats, 0.0f);
  const ChannelEntry l{0, 0, 1}, r{0, 0, 1};
  // 4096 mono frames need 8192 floats, exactly the starting size, so the array must stay where it
  // is.
  TestBufferList fits({{1, 4096 * 4}});
  auto out = DeviceFrames(fits.list(), l, r, scratch);
  ASSERT_TRUE(out);
  EXPECT_EQ(scratch.size(), 8192u);
  const float* first = scratch.data();
  EXPECT_EQ(out->data, first);

  // One frame more needs 8194 floats and forces the replacement.
  TestBufferList longer({{1, 4097 * 4}});
  out = DeviceFrames(longer.list(), l, r, scratch);
  ASSERT_TRUE(out);
  EXPECT_EQ(scratch.size(), 2u * 4097);
  EXPECT_EQ(out->bytes, 4097u * 8);
  const float* grown = scratch.data();

  TestBufferList shorter({{1, 512 * 4}});
  out = DeviceFrames(shorter.list(), l, r, scratch);
  ASSERT_TRUE(out);
  EXPECT_EQ(scratch.size(), 2u * 4097);
  EXPECT_EQ(scratch.data(), grown);
  EXPECT_EQ(out->bytes, 4096u);
  // Both entries name the same mono channel, so the right float of frame 0 is also sample 0.
  EXPECT_EQ(OutputFloats(out->data, 8)[1], TestBufferList::Value(0, 0));
}

TEST(DeviceFrames, SamplesAreCopiedBitForBit) {
  TestBufferList in({{2, 8}});
  const uint32_t nanBits = 0x7fa00001;  // a signalling NaN with payload
  std::memcpy(in.list()->mBuffers[0].mData, &nanBits, 4);
  std::vector<float> scratch(kScratchFloats, 0.0f);
  auto out = DeviceFrames(in.list(), {0, 0, 2}, {0, 1, 2}, scratch);
  ASSERT_TRUE(out);
  // Compared as integers, because a NaN never equals itself as a float.
  uint32_t got;
  std::memcpy(&got, out->data, 4);
  EXPECT_EQ(got, nanBits);
}

}  // namespace
}  // namespace zv::capture
