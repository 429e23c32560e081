// The resampler: any rate and channel count to mono at the rate asked for.
#include "decode/ffmpeg_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/support/wav_bytes.h"

namespace zv::decode {
namespace {

// Every channel count up to 64 mixes down to one channel at the asked rate
// (mono to 7.1, 16 and 24 by their usual layouts, the rest as an average);
// counts and rates no file has are refused.
TEST(MonoResampler, AnyChannelCountUpTo64) {
  for (int channels = 1; channels <= 64; ++channels) {
    SCOPED_TRACE(channels);
    auto resampler = MonoResampler::Make(44100, channels, 8000);
    ASSERT_TRUE(resampler.ok()) << resampler.status().message();
    std::vector<float> tone(44100);
    for (int i = 0; i < 44100; ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 1000 * i / 44100.0);
    const std::vector<const float*> planes(channels, tone.data());
    std::vector<float> out;
    const Status pushed = (*resampler)->Push(planes.data(), 44100, &out);
    ASSERT_TRUE(pushed.ok()) << pushed.message();
    const Status flushed = (*resampler)->Flush(&out);
    ASSERT_TRUE(flushed.ok()) << flushed.message();
    EXPECT_NEAR(static_cast<double>(out.size()), 8000, 16);
    float peak = 0;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.2f);
  }
  struct Case {
    double rate;
    int channels;
    int outRate;
  } refused[] = {
      {44100, 0, 8000}, {44100, 65, 8000}, {768001, 2, 8000}, {0, 2, 8000}, {44100, 2, 0}};
  for (const Case& c : refused) {
    auto resampler = MonoResampler::Make(c.rate, c.channels, c.outRate);
    ASSERT_FALSE(resampler.ok()) << c.rate << " Hz, " << c.channels << " channels";
    EXPECT_EQ(resampler.status().message(), "unusable audio format");
  }
}

// The mono samples don't depend on how the sound is cut into calls: an
// excerpt pushed whole gives what a catalogued track pushed chunk by chunk
// gives, bit for bit.
TEST(MonoResampler, SameSamplesHoweverTheSoundIsCut) {
  const int channels = 2, frames = 44100 * 3 + 17;
  const auto source = zv::testing::ToneSamples(frames, channels, 44100);
  std::vector<std::vector<float>> planes(channels, std::vector<float>(frames));
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) planes[c][i] = source[i * channels + c] / 32768.0f;
  }
  std::vector<float> whole;
  for (int piece : {frames, 1, 1000, 1024, 8191, 8192, 8193, 70000}) {
    SCOPED_TRACE(piece);
    auto resampler = MonoResampler::Make(44100, channels, 8000);
    ASSERT_TRUE(resampler.ok()) << resampler.status().message();
    std::vector<float> out;
    for (int at = 0; at < frames; at += piece) {
      const float* block[2] = {planes[0].data() + at, planes[1].data() + at};
      const Status pushed = (*resampler)->Push(block, std::min(piece, frames - at), &out);
      ASSERT_TRUE(pushed.ok()) << pushed.message();
    }
    const Status flushed = (*resampler)->Flush(&out);
    ASSERT_TRUE(flushed.ok()) << flushed.message();
    if (piece == frames) {
      whole = out;
      EXPECT_NEAR(static_cast<double>(out.size()), frames * 8000.0 / 44100, 16);
      continue;
    }
    ASSERT_EQ(out.size(), whole.size());
    EXPECT_EQ(std::memcmp(out.data(), whole.data(), out.size() * sizeof(float)), 0);
  }
}

}  // namespace
}  // namespace zv::decode
