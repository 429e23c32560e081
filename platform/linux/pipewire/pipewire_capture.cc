#include "platform/linux/pipewire/pipewire_capture.h"

#include <poll.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>

#include "platform/linux/audio/audio_private_name.h"

namespace zv::platform {
namespace {

constexpr double kStartSeconds = 5.0;  // a node that exists by then
constexpr double kRingSeconds = 2.0;   // what the IO thread may fall behind
constexpr int kPollMs = 100;           // the IO thread checks for Stop this often
// The IO thread is woken once this much sound waits (every cycle at
// PipeWire's usual 1024-frame quantum, every second one at 256).
constexpr double kWakeSeconds = 0.01;
// Missed cycles up to this long are filled with zeros.
constexpr double kMaxFillSeconds = 1.0;
// After a gap in the clock, buffers are held for a node that runs behind
// until the clock has gone this far past the last frame handed on: scheduling
// delays on a loaded machine are a few cycles of 256 frames.
constexpr double kMaxHoldSeconds = 0.05;
constexpr uint32_t kMaxHeldFrames = 16384;

uint32_t Position(const std::string& name) {
  for (const spa_type_info* t = spa_type_audio_channel; t->name != nullptr; ++t) {
    if (name == spa_debug_type_short_name(t->name)) return t->type;
  }
  return SPA_AUDIO_CHANNEL_UNKNOWN;
}

enum class Side { kLeft, kRight, kBoth };

// Plain arrays, not containers: the loop thread may still look channels up
// while the process's static objects are destroyed at exit.
constexpr const char* kLeft[] = {"FL",  "SL",  "RL",  "FLC", "RLC", "FLW",
                                 "FLH", "TFL", "TRL", "TSL", "BLC"};
constexpr const char* kRight[] = {"FR",  "SR",  "RR",  "FRC", "RRC", "FRW",
                                  "FRH", "TFR", "TRR", "TSR", "BRC"};

Side SideOf(const std::string& channel) {
  for (const char* c : kLeft) {
    if (channel == c) return Side::kLeft;
  }
  for (const char* c : kRight) {
    if (channel == c) return Side::kRight;
  }
  return Side::kBoth;
}

}  // namespace

bool PwStereoFeeds(const std::string& from, const std::string& to) {
  switch (SideOf(from)) {
    case Side::kLeft:
      return to == "FL";
    case Side::kRight:
      return to == "FR";
    case Side::kBoth:
      return true;
  }
  return false;
}

PwCycleAligner::PwCycleAligner(uint32_t channels, uint64_t maxFill, uint64_t maxHold,
                               uint32_t holdFrames, Sink out)
    : channels_(channels),
      maxFill_(maxFill),
      maxHold_(maxHold),
      out_(std::move(out)),
      held_(size_t(holdFrames) * channels) {}

void PwCycleAligner::Release() {
  if (heldFrames_ > 0) out_(held_.data(), heldFrames_);
  heldFrames_ = 0;
}

void PwCycleAligner::Add(std::optional<uint64_t> cycle, const float* data, uint32_t frames) {
  if (frames == 0) return;
  const size_t room = held_.size() / channels_ - heldFrames_;
  if (!cycle || frames > room) {
    // No clock to follow, or more than a hold takes: handed on as it is,
    // and the count starts again with the next buffer.
    Release();
    out_(data, frames);
    started_ = false;
    return;
  }
  std::memcpy(&held_[size_t(heldFrames_) * channels_], data,
              size_t(frames) * channels_ * sizeof(float));
  heldFrames_ += frames;
  const int64_t end = static_cast<int64_t>(*cycle + frames);  // the clock up to this buffer
  if (!started_) {
    started_ = true;
    next_ = end - heldFrames_;
  }
  const int64_t gap = end - (next_ + heldFrames_);  // clock no buffer covers
  const auto maxFill = static_cast<int64_t>(maxFill_);
  if (gap <= 0) {
    // Covered: in step, a late node caught up, or ahead of the clock.
    next_ = -gap > maxFill ? end : next_ + heldFrames_;
    Release();
  } else if (gap > maxFill) {
    next_ = end;
    Release();
  } else if (end - next_ > static_cast<int64_t>(maxHold_)) {
    // The node did not catch up: the cycles were missed.
    out_(nullptr, static_cast<uint32_t>(gap));
    next_ = end;
    Release();
  }
}

PwRecorder::PwRecorder(PwGraph& graph, uint32_t rate, std::vector<std::string> channels,
                       PwFeedRule rule, CaptureFn fn)
    : graph_(graph),
      rate_(rate),
      channels_(std::move(channels)),
      rule_(std::move(rule)),
      fn_(std::move(fn)),
      ring_(static_cast<size_t>(kRingSeconds * rate) * channels_.size() + 4096,
            static_cast<uint32_t>(channels_.size())),
      aligner_(static_cast<uint32_t>(channels_.size()),
               static_cast<uint64_t>(kMaxFillSeconds * rate),
               static_cast<uint64_t>(kMaxHoldSeconds * rate), kMaxHeldFrames,
               [this](const float* data, uint32_t frames) { Queue(data, frames); }) {}

PwRecorder::~PwRecorder() { Stop(); }

Status PwRecorder::Start() {
  Status status;
  pw_core* core = graph_.Ready(&status);
  if (core == nullptr) return status;
  if (channels_.empty() || channels_.size() > SPA_AUDIO_MAX_CHANNELS) return HwError(kHwBadObject);

  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME,
      NewPrivateName().c_str(), PW_KEY_NODE_DESCRIPTION, "zv-tap capture", PW_KEY_NODE_AUTOCONNECT,
      "false", PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_WANT_DRIVER, "true",
      PW_KEY_STREAM_DONT_REMIX, "true", nullptr);
  stream_ = pw_stream_new(core, "zv-tap capture", props);
  if (stream_ == nullptr) return PwStatus(-errno);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = OnProcess;
    e.state_changed = OnState;
    return e;
  }();
  pw_stream_add_listener(stream_, &streamListener_, &events, this);

  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = rate_;
  info.channels = static_cast<uint32_t>(channels_.size());
  for (size_t i = 0; i < channels_.size(); ++i) info.position[i] = Position(channels_[i]);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};

  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const Status err = PwStatus(-errno);
    Stop();
    return err;
  }
  const auto flags =
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (int res = pw_stream_connect(stream_, SPA_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
      res < 0) {
    Stop();
    return PwStatus(res);
  }
  pw_stream* s = stream_;
  graph_.WaitFor(
      [s] {
        const pw_stream_state st = pw_stream_get_state(s, nullptr);
        return st != PW_STREAM_STATE_CONNECTING && st != PW_STREAM_STATE_UNCONNECTED;
      },
      kStartSeconds);
  const pw_stream_state st = pw_stream_get_state(s, nullptr);
  nodeId_ = pw_stream_get_node_id(s);
  if (st == PW_STREAM_STATE_ERROR || nodeId_ == SPA_ID_INVALID || !graph_.Sync()) {
    Stop();
    return st == PW_STREAM_STATE_ERROR ? PwStatus(-EIO) : PwStatus(-ETIMEDOUT);
  }
  io_ = std::thread([this] { Deliver(); });
  listener_ = graph_.AddListener([this] { Reconcile(); });
  Reconcile();
  return Status::Ok();
}

