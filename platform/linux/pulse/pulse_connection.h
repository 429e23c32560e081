// One client connection to the audio server: a PulseAudio threaded main loop
// (the hardware layer's IO thread), the context on it, and synchronous
// queries and commands made on top of the asynchronous API.
//
// Used by the backend (pulse_backend.cc) and the stream code
// (pulse_streams.cc). The main loop thread is started once and runs until the
// process ends; the context is made on demand and made again after it failed,
// so every request after a lost or absent server tries to connect again. The
// server is never spawned (PA_CONTEXT_NOAUTOSPAWN): the one PULSE_SERVER or
// the user's default socket names is asked, or nobody.
//
// Threads: every method must be called with the loop lock held (PulseLock),
// from any thread but the loop thread itself, except where noted. The lock is
// recursive. Stream and subscription callbacks run on the loop thread with
// the lock held. A synchronous call releases the lock while it waits, so
// other threads (and the loop) can run in between.
#ifndef ZV_PLATFORM_LINUX_PULSE_PULSE_CONNECTION_H_
#define ZV_PLATFORM_LINUX_PULSE_PULSE_CONNECTION_H_

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "platform/types.h"

namespace zv::platform {

struct PulseSource {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

struct PulseSink {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  std::string monitorSource;
  pa_sample_spec spec{};
  uint32_t ownerModule = PA_INVALID_INDEX;
};

// A playback stream with its own and its client's properties merged (the
// stream's value wins).
struct PulsePlayback {
  uint32_t index = PA_INVALID_INDEX;
  uint32_t client = PA_INVALID_INDEX;
  uint32_t sink = PA_INVALID_INDEX;
  std::map<std::string, std::string> props;
  std::map<std::string, std::string> clientProps;  // the client's alone

  std::optional<int32_t> Pid() const;  // application.process.id, when a whole number
  // Every name the application goes by, the stream's first (AddAppNames).
  std::vector<std::string> Names() const;
};

struct PulseModule {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string argument;
};

class PulseConnection {
 public:
  PulseConnection();            // starts the loop thread; connects on first Ready()
  ~PulseConnection() = delete;  // lives until the process ends

  pa_threaded_mainloop* loop() const { return loop_; }

  // The context when it is ready, after connecting (again) when needed; null
  // when no server answers within a few seconds. *status gets the reason.
  pa_context* Ready(Status* status = nullptr);
  // The ready context, or null, without trying to connect.
  pa_context* Current() const;
  // Counts contexts made so far: a stream made under one generation is dead
  // once the number moved on.
  uint64_t generation() const { return generation_; }

  // Synchronous queries and commands: each asks the ready context and waits
  // for the answer. Failures give nullopt / a non-zero status.
  std::optional<std::string> DefaultSinkName();
  std::optional<std::vector<PulseSource>> Sources();
  std::optional<std::vector<PulseSink>> Sinks();
  std::optional<std::vector<PulsePlayback>> Playbacks();
  std::optional<std::vector<PulseModule>> Modules();
  Status LoadModule(const std::string& name, const std::string& argument, uint32_t* outIndex);
  Status UnloadModule(uint32_t index);
  Status MovePlayback(uint32_t playback, uint32_t sink);

  // Waits (releasing the lock) until pred() holds or `seconds` passed; pred
  // is checked with the lock held whenever the loop signals. True when pred
  // held.
  bool WaitFor(const std::function<bool()>& pred, double seconds);
  // Wakes every WaitFor (callable from the loop thread).
  void Signal();

  // Sink-input events (new, change, remove) on the current context go to
  // `listener` (on the loop thread). Returns an id for RemoveListener.
  using Listener = std::function<void(pa_subscription_event_type_t, uint32_t index)>;
  int AddListener(Listener listener);
  void RemoveListener(int id);

  // The status for the context's last error.
  Status LastError() const;

 private:
  bool Await(pa_operation* op);
  void Drop();  // forgets the current context
  static void OnState(pa_context* c, void* self);
  static void OnEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t idx, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  uint64_t generation_ = 0;
  int nextListener_ = 1;
  std::map<int, Listener> listeners_;
};

// Holds the loop lock for a scope.
class PulseLock {
 public:
  explicit PulseLock(PulseConnection& c) : loop_(c.loop()) { pa_threaded_mainloop_lock(loop_); }
  ~PulseLock() { pa_threaded_mainloop_unlock(loop_); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PULSE_PULSE_CONNECTION_H_
