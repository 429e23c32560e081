// The audio backend on the PulseAudio client API (also served by PipeWire's
// PulseAudio server).
//
// Devices are the server's sources (UID = source name, name = description),
// outputs its sinks, the default output the default sink. Processes are the
// processes owning playback streams: PID from application.process.id; names
// from application.id, application.process.binary, application.name and a
// sandbox's application id, of the stream and of its client (AddAppNames); a
// stream without a PID makes a process of its client.
//
// A process tap records its processes' playback streams: unmuted through one
// monitor stream per playback stream (PulseTapMixer), muted through a private
// null sink the streams are moved into (PulseMuteRoute). A capture whose
// server went away connects again and makes its streams again (and a muted
// tap its private sink) once a server answers.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/audio/audio_backend.h"
#include "platform/linux/pulse/pulse_connection.h"
#include "platform/linux/pulse/pulse_error.h"
#include "platform/linux/pulse/pulse_mute.h"
#include "platform/linux/pulse/pulse_streams.h"

namespace zv::platform {
namespace {

constexpr uint32_t kFallbackRate = 48000;
constexpr const char* kClientKey = "client:";

Status Unreachable() { return PulseStatus(PA_ERR_CONNECTIONREFUSED); }

// A query's failure: the server's error, or unreachable without a context.
Status QueryFailure(PulseConnection& conn) {
  return conn.Current() ? conn.LastError() : Unreachable();
}

PulseDataFn Forward(CaptureFn fn, uint32_t channels) {
  return [fn = std::move(fn), channels](const void* data, size_t bytes) {
    if (data == nullptr) return;  // a hole
    fn(static_cast<const float*>(data), bytes / (sizeof(float) * channels), channels);
  };
}

// Stopped recorders and mixers are kept until the process ends: the loop
// thread may still hold a queued callback for them.
struct Graveyard {
  std::vector<std::unique_ptr<PulseRecorder>> recorders;
  std::vector<std::unique_ptr<PulseTapMixer>> mixers;
};

// A running capture and its watcher: when the server goes away, the watcher
// connects again (every kRetrySeconds) and, once a server answers, makes the
// capture's streams again with `make`, so the capture resumes where the
// server is back; nothing is delivered in between.
class PulseCapture final : public AudioCapture {
 public:
  // Makes and starts the streams on the current context (lock held).
  using Maker =
      std::function<Status(std::unique_ptr<PulseRecorder>*, std::unique_ptr<PulseTapMixer>*)>;

  PulseCapture(PulseConnection& conn, Graveyard& graveyard, Maker make)
      : conn_(conn), graveyard_(graveyard), make_(std::move(make)) {}

  // Lock held. 0, or why the streams did not start (then nothing runs).
  Status Start() {
    const Status status = make_(&recorder_, &mixer_);
    Retire(!status.ok());
    if (!status.ok()) return status;
    generation_ = conn_.generation();
    watcher_ = std::thread([this] { Watch(); });
    return Status::Ok();
  }

  ~PulseCapture() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
    PulseLock lock(conn_);
    Retire(true);
  }

 private:
  static constexpr auto kRetry = std::chrono::milliseconds(250);

  // Stops the streams when `all`, else only those that failed to start.
  void Retire(bool all) {
    if (!all) return;
    if (recorder_) {
      recorder_->Stop();
      graveyard_.recorders.push_back(std::move(recorder_));
    }
    if (mixer_) {
      mixer_->Stop();
      graveyard_.mixers.push_back(std::move(mixer_));
    }
  }

  void Watch() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, kRetry, [this] { return stop_; })) {
      lock.unlock();
      {
        PulseLock pulse(conn_);
        const bool lost = conn_.Current() == nullptr || conn_.generation() != generation_;
        if (lost) {
          Retire(true);
          if (conn_.Ready() != nullptr) {
            generation_ = conn_.generation();
            Retire(!make_(&recorder_, &mixer_).ok());
          }
        }
      }
      lock.lock();
    }
  }

  PulseConnection& conn_;
  Graveyard& graveyard_;
  Maker make_;
  std::unique_ptr<PulseRecorder> recorder_;
  std::unique_ptr<PulseTapMixer> mixer_;
  uint64_t generation_ = 0;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread watcher_;
};

