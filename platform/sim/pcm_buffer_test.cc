// PcmBuffer: what Append leaves in the buffer, whatever room was made
// before it (a reader reusing its buffer, a writer that filled it in place).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/audio_file.h"

namespace zv::platform {
namespace {

// Copies only the frames within frameLength, so samples left over beyond it never enter a
// comparison.
std::vector<float> Samples(const PcmBuffer& b, uint32_t c) {
  return std::vector<float>(b.channel(c), b.channel(c) + b.frameLength());
}

TEST(PcmBufferTest, AppendKeepsWhatWasAppended) {
  const float left[] = {1, 2, 3, 4, 5}, right[] = {-1, -2, -3, -4, -5};
  const float* both[] = {left, right};
  struct Case {
    const char* name;
    int before;  // 0: fresh; 1: filled in place and cut to 1 frame; 2: read, then emptied
    uint32_t count;
    uint32_t frames;
    std::vector<float> wantLeft, wantRight;
  };
  // The buffer holds 4 frames, so the five-frame append keeps four and still returns true. In the
  // last two cases old samples lie where the new ones go: after the cut to 1 frame, the append
  // must start at index 1 and give 9, 1, 2. After emptying, the right channel still holds -1, -2,
  // -3 and must be overwritten with zeros, as only one channel is supplied.
  const Case cases[] = {
      {"fresh", 0, 2, 3, {1, 2, 3}, {-1, -2, -3}},
      {"past the capacity", 0, 2, 5, {1, 2, 3, 4}, {-1, -2, -3, -4}},
      {"missing channel is silence", 0, 1, 2, {1, 2}, {0, 0}},
      {"over samples written in place", 1, 2, 2, {9, 1, 2}, {9, -1, -2}},
      {"over a buffer emptied for reuse", 2, 1, 3, {1, 2, 3}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PcmBuffer b({8000, 2}, 4);
    if (c.before == 1) {
      for (uint32_t ch = 0; ch < 2; ++ch) {
        float* s = b.channel(ch);
        for (int i = 0; i < 4; ++i) s[i] = 9;
      }
      ASSERT_TRUE(b.setFrameLength(1));
    } else if (c.before == 2) {
      ASSERT_TRUE(b.Append(both, 2, 4));
      ASSERT_TRUE(b.setFrameLength(0));
    }
    ASSERT_TRUE(b.Append(both, c.count, c.frames));
    EXPECT_EQ(Samples(b, 0), c.wantLeft);
    EXPECT_EQ(Samples(b, 1), c.wantRight);
  }
}

TEST(PcmBufferTest, AppendsInPiecesAsOne) {
  std::vector<float> all(1000);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<float>(i);
  PcmBuffer b({8000, 1}, 900);
  // 900 is no multiple of 7: 128 pieces fill 896 frames, the next fits only its first 4, and the
  // later ones add nothing yet must still return true.
  for (size_t at = 0; at < all.size(); at += 7) {
    const float* one[] = {all.data() + at};
    ASSERT_TRUE(b.Append(one, 1, static_cast<uint32_t>(std::min<size_t>(7, all.size() - at))));
  }
  ASSERT_EQ(b.frameLength(), 900u);
  EXPECT_EQ(Samples(b, 0), std::vector<float>(all.begin(), all.begin() + 900));
}

}  // namespace
}  // namespace zv::platform
