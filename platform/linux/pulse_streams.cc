/*
 * Mixes the sound of chosen PulseAudio playbacks into one stereo float stream, paced by a
 * recording of a clock source. Each piece the clock delivers adds frames of credit, and the mixer
 * emits up to that many, summed from one queue per playback. The queues fill from monitor streams,
 * opened as listings and events turn up matching playbacks. A queue that falls short is waited for
 * briefly, then covered with zeros, and late data is dropped in return. The handlers share this
 * state and take no lock of their own, so they must run one at a time.
 */
#include "platform/linux/pulse_streams.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/linux/pulse_error.h"

namespace zv::platform {
namespace {

constexpr pa_usec_t kFragmentUsec = 10000;  // about 10 ms per piece
// The per-stream monitors of an unmuted tap ask for 20 ms: on PipeWire's
// PulseAudio server a per-stream monitor asked for 10 ms can stall for up to
// a second and then deliver everything at once, at 20 ms they come steadily.
// On PulseAudio the output's monitor sets the pace, so the latency is the same.
constexpr pa_usec_t kFeedFragmentUsec = 20000;
constexpr double kStartSeconds = 5.0;    // a stream that records by then
constexpr double kHoldSeconds = 0.1;     // wait this long for a late stream
constexpr double kIdleSeconds = 0.5;     // then it is not waited for until it delivers
constexpr double kLateSeconds = 2.0;     // how late a stream's data can still be realigned
constexpr double kFeedCapSeconds = 1.0;  // drop what a stream queues beyond this

struct ListJob {
  std::function<void(const std::vector<PulsePlayback>*)> done;
  std::map<uint32_t, std::map<std::string, std::string>> clients;
  std::vector<PulsePlayback> list;
};

void Finish(ListJob* job, bool ok) {
  if (ok) {
    for (PulsePlayback& p : job->list) {
      // emplace leaves keys the playback already has, so its own value wins and the client's only
      // fills gaps.
      auto it = job->clients.find(p.client);
      if (it == job->clients.end()) continue;
      for (const auto& [k, v] : it->second) p.props.emplace(k, v);
    }
  }
  job->done(ok ? &job->list : nullptr);
  delete job;
}

void OnSinkInput(pa_context*, const pa_sink_input_info* i, int eol, void* userdata) {
  auto* job = static_cast<ListJob*>(userdata);
  if (eol != 0) return Finish(job, eol > 0);
  PulsePlayback p;
  p.index = i->index;
  p.client = i->client;
  p.sink = i->sink;
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(i->proplist, &state)) {
    if (const char* v = pa_proplist_gets(i->proplist, key)) p.props[key] = v;
  }
  job->list.push_back(std::move(p));
}

void OnClient(pa_context* c, const pa_client_info* i, int eol, void* userdata) {
  auto* job = static_cast<ListJob*>(userdata);
  if (eol < 0) return Finish(job, false);
  if (eol > 0) {
    // The clients are complete before playbacks are asked for, so Finish can look up each
    // playback's client.
    pa_operation* op = pa_context_get_sink_input_info_list(c, OnSinkInput, job);
    if (op == nullptr) return Finish(job, false);
    pa_operation_unref(op);
    return;
  }
  auto& props = job->clients[i->index];
  void* state = nullptr;
  while (const char* key = pa_proplist_iterate(i->proplist, &state)) {
    if (const char* v = pa_proplist_gets(i->proplist, key)) props[key] = v;
  }
}

}  // namespace

// All-ones fields leave the choice to the server; only the piece size is set. For 10000
// microseconds of 48000 Hz stereo float, 480 frames of 8 bytes make fragsize 3840.
pa_buffer_attr PulseFragmentAttr(const pa_sample_spec& spec, pa_usec_t fragment) {
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(fragment, &spec));
  return attr;
}

void PulseListPlaybacksAsync(pa_context* c,
                             std::function<void(const std::vector<PulsePlayback>*)> done) {
  auto* job = new ListJob{std::move(done), {}, {}};
  pa_operation* op = c ? pa_context_get_client_info_list(c, OnClient, job) : nullptr;
  if (op == nullptr) return Finish(job, false);
  pa_operation_unref(op);
}

// ---------------------------------------------------------------------------
// PulseRecorder

PulseRecorder::PulseRecorder(PulseConnection& conn, std::string source, pa_sample_spec spec,
                             pa_channel_map map, bool exactMap, PulseDataFn onData)
    : conn_(conn),
      source_(std::move(source)),
      spec_(spec),
      map_(map),
      exactMap_(exactMap),
      onData_(std::move(onData)) {}

