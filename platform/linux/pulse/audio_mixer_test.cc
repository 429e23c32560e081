#include "platform/linux/pulse/audio_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace zv::platform {
namespace {

// One step of a script: 'a' adds feed `feed` (feeds are numbered in the
// order they are added, from 0) placed where its data arrives, 'n' adds it
// unplaced, 'P' places it at output position `at`, 'p' pushes `frames`
// frames of `value` to it (a hole when `hole`), 'e' ends it, 'c' clocks
// `frames`. After every step the mixer is pulled, as the backends do.
struct Step {
  char op;
  int feed = 0;
  size_t frames = 0;
  float value = 0;
  int64_t at = 0;
  bool hole = false;
};

Step Add(int feed) { return {'a', feed}; }
Step New(int feed) { return {'n', feed}; }
Step PlaceAt(int feed, int64_t at) { return {'P', feed, 0, 0, at}; }
Step Push(int feed, size_t frames, float value) { return {'p', feed, frames, value}; }
Step Hole(int feed, size_t frames) { return {'p', feed, frames, 0, 0, true}; }
Step End(int feed) { return {'e', feed}; }
Step Tick(size_t frames) { return {'c', 0, frames}; }

// The output as runs: "10x1 20x0" is ten frames of 1 then twenty of 0.
std::string Runs(const std::vector<float>& out) {
  std::ostringstream text;
  size_t i = 0;
  while (i + 1 < out.size()) {
    size_t n = 0;
    const float v = out[i];
    while (i + 1 < out.size() && out[i] == v && out[i + 1] == v) {
      i += 2;
      ++n;
    }
    if (n == 0) return text.str() + " <channels differ>";
    text << (text.tellp() > 0 ? " " : "") << n << "x" << v;
  }
  return text.str();
}

StreamMixer::Limits SmallLimits() {
  StreamMixer::Limits l;
  l.hold = 10;
  l.idle = 50;
  l.late = 200;
  l.cap = 100;
  return l;
}

std::string Mix(const std::vector<Step>& steps, size_t* feedsLeft = nullptr) {
  StreamMixer mixer(SmallLimits());
  std::vector<StreamMixer::FeedID> ids(8);
  std::vector<float> out;
  for (const Step& s : steps) {
    switch (s.op) {
      case 'a':
        ids[s.feed] = mixer.AddFeed();
        mixer.PlaceAtArrival(ids[s.feed]);
        break;
      case 'n':
        ids[s.feed] = mixer.AddFeed();
        break;
      case 'P':
        mixer.Place(ids[s.feed], s.at);
        break;
      case 'p': {
        std::vector<float> data(s.frames * 2, s.value);
        mixer.Push(ids[s.feed], s.hole ? nullptr : data.data(), s.frames);
        break;
      }
      case 'e':
        mixer.End(ids[s.feed]);
        break;
      case 'c':
        mixer.Clock(s.frames);
        break;
    }
    mixer.Pull(&out);
  }
  EXPECT_EQ(mixer.emitted() + 0, out.size() / 2);
  if (feedsLeft) *feedsLeft = mixer.feedCount();
  return Runs(out);
}

TEST(StreamMixerTest, PlacesEachStreamOnTheOutputsTimeline) {
  const struct {
    const char* what;
    std::vector<Step> steps;
    const char* out;
  } cases[] = {
      {"a steady stream passes as it came", {Add(0), Push(0, 30, 1), Tick(30)}, "30x1"},
      {"nothing goes out before the output played it",
       {Add(0), Push(0, 30, 1), Tick(10), Tick(5)},
       "15x1"},
      {"two streams are summed",
       {Add(0), Add(1), Push(0, 20, 1), Push(1, 20, 2), Tick(20)},
       "20x3"},
      {"no stream: the output's frames go out as zeros", {Tick(25)}, "25x0"},
      {"a stream that delivered is waited for up to the hold",
       {Add(0), Push(0, 10, 1), Tick(10), Tick(15)},
       "10x1 5x0"},
      {"its late data is dropped where zeros stood in, so it keeps its place",
       {Add(0), Push(0, 10, 1), Tick(10), Tick(30), Push(0, 30, 2), Tick(10), Push(0, 10, 2)},
       "10x1 20x0 20x2"},
      {"a stream missing longer than the idle time is not waited for",
       {Add(0), Push(0, 10, 1), Tick(10), Tick(30), Tick(30), Tick(30)},
       "10x1 90x0"},
      {"an ended stream's queue is still mixed, later data is not",
       {Add(0), Push(0, 20, 1), End(0), Push(0, 10, 5), Tick(30)},
       "20x1 10x0"},
      {"a new stream is waited for up to the hold",
       {Add(0), Add(1), Push(0, 20, 1), Tick(20)},
       "10x1"},
      {"a new stream that never delivers is not waited for after the idle time",
       {Add(0), Add(1), Push(0, 80, 1), Tick(80), Tick(0)},
       "80x1"},
      {"two streams from the start both begin at the first frame",
       {Add(0), Add(1), Push(0, 20, 1), Tick(5), Push(1, 20, 2), Tick(15)},
       "20x3"},
      {"a feed keeps at most its cap, the oldest goes",
       {Add(0), Push(0, 50, 7), Push(0, 100, 1), Tick(100)},
       "100x1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mix(c.steps), c.out) << c.what;
}

// Feeds placed where the server says their first frame played.
TEST(StreamMixerTest, PlacesEachStreamWhereItsFirstFramePlayed) {
  const struct {
    const char* what;
    std::vector<Step> steps;
    const char* out;
  } cases[] = {
      {"two streams started in different cycles keep their distance",
       {Tick(5), New(0), New(1), Push(0, 20, 1), Push(1, 20, 2), PlaceAt(0, 5), PlaceAt(1, 8),
        Tick(30)},
       "5x0 3x1 17x3"},
      {"placed the other way round, the other one leads",
       {New(0), New(1), Push(0, 20, 1), Push(1, 20, 2), PlaceAt(0, 3), PlaceAt(1, 0), Tick(25)},
       "3x2 17x3"},
      {"an unplaced stream's data waits, the output up to the hold",
       {New(0), Push(0, 20, 1), Tick(15)},
       "5x0"},
      {"data of frames already gone out is dropped, the rest keeps its place",
       {New(0), Tick(30), Push(0, 10, 1), Push(0, 10, 2), PlaceAt(0, 12), Tick(10)},
       "20x0 2x1 10x2"},
      {"data wholly before the output is skipped as it arrives",
       {New(0), Tick(40), Push(0, 5, 1), PlaceAt(0, 20), Push(0, 20, 2), Push(0, 10, 3), Tick(10)},
       "30x0 15x2 5x3"},
      {"a stream starting after the output's position gets zeros before it",
       {Add(0), Push(0, 40, 1), Tick(10), New(1), Push(1, 10, 2), PlaceAt(1, 20), Tick(30)},
       "20x1 10x3"},
      {"a stream that started before the clock loses what came before it",
       {New(0), Push(0, 10, 1), Push(0, 10, 2), PlaceAt(0, -10), Tick(10)},
       "10x2"},
      {"only the first placement counts",
       {New(0), Push(0, 10, 1), PlaceAt(0, 5), PlaceAt(0, 0), Tick(15)},
       "5x0 10x1"},
      {"a hole keeps the frames after it in place",
       {New(0), PlaceAt(0, 0), Push(0, 5, 1), Hole(0, 5), Push(0, 5, 2), Tick(15)},
       "5x1 5x0 5x2"},
      {"a stream that ends before it is placed leaves nothing",
       {New(0), Push(0, 10, 1), End(0), PlaceAt(0, 0), Tick(10)},
       "10x0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mix(c.steps), c.out) << c.what;
}

// A stream the server placed a little off is moved to where its data
// equals the output's (less the other stream's), and only then: the output
// played stream a from position 0 and stream b from `truth`; the server
// said b started at `told`.
// Interleaved stereo noise the tests can regenerate: multiples of 2^-12 in
// [-0.25, 0.25).
std::vector<float> Noise(uint32_t seed, size_t frames) {
  std::vector<float> out(frames * 2);
  for (float& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int>(seed >> 20) - 2048) / 8192.0f;
  }
  return out;
}

TEST(StreamMixerTest, MatchMovesAStreamToWhereTheOutputPlayedIt) {
  const struct {
    const char* what;
    int64_t truth, told;
    int64_t heardUntil;  // the output's frames clocked before the match
    bool countsOnly;     // the clock brought no data
    bool otherSound;     // another application played too
    float volume;        // the output's data scaled
    bool silent;         // stream b is silence
    int64_t want;
    size_t pushed = 0;  // b's frames delivered (0: all it played)
  } cases[] = {
      {"told one frame late", 1000, 1001, 1300, false, false, 1.0f, false, 1000},
      {"told one frame early", 1000, 999, 1300, false, false, 1.0f, false, 1000},
      {"told right", 1000, 1000, 1300, false, false, 1.0f, false, 1000},
      {"told 60 frames off", 1000, 1060, 1300, false, false, 1.0f, false, 1000},
      {"told further off than the reach", 1000, 1100, 1300, false, false, 1.0f, false, 1100},
      {"another application in the output", 1000, 1001, 1300, false, true, 1.0f, false, 1001},
      {"the output's volume below 100 %", 1000, 1001, 1300, false, false, 0.5f, false, 1001},
      {"a silent stream equals the output anywhere", 1000, 1001, 1300, false, false, 1.0f, true,
       1001},
      {"no output data kept", 1000, 1001, 1300, true, false, 1.0f, false, 1001},
      {"too few of b's frames played yet", 1000, 1001, 1040, false, false, 1.0f, false, 1001},
      {"b's frames partly gone out as zeros", 1000, 1001, 1900, false, false, 1.0f, false, 1000},
      {"b's frames all gone out as zeros", 1000, 999, 1900, false, false, 1.0f, false, 1000, 300},
      {"b's frames gone out, other sound there", 1000, 999, 1900, false, true, 1.0f, false, 999,
       300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamMixer mixer(StreamMixer::LimitsFor(4800));  // a hold of 480 frames, a cap of 4800
    const size_t frames = 2000;
    const std::vector<float> a = Noise(1, frames);
    std::vector<float> b = Noise(2, frames);
    if (c.silent) b.assign(b.size(), 0.0f);
    const StreamMixer::FeedID fa = mixer.AddFeed();
    mixer.Place(fa, 0);
    mixer.Push(fa, a.data(), frames);
    const StreamMixer::FeedID fb = mixer.AddFeed();
    mixer.Push(fb, b.data(), c.pushed ? c.pushed : frames - static_cast<size_t>(c.truth));
    std::vector<float> heard(frames * 2);
    for (size_t i = 0; i < heard.size(); ++i) {
      const int64_t p = static_cast<int64_t>(i / 2);
      float v = a[i] + (p >= c.truth ? b[i - static_cast<size_t>(c.truth) * 2] : 0.0f);
      if (c.otherSound) v += 0.01f * static_cast<float>(std::sin(0.05 * static_cast<double>(p)));
      heard[i] = v * c.volume;
    }
    std::vector<float> out;
    for (int64_t p = 0; p < c.heardUntil; p += 100) {
      const size_t n = static_cast<size_t>(std::min<int64_t>(100, c.heardUntil - p));
      if (c.countsOnly) {
        mixer.Clock(n);
      } else {
        mixer.Clock(heard.data() + p * 2, n);
      }
      mixer.Pull(&out);
    }
    EXPECT_EQ(mixer.Match(fb, c.told, 64), c.want);
  }
}

// Two streams that started before the capture, placed one after the other
// on the server's word (a first, b through Match, Settle after each, as the
// PulseAudio tap does): what goes out must equal the output frame for frame.
// Seen on PulseAudio: a's place a frame off, which Match cannot see while b
// plays unplaced, and which then hides b's place from Match too.
TEST(StreamMixerTest, SettlePlacesStreamsThatStartedTogether) {
  const struct {
    const char* what;
    int64_t truthA, toldA, toldB;
    size_t moved;              // what Settle reports
    bool equal;                // what goes out equals the output
    bool otherSound = false;   // another application played too
    bool silentB = false;      // b plays silence
    bool pullBetween = false;  // frames went out between a's placing and b's
    size_t late = 0;           // frames the mix goes out late
  } cases[] = {
      {"told right", 0, 0, 0, 0, true},
      {"a told one frame late (a zero in front)", 0, 1, 0, 1, true},
      {"a told one frame early", 0, -1, 0, 1, true},
      {"a told a frame early past a cycle it dropped", -240, -241, 0, 1, true},
      {"a told a frame late past a cycle it dropped", -240, -239, 0, 1, true},
      // Each checked against the other misplaced: the mix goes out whole, late.
      {"a and b both a frame late", 0, 1, 1, 0, true, false, false, false, 1},
      {"a alone in the output when b is silent", 0, 1, 0, 1, true, false, true},
      {"another application in the output: nothing moves", 0, 1, 0, 0, false, true},
      {"frames went out before b was placed: nothing moves", 0, 1, 0, 0, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StreamMixer mixer(StreamMixer::LimitsFor(4800));  // a hold of 480 frames, a cap of 4800
    const size_t frames = 3000;
    const std::vector<float> a = Noise(1, frames);
    std::vector<float> b = Noise(2, frames);
    if (c.silentB) b.assign(b.size(), 0.0f);
    // a's first frame played at truthA, b's at 0; both recorded from there.
    std::vector<float> heard(2000 * 2);
    for (size_t i = 0; i < heard.size(); ++i) {
      const int64_t p = static_cast<int64_t>(i / 2);
      float v = a[static_cast<size_t>(p - c.truthA) * 2 + i % 2] + b[i];
      if (c.otherSound) v += 0.01f * static_cast<float>(std::sin(0.05 * static_cast<double>(p)));
      heard[i] = v;
    }
    const StreamMixer::FeedID fa = mixer.AddFeed();
    const StreamMixer::FeedID fb = mixer.AddFeed();
    mixer.Push(fa, a.data(), 300 - static_cast<size_t>(c.truthA));
    mixer.Push(fb, b.data(), 300);
    std::vector<float> out;
    mixer.Clock(heard.data(), 300);
    mixer.Pull(&out);
    ASSERT_TRUE(out.empty());  // waiting for both to be placed
    size_t moved = 0;
    mixer.Place(fa, c.toldA);
    moved += mixer.Settle(64);
    if (c.pullBetween) {
      mixer.Clock(heard.data() + 600, 500);  // past the hold
      mixer.Pull(&out);
      ASSERT_FALSE(out.empty());
    }
    mixer.Place(fb, mixer.Match(fb, c.toldB, 64));
    moved += mixer.Settle(64);
    EXPECT_EQ(moved, c.moved);
    // The rest plays; everything it played goes out.
    mixer.Push(fa, a.data() + (300 - c.truthA) * 2, 1700);
    mixer.Push(fb, b.data() + 600, 1700);
    const size_t clocked = mixer.clocked();
    mixer.Clock(heard.data() + clocked * 2, 2000 - clocked);
    mixer.Pull(&out);
    // A stream placed a frame early lacks its last frame, still awaited.
    EXPECT_GE(out.size(), heard.size() - 2);
    size_t unequal = 0;
    for (size_t i = 2 * c.late; i < std::min(out.size(), heard.size()); ++i) {
      unequal += std::fabs(out[i] - heard[i - 2 * c.late]) > 1e-6f;
    }
    if (c.equal) {
      EXPECT_EQ(unequal, 0u);
    } else {
      EXPECT_GT(unequal, out.size() / 2);
    }
  }
}

TEST(StreamMixerTest, EndedStreamsAreForgottenOnceDrained) {
  size_t left = 9;
  Mix({Add(0), Add(1), Push(0, 10, 1), End(0), Push(1, 10, 1), Tick(5)}, &left);
  EXPECT_EQ(left, 2u);
  Mix({Add(0), Add(1), Push(0, 10, 1), End(0), Push(1, 20, 1), Tick(10)}, &left);
  EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace zv::platform