// Starts a capture made by `make` (lock held).
Status StartCapture(PulseConnection& conn, Graveyard& graveyard, PulseCapture::Maker make,
                    std::unique_ptr<AudioCapture>* out) {
  auto capture = std::make_unique<PulseCapture>(conn, graveyard, std::move(make));
  if (Status status = capture->Start(); !status.ok()) return status;
  *out = std::move(capture);
  return Status::Ok();
}

std::optional<PulseSink> FindSink(PulseConnection& conn, const std::string& name) {
  if (auto sinks = conn.Sinks()) {
    for (PulseSink& s : *sinks) {
      if (s.name == name) return s;
    }
  }
  return std::nullopt;
}

class PulseTap final : public ProcessTap {
 public:
  PulseTap(PulseConnection& conn, Graveyard& graveyard, PulseTapTargets targets, uint32_t rate)
      : conn_(conn), graveyard_(graveyard), targets_(std::move(targets)), rate_(rate) {}
  ~PulseTap() override { Undo(); }

  // Lock held.
  Status Mute() {
    if (route_) route_->Undo();
    route_ = std::make_unique<PulseMuteRoute>(conn_, targets_, rate_);
    return route_->Create();
  }

  uint32_t rate() const override { return rate_; }

  Status Start(const std::string& outputUid, CaptureFn fn,
               std::unique_ptr<AudioCapture>* out) override {
    PulseLock lock(conn_);
    PulseDataFn data = Forward(std::move(fn), 2);
    const uint64_t generation = conn_.generation();
    return StartCapture(
        conn_, graveyard_,
        [this, data, outputUid, generation](std::unique_ptr<PulseRecorder>* rec,
                                            std::unique_ptr<PulseTapMixer>* mixer) -> Status {
          pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate_, 2};
          if (route_) {
            // A new server: the private sink went with the old one.
            if (conn_.generation() != generation && !FindSink(conn_, route_->sinkName())) {
              if (Status s = Mute(); !s.ok()) return s;
            }
            pa_channel_map stereo;
            pa_channel_map_init_stereo(&stereo);
            *rec = std::make_unique<PulseRecorder>(conn_, route_->monitorSource(), spec, stereo,
                                                   false, data);
            return (*rec)->Start();
          }
          auto sink = FindSink(conn_, outputUid);
          if (!sink) return conn_.Current() ? HwError(kHwBadObject) : Unreachable();
          *mixer =
              std::make_unique<PulseTapMixer>(conn_, targets_, rate_, sink->monitorSource, data);
          return (*mixer)->Start();
        },
        out);
  }

  void Undo() override {
    PulseLock lock(conn_);
    if (route_) route_->Undo();
  }

 private:
  PulseConnection& conn_;
  Graveyard& graveyard_;
  PulseTapTargets targets_;
  uint32_t rate_;
  std::unique_ptr<PulseMuteRoute> route_;
};

class PulseBackendImpl final : public AudioBackend {
 public:
  Status Devices(std::vector<AudioDevice>* out) override {
    PulseLock lock(conn_);
    auto sources = conn_.Sources();
    if (!sources) return QueryFailure(conn_);
    out->clear();
    for (const PulseSource& s : *sources) {
      out->push_back(AudioDevice{s.name, s.description, s.spec.channels, s.spec.rate});
    }
    return Status::Ok();
  }

