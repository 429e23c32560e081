// A native capture: a private capture node of ours (never linked by the
// session manager, kept running by the graph even with nothing linked to it)
// and the links we make from the output ports of the nodes it records to its
// input ports. Nodes that appear later are linked as they appear; links go
// when their nodes go. The graph sums what several links bring to one port.
//
// The node's process callback only copies each cycle into a CycleRing; the
// recorder's own IO thread hands every cycle to the capture function, and is
// the only thread that calls it. The callback runs on the graph's real-time
// data thread (PW_STREAM_FLAG_RT_PROCESS), inside the cycle: a callback on
// the loop thread reads a cycle's buffer after the cycle, when its producer
// may already have written the next one into it, and such a capture was seen
// repeating one cycle and skipping another. Cycles the server marks
// corrupted are skipped; a cycle the ring cannot take is dropped whole. While
// nothing is linked the node still runs and records zeros.
//
// The capture follows the graph's clock (PwCycleAligner): cycles the node
// missed come out as zeros of their length, so the frames delivered stay in
// step with the output. A cycle is missed when the node's data thread is not
// run before the producer writes the next cycle (on a loaded or virtual
// machine): the producer's buffer then holds the next cycle and the missed
// one is gone, which a recorder inside the producer's own process does not
// suffer. A node run late but in time goes on a cycle behind the clock for a
// while; its buffers are held until it catches up (PwCycleAligner), which
// costs latency only after a gap in the clock.
//
// Threads: constructor, Start and Stop are called with the graph's lock held
// from a thread other than the loop thread. After Stop returned, the capture
// function is not called any more.
#ifndef ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_CAPTURE_H_
#define ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_CAPTURE_H_

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/audio/audio_backend.h"
#include "platform/linux/pipewire/pipewire_graph.h"
#include "platform/linux/pipewire/pipewire_ring.h"

namespace zv::platform {

// Which nodes a recorder records, and how their channels reach its own.
struct PwFeedRule {
  // True for a node whose output ports are recorded (loop thread, lock held).
  std::function<bool(const PwGraph&, const PwNode&)> wants;
  // Stereo mixdown (a tap): left-side channels to FL, right-side ones to FR,
  // the others (MONO, FC, ...) to both. Otherwise (a device) output port i
  // feeds input port i.
  bool stereo = false;
};

// True when a source channel named `from` feeds the stereo channel `to`.
bool PwStereoFeeds(const std::string& from, const std::string& to);

// Puts the buffers a capture node receives on the graph clock. Each buffer
// comes with the clock's position at the start of the cycle of the callback
// that brought it, in frames at the capture's rate; the last buffer of a
// callback is that cycle's, the ones before it are earlier cycles'. Frames
// of clock that no buffer covers are cycles the node missed and come out as
// zeros of their length, so that what is handed on stays in step with the
// clock and what follows a miss is where it played.
//
// A node woken late reads a cycle's buffer in a callback of a later cycle
// and goes on one cycle behind the clock until a callback of the current
// cycle brings two buffers, or a second callback comes in one cycle. So the
// clock alone does not tell a missed cycle from a late one: after frames of
// clock that no buffer covers, the buffers are held until buffers come that
// cover them (then no zeros are added), or until the clock has gone
// `maxHold` frames past the last frame handed on (then the zeros go before
// the held buffers). Buffers that follow on without a gap go at once. Frames
// handed on beyond the clock (a late node's buffers after their cycle was
// already given up as missed) are taken off the next cycles missed, so the
// frames handed on stay those of the clock. A gap or a lead above `maxFill`
// (a stall, a clock that moved) is not filled: the count starts again there.
// Only silence is added, never sound, and no frame of sound is dropped
// (but what is still held when the capture stops: at most `maxHold`).
//
// Threads: one thread (the node's real-time callback); nothing allocates
// after construction.
class PwCycleAligner {
 public:
  // Where frames go, in order: `frames` frames, zeros when `data` is null.
  using Sink = std::function<void(const float* data, uint32_t frames)>;

  // Frames of `channels` interleaved float32; holds up to `holdFrames` frames.
  PwCycleAligner(uint32_t channels, uint64_t maxFill, uint64_t maxHold, uint32_t holdFrames,
                 Sink out);

  // A buffer of `frames` frames from a callback whose cycle starts at
  // `cycle` on the clock (nullopt: the clock is not known; the buffer and
  // what is held are handed on as they are).
  void Add(std::optional<uint64_t> cycle, const float* data, uint32_t frames);

 private:
  void Release();  // hands on what is held, with no zeros before it
  uint32_t channels_;
  uint64_t maxFill_;
  uint64_t maxHold_;
  Sink out_;
  std::vector<float> held_;
  uint32_t heldFrames_ = 0;
  bool started_ = false;
  int64_t next_ = 0;  // where on the clock the next frame handed on lies
};

class PwRecorder {
 public:
  // Records at `rate` with the channel positions `channels` ("FL", "AUX0",
  // ...), as float32, into `fn`.
  PwRecorder(PwGraph& graph, uint32_t rate, std::vector<std::string> channels, PwFeedRule rule,
             CaptureFn fn);
  ~PwRecorder();

  // Makes the node, waits until it exists, links what it records. 0, or why
  // it failed (then nothing of it is left).
  Status Start();
  void Stop();

 private:
  static void OnProcess(void* self);
  static void OnState(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  void Reconcile();  // loop thread (or lock held): makes and drops links
  void Deliver();    // the IO thread
  // Callback: hands `frames` frames (zeros when `data` is null) to the IO
  // thread.
  void Queue(const float* data, uint32_t frames);

  PwGraph& graph_;
  uint32_t rate_;
  std::vector<std::string> channels_;
  PwFeedRule rule_;
  CaptureFn fn_;
  CycleRing ring_;
  pw_stream* stream_ = nullptr;
  spa_hook streamListener_{};
  uint32_t nodeId_ = SPA_ID_INVALID;
  int listener_ = 0;
  std::map<std::pair<uint32_t, uint32_t>, pw_proxy*> links_;  // (out port, in port)
  int wake_ = -1;  // eventfd: the callback tells the IO thread
  // Frames written since the callback last woke the IO thread (callback
  // only): it wakes it once they reach kWakeSeconds of sound, not for every
  // short cycle.
  uint32_t pending_ = 0;
  PwCycleAligner aligner_;  // callback only
  std::atomic<bool> stop_{false};
  std::thread io_;
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_CAPTURE_H_
