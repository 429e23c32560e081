// The frame accounting of a tap that records each playback stream on its own
// and is clocked by the output: where each stream's data goes on the output's
// timeline, when zeros stand in for a stream, and which late data is dropped.
// Pure code, no server: the PulseAudio backend feeds it from its record
// streams.
//
// The output's clock says how many frames the output played (Clock); every
// frame it played goes out exactly once, as the sum of the streams' data
// placed there (Pull). A stream ("feed") is waited for while it is expected
// to deliver: from its opening and after each delivery, until it has been
// missing for `idle` frames (paused, between tracks, never started). Nothing
// is waited for more than `hold` frames behind the output; zeros stand in for
// a stream that has not delivered by then. When the data those zeros stood in
// for arrives later, all at once, as much of it (at most `late` frames, and
// only within `late` frames of the zeros) is dropped, so the stream keeps its
// place against the output instead of lagging behind the others. Because new
// streams are waited for, streams that play when a tap starts all begin at
// the tap's first frame. A feed queues at most `cap` frames.
//
// Threads: not thread-safe; one thread (or one lock) at a time.
#ifndef ZV_PLATFORM_LINUX_AUDIO_MIXER_H_
#define ZV_PLATFORM_LINUX_AUDIO_MIXER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace zv::platform {

class StreamMixer {
 public:
  struct Limits {
    size_t hold = 0;  // frames to wait for an expected stream
    size_t idle = 0;  // frames missing after which a stream is not waited for
    size_t late = 0;  // most frames of late data dropped to realign
    size_t cap = 0;   // most frames a feed may queue
  };
  // The limits used at `rate`: 0.1 s, 0.5 s, 2 s and 1 s.
  static Limits LimitsFor(uint32_t rate);

  using FeedID = uint64_t;

  explicit StreamMixer(Limits limits) : limits_(limits) {}

  // A new stream, expected to deliver from now on.
  FeedID AddFeed();
  // Interleaved stereo data of a feed. Data of unknown or ended feeds is
  // ignored.
  void Push(FeedID feed, const float* stereo, size_t frames);
  // The stream ended: what it queued is still mixed, later data is not its own.
  void End(FeedID feed);
  bool Has(FeedID feed) const { return feeds_.count(feed) != 0; }
  bool Open(FeedID feed) const;

  // The output played `frames` more frames.
  void Clock(size_t frames) { credit_ += frames; }
  // Appends the frames that can go out now (interleaved stereo) to *out and
  // returns how many. Ended feeds with nothing left are forgotten.
  size_t Pull(std::vector<float>* out);

  // Frames the output played so far (emitted or not).
  uint64_t clocked() const { return emitted_ + credit_; }
  uint64_t emitted() const { return emitted_; }
  size_t feedCount() const { return feeds_.size(); }

 private:
  struct Feed {
    std::vector<float> fifo;  // interleaved stereo, oldest first
    size_t head = 0;          // floats of fifo already used
    bool open = true;
    bool started = false;    // has delivered data
    size_t missed = 0;       // frames mixed as zeros since it last delivered (or opened)
    size_t owed = 0;         // frames mixed as zeros whose data may still come
    uint64_t owedUntil = 0;  // emitted_ position after which owed is forgotten
    size_t Frames() const { return (fifo.size() - head) / 2; }
  };

  void Realign(Feed& feed);

  Limits limits_;
  std::map<FeedID, Feed> feeds_;  // by opening order
  FeedID serial_ = 0;
  size_t credit_ = 0;     // frames the clock played that are not emitted yet
  uint64_t emitted_ = 0;  // frames emitted since the start
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_AUDIO_MIXER_H_
