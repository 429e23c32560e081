/*
 * Checks StreamMixer with scripted feeds and clock ticks, without a server, threads or timers. A
 * case is a vector of Steps; Mix plays it on a fresh mixer and hands the collected samples to
 * Runs, whose text is compared with the expected timeline. One table covers feeds placed on
 * arrival, the next mostly feeds given an explicit position, and the last test counts the feeds
 * that remain. The expected numbers depend on SmallLimits.
 */
#include "platform/linux/audio_mixer.h"

#include <gtest/gtest.h>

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
  // Signed, because a stream may have begun before the output's frame 0, as in PlaceAt(0, -10).
  int64_t at = 0;
  bool hole = false;
};

// The braces fill Step's fields in declaration order, so reordering the fields changes what these
// helpers build.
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
    // Not even one frame matched its own left sample, so the channels differ. Without this return
    // i would stay put and the loop would not end.
    if (n == 0) return text.str() + " <channels differ>";
    text << (text.tellp() > 0 ? " " : "") << n << "x" << v;
  }
  return text.str();
}

StreamMixer::Limits SmallLimits() {
  StreamMixer::Limits l;
  // With a silent new feed, Tick(15) lets out 5 zeros and holds back 10; with no feed at all,
  // nothing is held.
  l.hold = 10;
  l.idle = 50;
  l.late = 200;
  l.cap = 100;
  return l;
}

std::string Mix(const std::vector<Step>& steps, size_t* feedsLeft = nullptr) {
  StreamMixer mixer(SmallLimits());
  // Step::feed indexes this unchecked, so scripts must number feeds 0 to 7. An unfilled slot holds
  // 0, an id AddFeed does not hand out here, so steps on it are ignored.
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
        // Null data makes the mixer queue zeros, so a hole still takes up its frames and later
        // data does not slide forward.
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
    // A tick is not the only step that can release output: after Tick(5) with one feed still
    // empty, the push to that feed lets the 5 waiting frames out.
    mixer.Pull(&out);
  }
  EXPECT_EQ(mixer.emitted() + 0, out.size() / 2);
  if (feedsLeft) *feedsLeft = mixer.feedCount();
  return Runs(out);
}

// In the late data case, Tick(30) finds the feed empty: 20 zeros go out, 10 frames stay held and
// 20 are owed. The push of 30 exceeds those 10 plus the hold of 10, so 20 are dropped and the
// other 10 go out at once.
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
  // In the case placed at 12, Tick(30) has already sent 20 zeros, so the first 8 of the 20 queued
  // frames are dropped, leaving 2 of value 1 and 10 of value 2.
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

// In the first script both feeds still queue 5 frames after the tick, so the ended one stays. In
// the second, the tick drains feed 0 and the same Pull erases it.
TEST(StreamMixerTest, EndedStreamsAreForgottenOnceDrained) {
  size_t left = 9;
  Mix({Add(0), Add(1), Push(0, 10, 1), End(0), Push(1, 10, 1), Tick(5)}, &left);
  EXPECT_EQ(left, 2u);
  Mix({Add(0), Add(1), Push(0, 10, 1), End(0), Push(1, 20, 1), Tick(10)}, &left);
  EXPECT_EQ(left, 1u);
}

}  // namespace
}  // namespace zv::platform
