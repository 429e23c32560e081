#include "platform/linux/pulse/pulse_streams.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/linux/pulse/pulse_error.h"

namespace zv::platform {
namespace {

constexpr pa_usec_t kFragmentUsec = 10000;  // about 10 ms per piece
// The per-stream monitors of an unmuted tap ask for 20 ms: on PipeWire's
// PulseAudio server a per-stream monitor asked for 10 ms can stall for up to
// a second and then deliver everything at once, at 20 ms they come steadily.
// On PulseAudio the output's monitor sets the pace, so the latency is the same.
constexpr pa_usec_t kFeedFragmentUsec = 20000;
constexpr double kStartSeconds = 5.0;  // a stream that records by then
constexpr int kPlaceAttempts = 16;     // reads of the write indexes before giving up
// How far from the place the write indexes give a stream's data is looked
// for in the output's: they were seen one frame off.
constexpr int64_t kMatchReach = 64;

struct ListJob {
  std::function<void(const std::vector<PulsePlayback>*)> done;
  std::map<uint32_t, std::map<std::string, std::string>> clients;
  std::vector<PulsePlayback> list;
};

void Finish(ListJob* job, bool ok) {
  if (ok) {
    for (PulsePlayback& p : job->list) {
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

Status PulseRecorder::Start() {
  Status status;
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
    const Status err = PulseStatus(pa_context_errno(c));
    Stop();
    return err;
  }
  pa_stream* s = stream_;
  conn_.WaitFor([s] { return pa_stream_get_state(s) != PA_STREAM_CREATING; }, kStartSeconds);
  if (stream_ != s || pa_stream_get_state(s) != PA_STREAM_READY) {
    const Status err = pa_stream_get_state(s) == PA_STREAM_CREATING
                           ? PulseStatus(PA_ERR_TIMEOUT)
                           : PulseStatus(pa_context_errno(c));
    Stop();
    return err;
  }
  return Status::Ok();
}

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
  if (const auto pid = p.Pid()) return pids.count(*pid) != 0;
  return clients.count(p.client) != 0;
}

PulseTapMixer::PulseTapMixer(PulseConnection& conn, PulseTapTargets targets, uint32_t rate,
                             std::string clockSource, PulseDataFn onCycle)
    : conn_(conn),
      targets_(std::move(targets)),
      clockSource_(std::move(clockSource)),
      onCycle_(std::move(onCycle)),
      mixer_(StreamMixer::LimitsFor(rate)),
      alive_(std::make_shared<bool>(true)) {
  spec_.format = PA_SAMPLE_FLOAT32NE;
  spec_.channels = 2;
  spec_.rate = rate;
}

PulseTapMixer::~PulseTapMixer() { Stop(); }

Status PulseTapMixer::Start() {
  pa_channel_map stereo;
  pa_channel_map_init_stereo(&stereo);
  clock_ = std::make_unique<PulseRecorder>(
      conn_, clockSource_, spec_, stereo, false, [this](const void* data, size_t bytes) {
        mixer_.Clock(static_cast<const float*>(data), bytes / 8);
        MeasureReady();
        Pump();
      });
  running_ = true;
  listener_ = conn_.AddListener([this](pa_subscription_event_type_t t, uint32_t index) {
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_REMOVE) return Rescan();
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    // Its playback stream ended: what it queued is still mixed, nothing it
    // records any more is.
    for (auto& [id, feed] : feeds_) {
      if (feed.playback == index) mixer_.End(id);
    }
  });
  // The streams playing now are followed before the output's clock starts,
  // so each of them records from before the clock's first frame: the tap
  // begins with all of them, none placed late.
  if (auto list = conn_.Playbacks()) Apply(*list);
  const Status status = clock_->Start();
  if (!status.ok()) {
    Stop();
    return status;
  }
  return Status::Ok();
}

void PulseTapMixer::Stop() {
  running_ = false;
  *alive_ = false;
  if (listener_ != 0) conn_.RemoveListener(listener_);
  listener_ = 0;
  if (clock_) clock_->Stop();
  for (auto& [id, feed] : feeds_) CloseFeed(feed);
  feeds_.clear();
}

void PulseTapMixer::Rescan() {
  if (!running_) return;
  if (scanning_) {
    rescan_ = true;
    return;
  }
  scanning_ = true;
  std::shared_ptr<bool> alive = alive_;
  PulseListPlaybacksAsync(conn_.Current(), [this, alive](const std::vector<PulsePlayback>* list) {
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
    for (auto& [id, feed] : feeds_) followed |= mixer_.Open(id) && feed.playback == p.index;
    if (!followed) OpenFeed(p.index);
  }
}

void PulseTapMixer::OpenFeed(uint32_t playback) {
  pa_context* c = conn_.Current();
  if (c == nullptr) return;
  pa_channel_map stereo;
  pa_channel_map_init_stereo(&stereo);
  Feed feed;
  feed.playback = playback;
  feed.stream = pa_stream_new(c, "zv-tap stream capture", &spec_, &stereo);
  if (feed.stream == nullptr) return;
  pa_stream_set_monitor_stream(feed.stream, playback);
  pa_stream_set_read_callback(feed.stream, OnFeedRead, this);
  pa_stream_set_state_callback(feed.stream, OnFeedState, this);
  pa_stream_set_moved_callback(feed.stream, OnFeedMoved, this);
  const pa_buffer_attr attr = PulseFragmentAttr(spec_, kFeedFragmentUsec);
  if (pa_stream_connect_record(feed.stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    CloseFeed(feed);
    return;
  }
  feeds_[mixer_.AddFeed()] = feed;
}

void PulseTapMixer::CloseFeed(Feed& feed) {
  if (feed.stream == nullptr) return;
  pa_stream_set_read_callback(feed.stream, nullptr, nullptr);
  pa_stream_set_state_callback(feed.stream, nullptr, nullptr);
  pa_stream_set_moved_callback(feed.stream, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(feed.stream))) pa_stream_disconnect(feed.stream);
  pa_stream_unref(feed.stream);
  feed.stream = nullptr;
}

PulseTapMixer::Feed* PulseTapMixer::FeedOf(pa_stream* s, StreamMixer::FeedID* id) {
  for (auto& [i, f] : feeds_) {
    if (f.stream == s) {
      *id = i;
      return &f;
    }
  }
  return nullptr;
}

void PulseTapMixer::OnFeedRead(pa_stream* s, size_t, void* self) {
  auto* m = static_cast<PulseTapMixer*>(self);
  StreamMixer::FeedID id = 0;
  Feed* feed = m->FeedOf(s, &id);
  if (feed == nullptr) return;
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
    // A hole (no data) is mixed as zeros, so what follows keeps its place.
    m->mixer_.Push(id, static_cast<const float*>(data), bytes / 8);
    pa_stream_drop(s);
    feed->delivered = true;
  }
  m->MeasureReady();
  m->Pump();
}

void PulseTapMixer::OnFeedMoved(pa_stream* s, void* self) {
  // The server moved the recording elsewhere (PipeWire moves a per-stream
  // monitor to the default output's monitor when its stream ends): what it
  // queued is still mixed, nothing it records any more is. If the playback
  // stream is still there, it gets a new monitor.
  auto* m = static_cast<PulseTapMixer*>(self);
  StreamMixer::FeedID id = 0;
  if (m->FeedOf(s, &id) != nullptr) m->mixer_.End(id);
  m->Rescan();
}

void PulseTapMixer::OnFeedState(pa_stream* s, void* self) {
  auto* m = static_cast<PulseTapMixer*>(self);
  const pa_stream_state_t state = pa_stream_get_state(s);
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  // Only mark it: the stream is released outside its own callback.
  StreamMixer::FeedID id = 0;
  if (m->FeedOf(s, &id) != nullptr) m->mixer_.End(id);
}

void PulseTapMixer::MeasureReady() {
  // A monitor's count of frames is only steady once data came out of it:
  // until then the server may still take back frames it rendered for it.
  pa_stream* clock = clock_ ? clock_->stream() : nullptr;
  if (!running_ || clock == nullptr || mixer_.clocked() == 0) return;
  for (auto& [id, feed] : feeds_) {
    if (feed.measuring || !feed.delivered || mixer_.Placed(id)) continue;
    feed.measuring = true;
    Measure(id, 0);
  }
}

void PulseTapMixer::Measure(StreamMixer::FeedID id, int attempt) {
  auto it = feeds_.find(id);
  pa_stream* clock = clock_ ? clock_->stream() : nullptr;
  if (it == feeds_.end() || clock == nullptr) return;
  placings_.push_back(Placing{this, id, attempt});
  Placing* p = &placings_.back();
  pa_stream* order[4] = {clock, it->second.stream, clock, it->second.stream};
  for (pa_stream* s : order) {
    pa_operation* op = pa_stream_update_timing_info(s, OnTiming, p);
    if (op == nullptr) {
      // Nothing more will answer: placed where its data arrives.
      mixer_.PlaceAtArrival(id);
      p->answers = -1;  // answers already on their way are ignored
      return;
    }
    pa_operation_unref(op);
  }
}

void PulseTapMixer::OnTiming(pa_stream* s, int success, void* placing) {
  auto* p = static_cast<Placing*>(placing);
  if (p->answers < 0) return;
  const pa_timing_info* t = success ? pa_stream_get_timing_info(s) : nullptr;
  if (t == nullptr || t->write_index_corrupt) {
    p->ok = false;
  } else {
    p->index[p->answers] = t->write_index;
  }
  if (++p->answers < 4) return;
  PulseTapMixer* m = p->mixer;
  if (m->running_) m->PlaceFrom(*p);
  for (auto it = m->placings_.begin(); it != m->placings_.end(); ++it) {
    if (&*it == p) {
      m->placings_.erase(it);
      break;
    }
  }
}

void PulseTapMixer::PlaceFrom(Placing& p) {
  if (!mixer_.Has(p.feed)) return;
  // The clock's and the feed's write index count the bytes each got from the
  // same render cycles: read between the same two cycles, the clock's count
  // ahead of the feed's is where the feed's first frame played.
  const int64_t* i = p.index;
  if (p.ok && (i[0] <= 0 || i[1] <= 0)) {
    // Not steady yet: asked again with the next data.
    if (auto it = feeds_.find(p.feed); it != feeds_.end()) it->second.measuring = false;
  } else if (p.ok && i[0] == i[2] && i[1] == i[3]) {
    const int64_t at = (i[0] - i[1]) / 8;
    // A place further than the queue from the output's count is not this
    // server's render cycles: placed where its data arrives instead.
    const int64_t clocked = static_cast<int64_t>(mixer_.clocked());
    if (std::llabs(at - clocked) <= static_cast<int64_t>(spec_.rate)) {
      mixer_.Place(p.feed, mixer_.Match(p.feed, at, kMatchReach));
      // Streams that started together are checked against each other.
      mixer_.Settle(kMatchReach);
    } else {
      mixer_.PlaceAtArrival(p.feed);
    }
  } else if (p.ok && p.attempt + 1 < kPlaceAttempts) {
    Measure(p.feed, p.attempt + 1);
  } else {
    mixer_.PlaceAtArrival(p.feed);
  }
  Pump();
}

void PulseTapMixer::Pump() {
  if (!running_) return;
  out_.clear();
  const size_t frames = mixer_.Pull(&out_);
  // Streams the mixer is done with go away.
  for (auto it = feeds_.begin(); it != feeds_.end();) {
    if (!mixer_.Has(it->first)) {
      CloseFeed(it->second);
      it = feeds_.erase(it);
    } else {
      ++it;
    }
  }
  if (frames > 0) onCycle_(out_.data(), frames * 8);
}

}  // namespace zv::platform
