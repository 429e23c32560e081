// The audio backend on PipeWire's own client API.
//
// Devices are the audio source nodes (UID = node.name, name =
// node.description), with the channel positions of their output ports;
// outputs are the Audio/Sink nodes, the default output the one the "default"
// metadata names (default.audio.sink). Processes are the Stream/Output/Audio
// nodes: PID from application.process.id, names from application.id,
// application.process.binary, application.name and a sandbox's application
// id, of the node and of its client (AddAppNames); a node without a PID makes
// a process of its client.
//
// A process tap is a capture node of ours linked from every output port of
// the processes' nodes (pipewire_capture.h): in the graph's own cycle, summed
// by the graph. A muted tap also sends the processes' nodes into a private
// null sink (pipewire_mute.h); moves left by a tool that no longer runs are
// removed when a tap is opened, which sends those nodes back.
//
// A capture whose daemon went away connects again and makes its node, links
// (and a muted tap its sink and moves) again once a daemon answers.
#include <pipewire/pipewire.h>
#include <spa/utils/json.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/audio_backend.h"
#include "platform/linux/pipewire/pipewire_capture.h"
#include "platform/linux/pipewire/pipewire_graph.h"
#include "platform/linux/pipewire/pipewire_mute.h"

namespace zv::platform {
namespace {

constexpr uint32_t kFallbackRate = 48000;
constexpr const char* kClientKey = "client:";
constexpr const char* kStreamClass = "Stream/Output/Audio";

Status Unreachable() { return PwStatus(-ECONNREFUSED); }

uint32_t RateOf(const PwNode& node) {
  const std::string rate = node.Prop("audio.rate");
  const unsigned long r = rate.empty() ? 0 : std::strtoul(rate.c_str(), nullptr, 10);
  return r > 0 && r < 1000000 ? static_cast<uint32_t>(r) : kFallbackRate;
}

std::string NameOf(const PwNode& node) {
  for (const char* key : {PW_KEY_NODE_DESCRIPTION, PW_KEY_NODE_NICK, PW_KEY_NODE_NAME}) {
    if (std::string v = node.Prop(key); !v.empty()) return v;
  }
  return {};
}

// The output ports' channels of a node, in port order.
std::vector<std::string> ChannelsOf(const PwGraph& g, uint32_t node) {
  std::map<uint32_t, std::string> byIndex;
  for (const auto& [id, p] : g.ports()) {
    if (p.node == node && p.output && !p.monitor) byIndex[p.index] = p.channel;
  }
  std::vector<std::string> out;
  for (auto& [i, c] : byIndex) out.push_back(c.empty() ? "AUX" + std::to_string(out.size()) : c);
  return out;
}

// "name" of a JSON object such as {"name":"alsa_output..."}, or the text itself.
std::string JsonName(const std::string& text) {
  spa_json it[2];
  spa_json_init(&it[0], text.c_str(), text.size());
  if (spa_json_enter_object(&it[0], &it[1]) <= 0) return text;
  char key[256];
  while (spa_json_get_string(&it[1], key, sizeof(key)) > 0) {
    std::vector<char> value(text.size() + 1);
    if (std::strcmp(key, "name") == 0) {
      if (spa_json_get_string(&it[1], value.data(), static_cast<int>(value.size())) > 0) {
        return value.data();
      }
      return {};
    }
    const char* skip = nullptr;
    if (spa_json_next(&it[1], &skip) <= 0) break;
  }
  return {};
}

AudioProcess ProcessOf(const PwGraph& g, const PwNode& node) {
  const PwProps props = g.MergedProps(node);
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = props.find(key);
    if (it == props.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  AudioProcess p;
  if (auto pid = get(PW_KEY_APP_PROCESS_ID)) {
    char* end = nullptr;
    const long v = std::strtol(pid->c_str(), &end, 10);
    if (*end == '\0' && v > 0 && v <= INT32_MAX) p.pid = static_cast<int32_t>(v);
  }
  p.key =
      p.pid ? "pid:" + std::to_string(*p.pid) : kClientKey + get(PW_KEY_CLIENT_ID).value_or("none");
  AddAppNames(node.props, &p.names);
  AddAppNames(g.ClientProps(node), &p.names);
  return p;
}

// True for a playing node of one of `targets`' processes.
bool IsTarget(const PwGraph& g, const PwNode& node, const TapTargets& targets) {
  return node.info && node.Prop(PW_KEY_MEDIA_CLASS) == kStreamClass &&
         targets.Matches(ProcessOf(g, node));
}

// A running capture and its watcher: when the daemon goes away, the watcher
// connects again (every kRetry) and, once a daemon answers, makes the
// capture again with `make`; nothing is delivered in between.
class PwCapture final : public AudioCapture {
 public:
  using Maker = std::function<Status(std::unique_ptr<PwRecorder>*)>;

  PwCapture(PwGraph& graph, Maker make) : graph_(graph), make_(std::move(make)) {}

  Status Start() {  // lock held
    const Status status = make_(&recorder_);
    if (!status.ok()) {
      recorder_.reset();
      return status;
    }
    generation_ = graph_.generation();
    watcher_ = std::thread([this] { Watch(); });
    return Status::Ok();
  }

  ~PwCapture() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    PwLock lock(graph_);
    recorder_.reset();
  }

 private:
  static constexpr auto kRetry = std::chrono::milliseconds(250);

  void Watch() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, kRetry, [this] { return stop_; })) {
      lock.unlock();
      {
        PwLock pw(graph_);
        const bool lost = graph_.Current() == nullptr || graph_.generation() != generation_;
        if (lost || recorder_ == nullptr) {
          recorder_.reset();
          if (graph_.Ready() != nullptr) {
            generation_ = graph_.generation();
            if (!make_(&recorder_).ok()) recorder_.reset();
          }
        }
      }
      lock.lock();
    }
  }

  PwGraph& graph_;
  Maker make_;
  std::unique_ptr<PwRecorder> recorder_;
  uint64_t generation_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread watcher_;
};

