// The frame accounting of a tap that records each playback stream on its own
// and is clocked by the output: where each stream's data goes on the output's
// timeline, when zeros stand in for a stream, and which late data is dropped.
// Pure code, no server: the PulseAudio backend feeds it from its record
// streams.
//
// The output's clock says how many frames the output played (Clock); every
// frame it played goes out exactly once, as the sum of the streams' data
// placed there (Pull). Positions count the output's frames from the clock's
// first one.
//
// A stream ("feed") is placed once: Place says at which position its first
// frame played (as the server tells), and its data is mixed from there on;
// what belongs to frames already gone out is dropped, frames before it are
// zeros. Until it is placed its data is kept, not mixed. When the server
// cannot tell, PlaceAtArrival puts its oldest data where the output is.
//
// The server's word on where a stream started can be a frame off now and
// then (seen on PulseAudio 16.1 for streams starting before a capture and
// during one, about one capture in ten on a loaded machine).
// When the clock brings the output's own data (Clock with data), Match
// checks it: the output's frames less the placed feeds' data there (what
// went out, or what is queued to go out) must equal the new feed's data,
// and where they do at exactly one place near the server's, that place is
// the stream's.
//
// Match cannot check a stream while another one that is not placed yet
// plays beside it: when several streams start together, each is placed on
// the server's word, and Settle checks them afterwards, each against the
// output less the others, before anything of them goes out.
//
// A feed is waited for while it is expected to deliver: from its opening and
// after each delivery, until it has been missing for `idle` frames (paused,
// between tracks, never started). Nothing is waited for more than `hold`
// frames behind the output; zeros stand in for a stream that has not
// delivered (or is not placed) by then. When the data those zeros stood in
// for arrives later, all at once, as much of it (at most `late` frames, and
// only within `late` frames of the zeros) is dropped, so the stream keeps its
// place against the output instead of lagging behind the others. A feed
// queues at most `cap` frames.
//
// Threads: not thread-safe; one thread (or one lock) at a time.
#ifndef ZV_PLATFORM_LINUX_PULSE_AUDIO_MIXER_H_
#define ZV_PLATFORM_LINUX_PULSE_AUDIO_MIXER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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

  // A new stream, expected to deliver from now on, not placed yet.
  FeedID AddFeed();
  // Interleaved stereo data of a feed; null stands for `frames` frames the
  // server did not deliver (a hole), mixed as zeros. Data of unknown or ended
  // feeds is ignored.
  void Push(FeedID feed, const float* stereo, size_t frames);
  // The feed's first frame played at output position `at` (may be before the
  // clock's first frame). Only the first placement counts.
  void Place(FeedID feed, int64_t at);
  // The feed's oldest queued data (or, without any, its first) goes where
  // the output is when it is next mixed.
  void PlaceAtArrival(FeedID feed);
  // The stream ended: what it queued is still mixed (if it was placed), later
  // data is not its own.
  void End(FeedID feed);
  bool Has(FeedID feed) const { return feeds_.count(feed) != 0; }
  bool Open(FeedID feed) const;
  bool Placed(FeedID feed) const;

  // The output played `frames` more frames. With `stereo` (interleaved,
  // what the output played, null for frames it did not deliver: zeros) the
  // frames not emitted yet are kept for Match; without it nothing is.
  void Clock(size_t frames);
  void Clock(const float* stereo, size_t frames);
  // Where the feed's first frame played, checked against the output's data:
  // `at` moved by the one offset within `reach` frames at which the feed's
  // queued data equals the output's frames less the placed feeds' data
  // there, over at least kMatchFrames frames; `at` itself when that holds
  // at no offset, at several (silence, a repeating signal) or there is too
  // little to compare (other sound in the output, a volume below 100 %, no
  // output data kept).
  int64_t Match(FeedID feed, int64_t at, int64_t reach) const;
  static constexpr size_t kMatchFrames = 64;
  // Feeds placed by Place whose place the output's data has not confirmed
  // yet, and of which nothing went out since, are checked again: each
  // moves by the one offset within `reach` frames (at most kSettleFrames)
  // at which its data equals the output's frames less all other placed
  // feeds' data there; a feed equal at its place is confirmed, one equal
  // nowhere or at several places stays. Returns how many feeds moved.
  size_t Settle(int64_t reach);
  static constexpr size_t kSettleFrames = 256;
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
    bool placed = false;
    bool started = false;       // has delivered data
    uint64_t received = 0;      // frames delivered since its first one
    uint64_t skip = 0;          // frames of coming data that belong to frames gone out
    size_t missed = 0;          // frames mixed as zeros since it last delivered (or opened)
    size_t owed = 0;            // frames mixed as zeros whose data may still come
    uint64_t owedUntil = 0;     // emitted_ position after which owed is forgotten
    bool told = false;          // placed by Place, on the server's word
    bool confirmed = false;     // the output's data showed its place
    uint64_t placedWhen = 0;    // emitted_ when it was placed
    std::vector<float> before;  // the last frames Place dropped (at most kSettleFrames)
    size_t Frames() const { return (fifo.size() - head) / 2; }
  };

  void Realign(Feed& feed);

  // Whether the output's data less the placed feeds' equals `feed`'s data
  // with its oldest queued frame at `head`, over at least kMatchFrames, at
  // positions from `from` on (what went out is compared too when `from` is
  // before emitted_).
  bool Equals(const Feed& feed, int64_t head, int64_t from) const;
  // The one offset within `reach` of `head` at which Equals holds.
  std::optional<int64_t> OnlyEqualOffset(const Feed& feed, int64_t head, int64_t reach,
                                         int64_t from) const;
  // Moves a placed feed's queued data `offset` frames later (earlier when
  // negative) on the output's timeline.
  void Shift(Feed& feed, int64_t offset);

  Limits limits_;
  std::map<FeedID, Feed> feeds_;  // by opening order
  std::vector<float> heard_;      // the output's data from position emitted_ on
  // The output's data less what went out, up to position emitted_: the
  // sound of streams not placed (or not tapped) there, at most `cap` frames.
  std::vector<float> rest_;
  size_t restHead_ = 0;   // floats of rest_ already dropped
  bool hearing_ = false;  // heard_ and rest_ hold every frame they cover
  FeedID serial_ = 0;
  size_t credit_ = 0;     // frames the clock played that are not emitted yet
  uint64_t emitted_ = 0;  // frames emitted since the start
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PULSE_AUDIO_MIXER_H_