void PwRecorder::Stop() {
  if (listener_ != 0) graph_.RemoveListener(listener_);
  listener_ = 0;
  for (auto& [ports, proxy] : links_) pw_proxy_destroy(proxy);
  links_.clear();
  if (stream_ != nullptr) {
    spa_hook_remove(&streamListener_);
    pw_stream_destroy(stream_);  // the real-time callback has returned after this
    stream_ = nullptr;
  }
  stop_ = true;
  if (io_.joinable()) {
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof(one)) < 0) {
      // The IO thread also wakes by itself every kPollMs.
    }
    io_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
}

void PwRecorder::OnState(void* self, pw_stream_state, pw_stream_state, const char*) {
  static_cast<PwRecorder*>(self)->graph_.Signal();
}

void PwRecorder::OnProcess(void* self) {
  auto* r = static_cast<PwRecorder*>(self);
  const uint32_t channels = r->ring_.channels();
  // The clock's position is the current cycle's start.
  pw_time t{};
  std::optional<uint64_t> ticks;
  if (pw_stream_get_time_n(r->stream_, &t, sizeof(t)) == 0 && t.rate.denom != 0) {
    ticks = t.rate.num == 1 && t.rate.denom == r->rate_
                ? t.ticks
                : static_cast<uint64_t>(static_cast<long double>(t.ticks) * t.rate.num * r->rate_ /
                                        t.rate.denom);
  }
  // Every queued cycle, oldest first.
  while (pw_buffer* b = pw_stream_dequeue_buffer(r->stream_)) {
    const spa_data& d = b->buffer->datas[0];
    if (d.data != nullptr && d.chunk != nullptr && d.chunk->size > 0 &&
        (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0) {
      const uint32_t offset = SPA_MIN(d.chunk->offset, d.maxsize);
      const uint32_t size = SPA_MIN(d.chunk->size, d.maxsize - offset);
      const uint32_t frames = size / (sizeof(float) * channels);
      r->aligner_.Add(ticks,
                      reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + offset),
                      frames);
    }
    pw_stream_queue_buffer(r->stream_, b);
  }
}