Status StartCapture(PwGraph& graph, PwCapture::Maker make, std::unique_ptr<AudioCapture>* out) {
  auto capture = std::make_unique<PwCapture>(graph, std::move(make));
  if (Status status = capture->Start(); !status.ok()) return status;
  *out = std::move(capture);
  return Status::Ok();
}

class PwTap final : public ProcessTap {
 public:
  PwTap(PwGraph& graph, TapTargets targets, uint32_t rate)
      : graph_(graph), targets_(std::move(targets)), rate_(rate) {}
  ~PwTap() override { Undo(); }

  Status Mute() {  // lock held
    route_ = std::make_unique<PwMuteRoute>(
        graph_,
        [targets = targets_](const PwGraph& g, const PwNode& n) { return IsTarget(g, n, targets); },
        rate_);
    return route_->Create();
  }

  uint32_t rate() const override { return rate_; }

  Status Start(const std::string&, CaptureFn fn, std::unique_ptr<AudioCapture>* out) override {
    PwLock lock(graph_);
    return StartCapture(
        graph_,
        [this, fn](std::unique_ptr<PwRecorder>* rec) -> Status {
          // A new daemon: the private sink went with the old one.
          if (route_ && !route_->Current()) {
            route_->Undo();
            if (Status s = route_->Create(); !s.ok()) return s;
          }
          PwFeedRule rule;
          rule.stereo = true;
          rule.wants = [targets = targets_](const PwGraph& g, const PwNode& n) {
            return IsTarget(g, n, targets);
          };
          *rec = std::make_unique<PwRecorder>(graph_, rate_, std::vector<std::string>{"FL", "FR"},
                                              std::move(rule), fn);
          return (*rec)->Start();
        },
        out);
  }

  void Undo() override {
    PwLock lock(graph_);
    if (route_) route_->Undo();
  }

 private:
  PwGraph& graph_;
  TapTargets targets_;
  uint32_t rate_;
  std::unique_ptr<PwMuteRoute> route_;
};

class PwBackendImpl final : public AudioBackend {
 public:
  // True when the daemon answered and handles audio: a default output or any
  // audio device. (A desktop may run PipeWire for video only beside
  // PulseAudio; then PulseAudio is the audio server.)
  bool ServesAudio() {
    PwLock lock(graph_);
    if (graph_.Ready() == nullptr) return false;
    if (graph_.Metadata(0, "default.audio.sink")) return true;
    for (const auto& [id, n] : graph_.nodes()) {
      if (n.Prop(PW_KEY_MEDIA_CLASS).rfind("Audio/", 0) == 0) return true;
    }
    return false;
  }

