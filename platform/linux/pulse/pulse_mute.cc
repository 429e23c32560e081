/*
 * Routes chosen playback streams into a private null sink and back, and unloads such sinks left by
 * dead processes. Create loads the sink, waits for its monitor, registers a listener and then
 * moves the streams already playing; later events fetch a playback list asynchronously and hand it
 * to Follow on the loop thread. Both paths record in origin_ where a stream came from, which Undo
 * reads to send it back before unloading the module. The synchronous calls release the loop lock
 * while they wait, so loop callbacks can run between the steps.
 */
#include "platform/linux/pulse/pulse_mute.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "platform/linux/audio/audio_private_name.h"
#include "platform/linux/pulse/pulse_error.h"

namespace zv::platform {
namespace {

constexpr double kAppearSeconds = 3.0;  // a loaded sink shows up by then

void Pause(PulseConnection& conn, double seconds) {
  // The predicate never holds, so this ends by timeout; the lock is free meanwhile and the loop
  // can handle server messages.
  conn.WaitFor([] { return false; }, seconds);
}

// The sink_name=... value in a module argument.
std::string SinkNameArgument(const std::string& argument) {
  const std::string key = "sink_name=";
  size_t at = argument.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  size_t end = argument.find_first_of(" \t", at);
  std::string name = argument.substr(at, end == std::string::npos ? std::string::npos : end - at);
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'')) {
    // Drops the first and last character: "abc" in quotes, 5 characters, gives the 3 in between.
    name = name.substr(1, name.size() - 2);
  }
  return name;
}

// Signal 0 delivers nothing and only checks the target; EPERM means the process exists but may not
// be signalled.
bool ProcessAlive(int pid) { return kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string PulseNewPrivateSinkName() { return NewPrivateName(); }

std::optional<int> PulsePrivateSinkOwner(const std::string& sinkName) {
  return PrivateNameOwner(sinkName);
}

void PulseRemoveStaleSinks(PulseConnection& conn) {
  auto modules = conn.Modules();
  if (!modules) return;
  for (const PulseModule& m : *modules) {
    if (m.name != "module-null-sink") continue;
    const auto owner = PulsePrivateSinkOwner(SinkNameArgument(m.argument));
    if (!owner || *owner == getpid() || ProcessAlive(*owner)) continue;
    (void)conn.UnloadModule(m.index);  // best effort: the next run tries again
  }
}

PulseMuteRoute::PulseMuteRoute(PulseConnection& conn, PulseTapTargets targets, uint32_t rate)
    : conn_(conn),
      targets_(std::move(targets)),
      rate_(rate),
      alive_(std::make_shared<bool>(true)) {}

PulseMuteRoute::~PulseMuteRoute() { Undo(); }

Status PulseMuteRoute::Create() {
  sinkName_ = PulseNewPrivateSinkName();
  // Read before the private sink is loaded, so the fallback can't be that sink itself.
  if (auto name = conn_.DefaultSinkName()) {
    if (auto sinks = conn_.Sinks()) {
      for (const PulseSink& s : *sinks) {
        if (s.name == *name) fallbackSink_ = s.index;
      }
    }
  }
  const std::string argument = "sink_name=" + sinkName_ + " rate=" + std::to_string(rate_) +
                               " channels=2 format=float32le"
                               " sink_properties=device.description=zv-tap-private";
  uint32_t module = PA_INVALID_INDEX;
  const Status status = conn_.LoadModule("module-null-sink", argument, &module);
  if (!status.ok()) return status;
  loaded_ = true;
  // Wait until the sink and its monitor are listed (a server may announce
  // them a moment after the module).
  for (double waited = 0; waited < kAppearSeconds && monitor_.empty(); waited += 0.02) {
    if (auto sinks = conn_.Sinks()) {
      for (const PulseSink& s : *sinks) {
        if (s.name != sinkName_) continue;
        if (auto sources = conn_.Sources()) {
          for (const PulseSource& src : *sources) {
            if (src.name == s.monitorSource) {
              sinkIndex_ = s.index;
              monitor_ = s.monitorSource;
            }
          }
        }
      }
    }
    // At most about 150 pauses (3.0 / 0.02); the time the queries take isn't counted.
    if (monitor_.empty()) Pause(conn_, 0.02);
  }
  if (monitor_.empty()) {
    Undo();
    return PulseStatus(PA_ERR_NOENTITY);
  }
  // A list reply can arrive after the route is destroyed, so the callbacks hold their own
  // reference to the flag and test it before touching any member.
  std::shared_ptr<bool> alive = alive_;
  listener_ = conn_.AddListener([this, alive](pa_subscription_event_type_t t, uint32_t) {
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) return;
    // One listing runs at a time; events arriving meanwhile collapse into a single further scan.
    if (scanning_) {
      rescan_ = true;
      return;
    }
    scanning_ = true;
    std::function<void(const std::vector<PulsePlayback>*)> done;
    done = [this, alive](const std::vector<PulsePlayback>* list) {
      if (!*alive) return;
      scanning_ = false;
      if (list != nullptr) Follow(*list);
      if (rescan_) {
        rescan_ = false;
        scanning_ = true;
        PulseListPlaybacksAsync(conn_.Current(),
                                [this, alive](const std::vector<PulsePlayback>* l) {
                                  if (!*alive) return;
                                  scanning_ = false;
                                  if (l != nullptr) Follow(*l);
                                });
      }
    };
    PulseListPlaybacksAsync(conn_.Current(), done);
  });
  // Listed after the listener is in place, so a stream starting in between is caught by one or the
  // other.
  if (auto list = conn_.Playbacks()) {
    for (const PulsePlayback& p : *list) {
      if (!targets_.Matches(p) || p.sink == sinkIndex_) continue;
      if (conn_.MovePlayback(p.index, sinkIndex_).ok()) origin_[p.index] = p.sink;
    }
  }
  return Status::Ok();
}