PulseRecorder::~PulseRecorder() { Stop(); }

int32_t PulseRecorder::Start() {
  OSStatus status = kNoErr;
  pa_context* c = conn_.Ready(&status);
  if (c == nullptr) return status;
  stream_ = pa_stream_new(c, "zv-tap capture", &spec_, &map_);
  if (stream_ == nullptr) return PulseStatus(pa_context_errno(c));
  pa_stream_set_read_callback(stream_, OnRead, this);
  pa_stream_set_state_callback(stream_, OnState, this);
  const pa_buffer_attr attr = PulseFragmentAttr(spec_, kFragmentUsec);
  int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE;
  if (exactMap_) flags |= PA_STREAM_NO_REMIX_CHANNELS | PA_STREAM_NO_REMAP_CHANNELS;
  if (pa_stream_connect_record(stream_, source_.c_str(), &attr,
                               static_cast<pa_stream_flags_t>(flags)) < 0) {
    const OSStatus err = PulseStatus(pa_context_errno(c));
    Stop();
    return err;
  }
  pa_stream* s = stream_;
  conn_.WaitFor([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }, kStartSeconds);
  if (stream_ != s || pa_stream_get_state(s) != PA_STREAM_READY) {
    const OSStatus err = pa_stream_get_state(s) == PA_STREAM_CREATING
                             ? PulseStatus(PA_ERR_TIMEOUT)
                             : PulseStatus(pa_context_errno(c));
    Stop();
    return err;
  }
  return kNoErr;
}

// Does nothing when already stopped. The callbacks go first, so the state change that
// disconnecting brings can't reach this object.
void PulseRecorder::Stop() {
  if (stream_ == nullptr) return;
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseRecorder::OnRead(pa_stream* s, size_t, void* self) {
  auto* r = static_cast<PulseRecorder*>(self);
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    // Several pieces may be waiting, so the loop runs until peek yields none. A hole has a byte
    // count too and must be dropped like other pieces.
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    r->onData_(data, bytes);  // data is null for a hole
    pa_stream_drop(s);
    if (r->stream_ != s) return;  // stopped from the callback
  }
}

void PulseRecorder::OnState(pa_stream*, void* self) {
  static_cast<PulseRecorder*>(self)->conn_.Signal();
}

// ---------------------------------------------------------------------------
// PulseTapMixer

bool PulseTapTargets::Matches(const PulsePlayback& p) const {
  // A known process id decides alone: a playback whose pid isn't in pids is refused even if its
  // client is in clients.
  if (const auto pid = p.Pid()) return pids.count(*pid) != 0;
  return clients.count(p.client) != 0;
}

PulseTapMixer::PulseTapMixer(PulseConnection& conn, PulseTapTargets targets, uint32_t rate,
                             std::string clockSource, PulseDataFn onCycle)
    : conn_(conn),
      targets_(std::move(targets)),
      clockSource_(std::move(clockSource)),
      onCycle_(std::move(onCycle)),
      alive_(std::make_shared<bool>(true)) {
  spec_.format = PA_SAMPLE_FLOAT32NE;
  spec_.channels = 2;
  spec_.rate = rate;
  // Seconds become frames: at 48000 Hz hold_ is 4800, idle_ 24000, late_ 96000 and cap_ 48000.
  hold_ = static_cast<size_t>(rate * kHoldSeconds);
  idle_ = static_cast<size_t>(rate * kIdleSeconds);
  late_ = static_cast<size_t>(rate * kLateSeconds);
  cap_ = static_cast<size_t>(rate * kFeedCapSeconds);
}

PulseTapMixer::~PulseTapMixer() { Stop(); }

int32_t PulseTapMixer::Start() {
  pa_channel_map stereo;
  pa_channel_map_init_stereo(&stereo);
  clock_ = std::make_unique<PulseRecorder>(conn_, clockSource_, spec_, stereo, false,
                                           [this](const void*, size_t bytes) {
                                             // The clock's samples are ignored and only its frame
                                             // count is used: 3840 bytes add 480 frames. Holes
                                             // count too, so time goes on through them.
                                             credit_ += bytes / 8;
                                             Pump();
                                           });
  // Set before the clock starts, since its data can arrive while Start still waits and Pump does
  // nothing until running_ is true.
  running_ = true;
  const int32_t status = clock_->Start();
  if (status != kNoErr) {
    Stop();
    return status;
  }
  // Listening begins before the first listing, so a playback that starts in between still causes a
  // Rescan; Apply skips those already followed.
  listener_ = conn_.AddListener([this](pa_subscription_event_type_t t, uint32_t index) {
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return Rescan();
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    for (auto& [id, feed] : feeds_) {
      if (feed->playback == index) Retire(*feed);
    }
  });
  if (auto list = conn_.Playbacks()) Apply(*list);
  return kNoErr;
}

