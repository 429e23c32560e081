// The hand-over between the thread that receives a capture's cycles from the
// graph and the IO thread that delivers them: a lock-free single-producer,
// single-consumer ring of whole cycles of interleaved float32.
//
// The producer (the capture's process callback) only copies: Write never
// blocks, allocates or takes a lock, and drops a cycle whole when it does not
// fit (data is lost, nothing is cut in pieces). The consumer gets each cycle
// as it was written, in order.
//
// Threads: one producer thread calls Write, one consumer thread calls Drain;
// Dropped may be read from either.
#ifndef ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_RING_H_
#define ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_RING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zv::platform {

class CycleRing {
 public:
  // Room for `floats` floats of data and headers, `channels` per frame.
  CycleRing(size_t floats, uint32_t channels);

  // Producer: queues one cycle of `frames` frames, zeros when `data` is
  // null. False (and the cycle dropped) when it does not fit.
  bool Write(const float* data, uint32_t frames);
  // Consumer: hands every queued cycle to `fn` (frames, interleaved) and
  // returns how many cycles it handed over.
  size_t Drain(const std::function<void(const float* data, size_t frames)>& fn);

  uint32_t channels() const { return channels_; }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Put(size_t at, const float* src, size_t n);
  void Get(size_t at, float* dst, size_t n) const;

  std::vector<float> buf_;
  uint32_t channels_;
  std::atomic<size_t> head_{0};  // floats written (producer)
  std::atomic<size_t> tail_{0};  // floats read (consumer)
  std::atomic<uint64_t> dropped_{0};
  std::vector<float> scratch_;  // consumer only
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PIPEWIRE_PIPEWIRE_RING_H_
