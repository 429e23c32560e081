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
// The capture follows the graph's clock: cycles the node missed (its data
// thread was not run in time, as happens on a loaded or virtual machine) come
// out as zeros of their length, so the frames delivered stay in step with
// the output and what follows a miss is where it played. A node woken late
// often gets the cycle it missed and the current one in two callbacks of
// the current cycle, so after a gap in the clock the callback holds the
// buffers until a callback of a later cycle shows which cycles were really
// lost (one cycle of latency there; buffers that follow on without a gap
// are handed on at once). Only silence is added, never sound; a gap longer
// than kMaxFillSeconds (a stall, not a missed cycle) is not filled.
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

// Follows a capture node's place on the graph clock from one callback to
// the next and tells how many frames of cycles it missed in between.
class PwCycleClock {
 public:
  // Gaps above `maxGap` frames are not reported.
  explicit PwCycleClock(uint64_t maxGap) : maxGap_(maxGap) {}

  // A callback whose first frame lies at `start` on the graph clock (in
  // frames at the capture's rate) and that brings `frames` frames. Returns
  // the frames missed just before it: 0 for the first callback, for a clock
  // that went back, and for a gap above `maxGap`.
  uint64_t Next(uint64_t start, uint64_t frames);
  // True when frames starting at `start` would follow the last callback's
  // without a gap (always before the first callback).
  bool InStep(uint64_t start) const { return !started_ || start <= expected_; }

 private:
  uint64_t maxGap_;
  bool started_ = false;
  uint64_t expected_ = 0;  // where the next callback's first frame should lie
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
  // Callback: hands the held buffers on, after zeros for the cycles missed
  // before them.
  void ReleaseHeld();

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
  // Callback only: buffers after a gap in the clock, held until a callback
  // of a later cycle tells whether cycles were missed before them.
  PwCycleClock clock_;
  std::vector<float> held_;
  uint32_t heldFrames_ = 0;
  std::optional<uint64_t> heldTicks_;  // the clock when they came
  uint64_t heldEnd_ = 0;               // where the cycle they end lies on the clock
  std::atomic<bool> stop_{false};
  std::thread io_;
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_CAPTURE_H_