void PulseTapMixer::Stop() {
  running_ = false;
  *alive_ = false;
  if (listener_ != 0) conn_.RemoveListener(listener_);
  listener_ = 0;
  if (clock_) clock_->Stop();
  for (auto& [id, feed] : feeds_) CloseFeed(*feed);
  feeds_.clear();
}

// At most one listing is under way. Changes that come meanwhile may be missing from it, so they
// set rescan_, and one more listing covers them, however many there were.
void PulseTapMixer::Rescan() {
  if (!running_) return;
  if (scanning_) {
    rescan_ = true;
    return;
  }
  // Must be set before the call: without a context the callback runs at once and clears it, and
  // setting it afterwards would block later scans for good.
  scanning_ = true;
  std::shared_ptr<bool> alive = alive_;
  PulseListPlaybacksAsync(conn_.Current(), [this, alive](const std::vector<PulsePlayback>* list) {
    // alive is a shared copy, so this test works even once the mixer is gone; Stop sets it false.
    if (!*alive) return;
    scanning_ = false;
    if (list != nullptr) Apply(*list);
    if (rescan_) {
      rescan_ = false;
      Rescan();
    }
  });
}

void PulseTapMixer::Apply(const std::vector<PulsePlayback>& list) {
  if (!running_) return;
  for (const PulsePlayback& p : list) {
    if (!targets_.Matches(p)) continue;
    bool followed = false;
    // Only open feeds count, so a playback whose old feed was retired by a move gets a new one
    // while the old queue drains.
    for (auto& [id, feed] : feeds_) followed |= feed->open && feed->playback == p.index;
    if (!followed) OpenFeed(p.index);
  }
}

void PulseTapMixer::OpenFeed(uint32_t playback) {
  pa_context* c = conn_.Current();
  if (c == nullptr) return;
  pa_channel_map stereo;
  pa_channel_map_init_stereo(&stereo);
  auto feed = std::make_unique<Feed>();
  feed->playback = playback;
  feed->stream = pa_stream_new(c, "zv-tap stream capture", &spec_, &stereo);
  if (feed->stream == nullptr) return;
  // The playback must be chosen before connecting. No source is named, as the server then uses the
  // monitor of the output it plays on. Without DONT_MOVE the stream may be moved, which
  // OnFeedMoved handles.
  pa_stream_set_monitor_stream(feed->stream, playback);
  pa_stream_set_read_callback(feed->stream, OnFeedRead, this);
  pa_stream_set_state_callback(feed->stream, OnFeedState, this);
  pa_stream_set_moved_callback(feed->stream, OnFeedMoved, this);
  const pa_buffer_attr attr = PulseFragmentAttr(spec_, kFeedFragmentUsec);
  if (pa_stream_connect_record(feed->stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    CloseFeed(*feed);
    return;
  }
  // Keyed by a serial and not by playback index, because a retired feed and its successor can
  // share the index.
  feeds_[++serial_] = std::move(feed);
}

void PulseTapMixer::CloseFeed(Feed& feed) {
  feed.open = false;
  if (feed.stream == nullptr) return;
  pa_stream_set_read_callback(feed.stream, nullptr, nullptr);
  pa_stream_set_state_callback(feed.stream, nullptr, nullptr);
  pa_stream_set_moved_callback(feed.stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(feed.stream))) pa_stream_disconnect(feed.stream);
  pa_stream_unref(feed.stream);
  feed.stream = nullptr;
}

void PulseTapMixer::OnFeedRead(pa_stream* s, size_t, void* self) {
  auto* m = static_cast<PulseTapMixer*>(self);
  Feed* feed = nullptr;
  for (auto& [id, f] : m->feeds_) {
    if (f->stream == s) feed = f.get();
  }
  if (feed == nullptr) return;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    if (data != nullptr && bytes >= 8 && !feed->retired) {  // a hole is skipped
      const float* f = static_cast<const float*>(data);
      feed->fifo.insert(feed->fifo.end(), f, f + (bytes / 8) * 2);
      feed->started = true;
      feed->missed = 0;
    }
    pa_stream_drop(s);
  }
  // The oldest frames go, and they count against what is owed so that Realign doesn't drop for
  // them again: at 48000 Hz with 50000 queued and 3000 owed, 2000 go and 1000 stay owed.
  if (feed->Frames() > m->cap_) {
    const size_t dropped = feed->Frames() - m->cap_;
    feed->head += dropped * 2;
    feed->owed -= std::min(feed->owed, dropped);
  }
  // Consumed samples are erased once they fill half the vector, so an erase moves no more than it
  // frees.
  if (feed->head > 0 && feed->head * 2 >= feed->fifo.size()) {
    feed->fifo.erase(feed->fifo.begin(), feed->fifo.begin() + static_cast<ptrdiff_t>(feed->head));
    feed->head = 0;
  }
  m->Pump();
}

