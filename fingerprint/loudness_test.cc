// Loudness envelopes and the two questions asked of them: which of two
// tracks heard at once is the louder, and how much of an excerpt one track
// accounts for. Signals are made of tones whose levels change every few
// hundred milliseconds, so that tracks differ over time as music does.
#include "fingerprint/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "fingerprint/fingerprint.h"

namespace zv::fingerprint {
namespace {

// `seconds` of a "track": each tone's level jumps every 0.3 s to a level
// drawn from `seed`.
std::vector<float> Track(const std::vector<double>& tones, uint32_t seed, double seconds) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> level(0.05, 1.0);
  const size_t n = static_cast<size_t>(seconds * kSampleRate);
  const size_t segment = static_cast<size_t>(0.3 * kSampleRate);
  std::vector<float> out(n);
  std::vector<double> amp(tones.size());
  for (size_t i = 0; i < n; ++i) {
    if (i % segment == 0) {
      for (double& a : amp) a = level(rng) / tones.size();
    }
    double v = 0;
    for (size_t t = 0; t < tones.size(); ++t) {
      v += amp[t] * std::sin(2 * M_PI * tones[t] * i / kSampleRate);
    }
    out[i] = static_cast<float>(v);
  }
  return out;
}

// `seconds` of a "track" whose tones' levels glide from one drawn level to
// the next over spans of 0.25 to 0.6 s (no clicks: level changes at
// regular steps would make every band's changes follow the steps' pattern
// wherever the track is placed).
std::vector<float> GlidingTrack(const std::vector<double>& tones, uint32_t seed, double seconds) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> level(0.05, 1.0), span(0.25, 0.6);
  const size_t n = static_cast<size_t>(seconds * kSampleRate);
  std::vector<float> out(n);
  std::vector<double> from(tones.size()), to(tones.size());
  for (size_t t = 0; t < tones.size(); ++t) to[t] = level(rng) / tones.size();
  size_t start = 0, length = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == start + length) {
      start = i;
      length = static_cast<size_t>(span(rng) * kSampleRate);
      from = to;
      for (double& a : to) a = level(rng) / tones.size();
    }
    const double x = static_cast<double>(i - start) / length;
    double v = 0;
    for (size_t t = 0; t < tones.size(); ++t) {
      v += (from[t] + x * (to[t] - from[t])) * std::sin(2 * M_PI * tones[t] * i / kSampleRate);
    }
    out[i] = static_cast<float>(v);
  }
  return out;
}

std::vector<float> Slice(const std::vector<float>& s, double from, double seconds) {
  const size_t a = static_cast<size_t>(from * kSampleRate);
  return {s.begin() + a, s.begin() + a + static_cast<size_t>(seconds * kSampleRate)};
}

std::vector<float> Mix(const std::vector<float>& a, double gainA, const std::vector<float>& b,
                       double gainB) {
  std::vector<float> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<float>(gainA * a[i] + gainB * b[i]);
  return out;
}

TEST(Loudness, EnvelopeHoldsEachBandsMeanPowerPerWholeBlock) {
  // A full-scale sine at 1.5 kHz has a mean power of 0.5, -3 dB.
  std::vector<float> sine(static_cast<size_t>(kLoudnessBlock * 3.5));
  for (size_t i = 0; i < sine.size(); ++i) {
    sine[i] = static_cast<float>(std::sin(2 * M_PI * 1500.0 * i / kSampleRate));
  }
  const auto blocks = LoudnessEnvelope(sine, kLoudnessBlock);
  ASSERT_EQ(blocks.size(), 3u * kLoudnessBands);  // the half block has none
  const auto windows = LoudnessEnvelope(sine, kLoudnessWindow);
  ASSERT_EQ(windows.size(), 14u * kLoudnessBands);
  for (size_t b = 0; b < 3; ++b) {
    for (int band = 0; band < kLoudnessBands; ++band) {
      const double db = 10 * std::log10(LevelPower(blocks[b * kLoudnessBands + band]));
      if (band == 4) {  // 1000-2000 Hz
        EXPECT_NEAR(db, -3.0, 0.6) << "block " << b;
      } else {
        EXPECT_LT(db, -40) << "block " << b << " band " << band;
      }
    }
  }
  EXPECT_TRUE(
      LoudnessEnvelope(std::vector<float>(kLoudnessBlock - 1, 0.5f), kLoudnessBlock).empty());
}

TEST(Loudness, TheLouderOfTwoTracksHeardAtOnce) {
  const auto a = Track({110, 700, 2500}, 1, 60);
  const auto b = Track({180, 400, 1200, 3300}, 2, 60);
  const auto envA = LoudnessEnvelope(a, kLoudnessBlock);
  const auto envB = LoudnessEnvelope(b, kLoudnessBlock);
  struct Case {
    double gainA, gainB;
    double startA, startB;  // where in each track the excerpt starts
  };
  const Case cases[] = {
      {1.0, 0.5, 20.3, 7.1},  // b 6 dB under a
      {0.5, 1.0, 20.3, 7.1},  // a 6 dB under b
      {1.0, 0.7, 33.0, 40.6},
      {0.6, 1.0, 3.9, 12.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gainA << " / " << c.gainB);
    const auto excerpt = LoudnessEnvelope(
        Mix(Slice(a, c.startA, 12), c.gainA, Slice(b, c.startB, 12), c.gainB), kLoudnessWindow);
    double loudA = 0, loudB = 0;
    ASSERT_TRUE(
        CompareLoudness(excerpt, {&envA, c.startA, 1}, {&envB, c.startB, 1}, &loudA, &loudB));
    EXPECT_EQ(loudA > loudB, c.gainA > c.gainB) << loudA << " vs " << loudB;
    // The order of the tracks doesn't change the answer.
    double again = 0, againOther = 0;
    ASSERT_TRUE(
        CompareLoudness(excerpt, {&envB, c.startB, 1}, {&envA, c.startA, 1}, &again, &againOther));
    EXPECT_EQ(again > againOther, c.gainB > c.gainA);
  }
}