void PulseMuteRoute::Follow(const std::vector<PulsePlayback>& list) {
  pa_context* c = conn_.Current();
  if (c == nullptr || !loaded_) return;
  for (const PulsePlayback& p : list) {
    if (!targets_.Matches(p)) continue;
    if (p.sink == sinkIndex_) {
      // emplace keeps an existing entry: a stream moved here from sink 3 stays recorded as 3, and
      // only an unknown one gets the fallback.
      origin_.emplace(p.index, fallbackSink_);  // put there by the server's memory
      continue;
    }
    origin_[p.index] = p.sink;
    // Sent without waiting for the answer: this is the loop thread, which has to keep running for
    // an answer to arrive.
    pa_operation* op =
        pa_context_move_sink_input_by_index(c, p.index, sinkIndex_, nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
  }
}

void PulseMuteRoute::Undo() {
  *alive_ = false;
  if (listener_ != 0) conn_.RemoveListener(listener_);
  listener_ = 0;
  if (!loaded_) return;
  // Cleared before the first synchronous call, so a second Undo during a wait returns at once.
  loaded_ = false;
  auto sinks = conn_.Sinks();
  if (!sinks) return;  // no server: the sink went with it
  uint32_t ours = PA_INVALID_INDEX;
  uint32_t fallback = PA_INVALID_INDEX;
  const auto defaultName = conn_.DefaultSinkName();
  for (const PulseSink& s : *sinks) {
    if (s.name == sinkName_) ours = s.index;
    if (defaultName && s.name == *defaultName && s.name != sinkName_) fallback = s.index;
  }
  if (ours == PA_INVALID_INDEX) return;
  auto exists = [&](uint32_t index) {
    for (const PulseSink& s : *sinks) {
      if (s.index == index && s.index != ours) return true;
    }
    return false;
  };
  if (auto list = conn_.Playbacks()) {
    for (const PulsePlayback& p : *list) {
      if (p.sink != ours) continue;
      auto it = origin_.find(p.index);
      // Preference is the recorded sink if it still exists, then the current default, then the
      // default at creation. A stream from sink 3, now gone, goes to 5 when 5 is the default.
      uint32_t to = it != origin_.end() && exists(it->second) ? it->second : fallback;
      if (to == PA_INVALID_INDEX && exists(fallbackSink_)) to = fallbackSink_;
      // Best effort: a stream that can't be moved is left where the server
      // puts it when its sink goes.
      if (to != PA_INVALID_INDEX) (void)conn_.MovePlayback(p.index, to);
    }
  }
  // Matched by the sink name in the argument, since the index from loading isn't kept and wouldn't
  // hold on a new connection.
  if (auto modules = conn_.Modules()) {
    for (const PulseModule& m : *modules) {
      if (m.name == "module-null-sink" && SinkNameArgument(m.argument) == sinkName_) {
        (void)conn_.UnloadModule(m.index);  // best effort, as above
      }
    }
  }
}

}  // namespace zv::platform