// What is queued still plays out, and Pump removes the feed once it is empty. The stream isn't
// released here, as this can run inside its moved callback.
void PulseTapMixer::Retire(Feed& feed) {
  feed.open = false;
  feed.retired = true;
}

void PulseTapMixer::OnFeedMoved(pa_stream* s, void* self) {
  auto* m = static_cast<PulseTapMixer*>(self);
  for (auto& [id, f] : m->feeds_) {
    if (f->stream == s) m->Retire(*f);
  }
  // If the playback stream is still there, it gets a new monitor.
  m->Rescan();
}

void PulseTapMixer::OnFeedState(pa_stream* s, void* self) {
  auto* m = static_cast<PulseTapMixer*>(self);
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  for (auto& [id, f] : m->feeds_) {
    // Only mark it: the stream is released outside its own callback.
    if (f->stream == s) f->open = false;
  }
}

void PulseTapMixer::Realign(Feed& feed) {
  if (feed.owed == 0) return;
  // The debt lapses once more than late_ frames have gone out since zeros last stood in; what
  // arrives after that counts as new sound.
  if (emitted_ > feed.owedUntil) {
    feed.owed = 0;
    return;
  }
  // More than a hold ahead of the output: the data zeros stood in for came
  // late, all at once. What the zeros replaced is dropped, so the stream
  // keeps its place beside the others.
  if (feed.Frames() <= credit_ + hold_) return;
  // At least credit_ frames remain for the coming cycle. At 48000 Hz with 480 credit, 6000 queued
  // and 3000 owed, 6000 exceeds 5280, so 3000 are dropped and 3000 remain.
  const size_t drop = std::min(feed.owed, feed.Frames() - credit_);
  feed.head += drop * 2;
  feed.owed -= drop;
}

void PulseTapMixer::Pump() {
  if (!running_) return;
  for (auto& [id, feed] : feeds_) Realign(*feed);
  if (credit_ == 0) return;
  // A stream is waited for once it has delivered, until it has been missing
  // for a while (paused, or between tracks).
  size_t avail = SIZE_MAX;
  for (auto& [id, feed] : feeds_) {
    if (feed->open && feed->started && feed->missed < idle_)
      avail = std::min(avail, feed->Frames());
  }
  // With no feed to wait for, avail stays SIZE_MAX and the whole credit goes out, as silence if
  // nothing is queued. Otherwise hold_ bounds the wait: at 48000 Hz with 6000 credit and 500
  // frames in the slowest feed, 5500 exceeds 4800, so 1200 go out and that feed is 700 short.
  size_t frames = std::min(credit_, avail);
  if (credit_ - frames > hold_) frames = credit_ - hold_;
  if (frames == 0) return;
  out_.assign(frames * 2, 0.0f);
  for (auto& [id, feed] : feeds_) {
    const size_t n = std::min(frames, feed->Frames());
    const float* src = feed->fifo.data() + feed->head;
    for (size_t i = 0; i < n * 2; ++i) out_[i] += src[i];
    feed->head += n * 2;
    if (n < frames && feed->open && feed->started) {
      // Zeros stand in for what it has not delivered yet.
      feed->missed += frames - n;
      feed->owed = std::min(feed->owed + (frames - n), late_);
      feed->owedUntil = emitted_ + frames + late_;
    }
  }
  credit_ -= frames;
  emitted_ += frames;
  // Streams that ended and have nothing left go away.
  for (auto it = feeds_.begin(); it != feeds_.end();) {
    if (!it->second->open && it->second->Frames() == 0) {
      CloseFeed(*it->second);
      it = feeds_.erase(it);
    } else {
      ++it;
    }
  }
  // Called last, once queues and counters reflect this cycle; the samples stay in out_ only until
  // the next one.
  onCycle_(out_.data(), frames * 8);
}

}  // namespace zv::platform
