// The record streams behind the hardware layer's IO cycles.
//
// PulseRecorder records one source (a device, or the monitor of the private
// sink of a muted tap) and hands every piece of data to a callback as it
// comes: odd sizes as they are, holes (no data) skipped, nothing invented.
//
// PulseTapMixer is the unmuted tap: one monitor stream per playback stream of
// the tapped processes (followed as they appear, move or end), summed into
// stereo float32, and clocked by a recording of the output device's monitor,
// so a cycle comes for every piece the output plays. Where each stream's data
// goes on the output's timeline is StreamMixer's job (audio_mixer.h); where a
// stream's first frame played comes from the server: the output's monitor
// and a stream's monitor are fed by the same render cycles, so the
// difference of their write indexes, read at one moment, is the stream's
// start on the output's timeline.
//
// Threads: constructors, Start and Stop are called with the loop lock held
// from a thread other than the loop thread; the callbacks run on the loop
// thread with the lock held. After Stop no callback runs any more.
#ifndef ZV_PLATFORM_LINUX_PULSE_PULSE_STREAMS_H_
#define ZV_PLATFORM_LINUX_PULSE_PULSE_STREAMS_H_

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/pulse/audio_mixer.h"
#include "platform/linux/pulse/pulse_connection.h"

namespace zv::platform {

// Called with each piece of recorded float32 data (interleaved).
using PulseDataFn = std::function<void(const void* data, size_t bytes)>;

class PulseRecorder {
 public:
  // Records `source` in `spec` (float32) with `map`. With exactMap the
  // server may neither remix nor remap channels.
  PulseRecorder(PulseConnection& conn, std::string source, pa_sample_spec spec, pa_channel_map map,
                bool exactMap, PulseDataFn onData);
  ~PulseRecorder();

  // Connects and waits until the stream records. 0, or the server's refusal.
  Status Start();
  void Stop();
  pa_stream* stream() const { return stream_; }  // while started

 private:
  static void OnRead(pa_stream* s, size_t bytes, void* self);
  static void OnState(pa_stream* s, void* self);

  PulseConnection& conn_;
  std::string source_;
  pa_sample_spec spec_;
  pa_channel_map map_;
  bool exactMap_;
  PulseDataFn onData_;
  pa_stream* stream_ = nullptr;
};

// Which playback streams belong to a tap's processes.
struct PulseTapTargets {
  std::set<int32_t> pids;      // application.process.id values
  std::set<uint32_t> clients;  // clients of processes without a known PID
  bool Matches(const PulsePlayback& p) const;
};

class PulseTapMixer {
 public:
  // Mixes the targets' streams to stereo float32 at `rate`, clocked by
  // `clockSource` (the output's monitor). `onCycle` gets each mixed cycle.
  PulseTapMixer(PulseConnection& conn, PulseTapTargets targets, uint32_t rate,
                std::string clockSource, PulseDataFn onCycle);
  ~PulseTapMixer();

  Status Start();
  void Stop();

 private:
  struct Feed {
    pa_stream* stream = nullptr;
    uint32_t playback = PA_INVALID_INDEX;
    bool delivered = false;  // data came
    bool measuring = false;  // its place is asked for
  };

  // Reads the write indexes of the output's monitor and a feed's stream, in
  // turn, twice; PlaceFrom places the feed when both pairs agree (no render
  // cycle between), else asks again, up to a few times.
  struct Placing {
    PulseTapMixer* mixer;
    StreamMixer::FeedID feed;
    int attempt = 0;
    int answers = 0;
    bool ok = true;
    int64_t index[4] = {};
  };
  void MeasureReady();  // measures the feeds that delivered and are not placed
  void Measure(StreamMixer::FeedID feed, int attempt);
  void PlaceFrom(Placing& p);
  static void OnTiming(pa_stream* s, int success, void* placing);

  void Rescan();  // loop thread: asks for the stream list
  void Apply(const std::vector<PulsePlayback>& list);
  void OpenFeed(uint32_t playback);
  void CloseFeed(Feed& feed);
  Feed* FeedOf(pa_stream* s, StreamMixer::FeedID* id);
  void Pump();  // emits what the clock allows
  static void OnFeedRead(pa_stream* s, size_t bytes, void* self);
  static void OnFeedState(pa_stream* s, void* self);
  static void OnFeedMoved(pa_stream* s, void* self);

  PulseConnection& conn_;
  PulseTapTargets targets_;
  pa_sample_spec spec_;
  std::string clockSource_;
  PulseDataFn onCycle_;
  std::unique_ptr<PulseRecorder> clock_;
  StreamMixer mixer_;
  std::map<StreamMixer::FeedID, Feed> feeds_;
  std::vector<float> out_;
  std::list<Placing> placings_;  // in flight; kept while an answer may come
  int listener_ = 0;
  bool running_ = false;
  bool scanning_ = false, rescan_ = false;
  std::shared_ptr<bool> alive_;
};

// Recording buffer attributes asking for pieces of `fragment` microseconds.
pa_buffer_attr PulseFragmentAttr(const pa_sample_spec& spec, pa_usec_t fragment);

// Asks for the playback streams with merged client properties without
// waiting (loop thread, or any thread with the lock held); `done` runs on the
// loop thread, with nothing when the server did not answer.
void PulseListPlaybacksAsync(pa_context* c,
                             std::function<void(const std::vector<PulsePlayback>*)> done);

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PULSE_PULSE_STREAMS_H_