  Status DefaultOutput(AudioOutput* out) override {
    PulseLock lock(conn_);
    auto name = conn_.DefaultSinkName();
    auto sink = name ? FindSink(conn_, *name) : std::nullopt;
    if (!sink) {
      return conn_.Current() ? HwError(kHwUnspecified, "the server names no default output")
                             : Unreachable();
    }
    *out = AudioOutput{sink->name, sink->description, sink->spec.rate};
    return Status::Ok();
  }

  Status Outputs(std::vector<AudioOutput>* out) override {
    PulseLock lock(conn_);
    auto sinks = conn_.Sinks();
    if (!sinks) return QueryFailure(conn_);
    out->clear();
    for (const PulseSink& s : *sinks) {
      out->push_back(AudioOutput{s.name, s.description, s.spec.rate});
    }
    return Status::Ok();
  }

  Status Processes(std::vector<AudioProcess>* out) override {
    PulseLock lock(conn_);
    auto list = conn_.Playbacks();
    if (!list) return QueryFailure(conn_);
    out->clear();
    for (const PulsePlayback& p : *list) {
      AudioProcess proc;
      proc.pid = p.Pid();
      proc.key =
          proc.pid ? "pid:" + std::to_string(*proc.pid) : kClientKey + std::to_string(p.client);
      proc.names = p.Names();
      out->push_back(std::move(proc));
    }
    return Status::Ok();
  }

  Status StartDeviceCapture(const AudioDevice& device, CaptureFn fn,
                            std::unique_ptr<AudioCapture>* out) override {
    PulseLock lock(conn_);
    auto sources = conn_.Sources();
    if (!sources) return QueryFailure(conn_);
    bool found = false;
    for (const PulseSource& s : *sources) found |= s.name == device.uid;
    if (!found) return HwError(kHwBadObject);
    PulseDataFn data = Forward(std::move(fn), device.channels);
    const std::string name = device.uid;
    const uint32_t channels = device.channels;
    return StartCapture(
        conn_, graveyard_,
        [this, data, name, channels](std::unique_ptr<PulseRecorder>* rec,
                                     std::unique_ptr<PulseTapMixer>*) -> Status {
          auto list = conn_.Sources();
          if (!list) return QueryFailure(conn_);
          for (const PulseSource& s : *list) {
            // The same source, as long as it still has the same channels.
            if (s.name != name || s.spec.channels != channels) continue;
            pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, s.spec.rate, s.spec.channels};
            *rec = std::make_unique<PulseRecorder>(conn_, s.name, spec, s.map, true, data);
            return (*rec)->Start();
          }
          return HwError(kHwBadObject);
        },
        out);
  }

  Status OpenProcessTap(const TapTargets& targets, bool muted,
                        std::unique_ptr<ProcessTap>* out) override {
    PulseLock lock(conn_);
    PulseTapTargets pulseTargets;
    pulseTargets.pids = targets.pids;
    for (const std::string& key : targets.keys) {
      if (key.rfind(kClientKey, 0) == 0) {
        pulseTargets.clients.insert(
            static_cast<uint32_t>(std::stoul(key.substr(std::string(kClientKey).size()))));
      }
    }
    Status status;
    if (conn_.Ready(&status) == nullptr) return status;
    PulseRemoveStaleSinks(conn_);
    uint32_t rate = kFallbackRate;
    if (auto name = conn_.DefaultSinkName()) {
      if (auto sink = FindSink(conn_, *name)) rate = sink->spec.rate;
    }
    auto tap = std::make_unique<PulseTap>(conn_, graveyard_, std::move(pulseTargets), rate);
    if (muted) {
      if (Status s = tap->Mute(); !s.ok()) return s;
    }
    *out = std::move(tap);
    return Status::Ok();
  }

 private:
  PulseConnection& conn_ = *new PulseConnection();  // never destroyed
  Graveyard graveyard_;
};

}  // namespace

AudioBackend* PulseBackend() {
  static PulseBackendImpl* backend = new PulseBackendImpl();  // never destroyed
  return backend;
}

}  // namespace zv::platform