  Status Devices(std::vector<AudioDevice>* out) override {
    PwLock lock(graph_);
    if (Status s = Fresh(); !s.ok()) return s;
    out->clear();
    for (const auto& [id, n] : graph_.nodes()) {
      if (n.Prop(PW_KEY_MEDIA_CLASS).rfind("Audio/Source", 0) != 0) continue;
      const size_t channels = ChannelsOf(graph_, id).size();
      if (channels == 0) continue;
      out->push_back(AudioDevice{n.Prop(PW_KEY_NODE_NAME), NameOf(n),
                                 static_cast<uint32_t>(channels), RateOf(n)});
    }
    return Status::Ok();
  }

  Status DefaultOutput(AudioOutput* out) override {
    PwLock lock(graph_);
    if (Status s = Fresh(); !s.ok()) return s;
    auto value = graph_.Metadata(0, "default.audio.sink");
    const PwNode* n = value ? graph_.NodeByName(JsonName(*value)) : nullptr;
    if (n == nullptr) return HwError(kHwUnspecified, "the server names no default output");
    *out = AudioOutput{n->Prop(PW_KEY_NODE_NAME), NameOf(*n), RateOf(*n)};
    return Status::Ok();
  }

  Status Outputs(std::vector<AudioOutput>* out) override {
    PwLock lock(graph_);
    if (Status s = Fresh(); !s.ok()) return s;
    out->clear();
    for (const auto& [id, n] : graph_.nodes()) {
      if (n.Prop(PW_KEY_MEDIA_CLASS) != "Audio/Sink") continue;
      out->push_back(AudioOutput{n.Prop(PW_KEY_NODE_NAME), NameOf(n), RateOf(n)});
    }
    return Status::Ok();
  }

  Status Processes(std::vector<AudioProcess>* out) override {
    PwLock lock(graph_);
    if (Status s = Fresh(); !s.ok()) return s;
    out->clear();
    for (const auto& [id, n] : graph_.nodes()) {
      if (n.info && n.Prop(PW_KEY_MEDIA_CLASS) == kStreamClass) {
        out->push_back(ProcessOf(graph_, n));
      }
    }
    return Status::Ok();
  }

  Status StartDeviceCapture(const AudioDevice& device, CaptureFn fn,
                            std::unique_ptr<AudioCapture>* out) override {
    PwLock lock(graph_);
    if (Status s = Fresh(); !s.ok()) return s;
    if (graph_.NodeByName(device.uid) == nullptr) return HwError(kHwBadObject);
    const std::string name = device.uid;
    const uint32_t channels = device.channels;
    return StartCapture(
        graph_,
        [this, fn, name, channels](std::unique_ptr<PwRecorder>* rec) -> Status {
          const PwNode* n = graph_.NodeByName(name);
          if (n == nullptr) return HwError(kHwBadObject);
          // The same source, as long as it still has the same channels.
          std::vector<std::string> positions = ChannelsOf(graph_, n->id);
          if (positions.size() != channels) return HwError(kHwBadObject);
          PwFeedRule rule;
          rule.wants = [name](const PwGraph&, const PwNode& node) {
            return node.Prop(PW_KEY_NODE_NAME) == name;
          };
          *rec = std::make_unique<PwRecorder>(graph_, RateOf(*n), std::move(positions),
                                              std::move(rule), fn);
          return (*rec)->Start();
        },
        out);
  }

  Status OpenProcessTap(const TapTargets& targets, bool muted,
                        std::unique_ptr<ProcessTap>* out) override {
    PwLock lock(graph_);
    if (Status s = Fresh(); !s.ok()) return s;
    PwRemoveStaleMoves(graph_);
    uint32_t rate = kFallbackRate;
    if (auto value = graph_.Metadata(0, "default.audio.sink")) {
      if (const PwNode* n = graph_.NodeByName(JsonName(*value))) rate = RateOf(*n);
    }
    auto tap = std::make_unique<PwTap>(graph_, targets, rate);
    if (muted) {
      if (Status s = tap->Mute(); !s.ok()) return s;
    }
    *out = std::move(tap);
    return Status::Ok();
  }

 private:
  // Connects when needed and brings the cache up to date.
  Status Fresh() {
    Status status;
    if (graph_.Ready(&status) == nullptr) return !status.ok() ? status : Unreachable();
    if (!graph_.Sync() || !graph_.Sync()) return Unreachable();
    return Status::Ok();
  }

  PwGraph& graph_ = *new PwGraph();  // never destroyed
};

}  // namespace

AudioBackend* PipeWireBackend(bool requireAnswer) {
  static PwBackendImpl* backend = new PwBackendImpl();  // never destroyed
  static const bool serves = backend->ServesAudio();
  return serves || !requireAnswer ? backend : nullptr;
}

}  // namespace zv::platform