TEST(Loudness, ShareOfTheExcerptATrackAccountsFor) {
  const auto a = Track({110, 700, 2500}, 3, 40);
  const auto b = Track({180, 400, 1200, 3300}, 4, 40);
  const auto envA = LoudnessEnvelope(a, kLoudnessBlock);
  const Placement placed{&envA, 10.2, 1};
  auto share = [&](double gainA, double gainB) {
    return PowerShare(
        LoudnessEnvelope(Mix(Slice(a, 10.2, 12), gainA, Slice(b, 25, 12), gainB), kLoudnessWindow),
        placed);
  };
  EXPECT_GT(share(1, 0), 0.8);     // alone
  EXPECT_GT(share(1, 0.5), 0.45);  // the louder of two
  EXPECT_LT(share(0.5, 1), 0.45);  // under a louder one
  // Placed where it isn't heard at all.
  EXPECT_LT(PowerShare(LoudnessEnvelope(Slice(b, 5, 12), kLoudnessWindow), placed), 0.2);
  // An excerpt shorter than a few blocks can't tell.
  EXPECT_LT(PowerShare(LoudnessEnvelope(Slice(a, 10.2, 1.5), kLoudnessWindow), placed), 0);
}

// The agreement of an excerpt's level changes, and of its levels, with a
// placed track's, against the track's other places: high only where the
// excerpt is of the track, even under other music or coloured; nothing to
// tell from too short an excerpt or a track with too few other places.
TEST(Loudness, EnvelopeAgreementStandsOutOnlyWhereTheExcerptIsOfTheTrack) {
  const auto a = GlidingTrack({110, 200, 400, 700, 1500, 2500, 3500}, 3, 60);
  const auto b = GlidingTrack({130, 180, 330, 800, 1200, 2200, 3300}, 4, 60);
  const auto envA = LoudnessEnvelope(a, kLoudnessBlock);
  const auto shortA = LoudnessEnvelope(Slice(a, 0, 6), kLoudnessBlock);
  // `seconds` of a mixed at gainA with b at gainB, played `speed` times
  // as fast from 20.3 s into a, through y[n] = x[n] - tilt x[n-1] (a
  // colouring: each band's level moved by its own constant).
  auto excerpt = [&](double gainA, double gainB, double seconds, double speed, double tilt) {
    const auto played =
        Mix(Slice(a, 20.3, seconds * speed), gainA, Slice(b, 31, seconds * speed), gainB);
    std::vector<float> out(static_cast<size_t>(seconds * kSampleRate));
    float last = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const float x = played[static_cast<size_t>(i * speed)];
      out[i] = static_cast<float>(x - tilt * last);
      last = x;
    }
    return LoudnessEnvelope(out, kLoudnessWindow);
  };
  struct Case {
    const char* what;
    double gainA, gainB, seconds, speed, tilt, placedAt;
    double above, below;  // the agreement's bounds (above > below: NaN expected)
  } cases[] = {
      {"alone, in place", 1, 0, 12, 1, 0, 20.3, 8, 1e9},
      {"under other music 10 dB lower", 1, 0.3, 12, 1, 0, 20.3, 4, 1e9},
      // Some of the track's blocks get too few of the excerpt's windows
      // to count, and are skipped.
      {"played 6 % faster", 1, 0, 12, 1.06, 0, 20.3, 8, 1e9},
      {"played 6 % slower", 1, 0, 12, 0.94, 0, 20.3, 8, 1e9},
      {"coloured: the bass 20 dB down", 1, 0, 12, 1, 0.95, 20.3, 8, 1e9},
      {"in place but 3 s off", 1, 0, 12, 1, 0, 23.3, -1e9, 3},
      {"other music only", 0, 1, 12, 1, 0, 20.3, -1e9, 3},
      {"too short to tell", 1, 0, 3, 1, 0, 20.3, 1, 0},
  };
  // Both kinds of evidence: level changes, and levels about their means.
  for (const Evidence evidence : {Evidence::kChanges, Evidence::kLevels}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (evidence == Evidence::kLevels ? ", levels" : ""));
      const double z = EnvelopeAgreement(excerpt(c.gainA, c.gainB, c.seconds, c.speed, c.tilt),
                                         {&envA, c.placedAt, c.speed}, evidence);
      if (c.above > c.below) {
        EXPECT_TRUE(std::isnan(z)) << z;
      } else {
        EXPECT_GT(z, c.above);
        EXPECT_LT(z, c.below);
      }
    }
  }
  // A track with too few other places to compare with.
  EXPECT_TRUE(std::isnan(EnvelopeAgreement(excerpt(1, 0, 12, 1, 0), {&shortA, 0.3, 1})));
}

TEST(Loudness, TracksThatRiseAndFallTogetherAreNotCompared) {
  // The same music in two files: no gains tell them apart.
  const auto a = Track({110, 700, 2500}, 5, 30);
  const auto envA = LoudnessEnvelope(a, kLoudnessBlock);
  const auto envCopy = LoudnessEnvelope(a, kLoudnessBlock);
  const auto excerpt = LoudnessEnvelope(Slice(a, 8, 12), kLoudnessWindow);
  double x = 0, y = 0;
  EXPECT_FALSE(CompareLoudness(excerpt, {&envA, 8, 1}, {&envCopy, 8, 1}, &x, &y));
}

}  // namespace
}  // namespace zv::fingerprint