void PwRecorder::Queue(const float* data, uint32_t frames) {
  if (ring_.Write(data, frames) &&
      (pending_ += frames) >= static_cast<uint32_t>(kWakeSeconds * rate_)) {
    pending_ = 0;
    const uint64_t one = 1;
    if (::write(wake_, &one, sizeof(one)) < 0) {
      // Already signalled: the counter is full, the IO thread is awake.
    }
  }
}

void PwRecorder::Deliver() {
  const uint32_t channels = ring_.channels();
  pollfd p{wake_, POLLIN, 0};
  while (!stop_.load()) {
    if (::poll(&p, 1, kPollMs) > 0) {
      uint64_t n = 0;
      if (::read(wake_, &n, sizeof(n)) < 0) {
        // Nothing to read: woken for nothing.
      }
    }
    if (stop_.load()) break;
    ring_.Drain([&](const float* data, size_t frames) { fn_(data, frames, channels); });
  }
}

void PwRecorder::Reconcile() {
  if (stream_ == nullptr || nodeId_ == SPA_ID_INVALID || graph_.Current() == nullptr) return;
  std::vector<const PwPort*> inputs;
  for (const auto& [id, p] : graph_.ports()) {
    if (p.node == nodeId_ && !p.output) inputs.push_back(&p);
  }
  std::set<std::pair<uint32_t, uint32_t>> wanted;
  for (const auto& [id, p] : graph_.ports()) {
    if (!p.output || p.monitor || p.node == nodeId_) continue;
    auto node = graph_.nodes().find(p.node);
    if (node == graph_.nodes().end() || !node->second.info) continue;
    if (!rule_.wants(graph_, node->second)) continue;
    for (const PwPort* in : inputs) {
      const bool feeds =
          rule_.stereo ? PwStereoFeeds(p.channel, in->channel) : p.index == in->index;
      if (feeds) wanted.insert({p.id, in->id});
    }
  }
  for (auto it = links_.begin(); it != links_.end();) {
    if (wanted.count(it->first) == 0) {
      pw_proxy_destroy(it->second);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& w : wanted) {
    if (links_.count(w) != 0) continue;
    pw_proxy* link = graph_.CreateObject(
        "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
        {{PW_KEY_LINK_OUTPUT_NODE, std::to_string(graph_.ports().at(w.first).node)},
         {PW_KEY_LINK_OUTPUT_PORT, std::to_string(w.first)},
         {PW_KEY_LINK_INPUT_NODE, std::to_string(nodeId_)},
         {PW_KEY_LINK_INPUT_PORT, std::to_string(w.second)},
         {PW_KEY_OBJECT_LINGER, "false"}});
    if (link != nullptr) links_[w] = link;
  }
}

}  // namespace zv::platform
