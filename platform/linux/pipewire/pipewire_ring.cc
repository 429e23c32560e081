/*
 * Passes variable-length cycles between two threads through a fixed buffer, without locks. Write
 * copies a cycle in and then advances head_; Drain copies it out and then advances tail_. Both
 * positions count floats and keep growing; only Put and Get reduce them modulo the buffer size.
 */
#include "platform/linux/pipewire/pipewire_ring.h"

#include <algorithm>
#include <cstring>

namespace zv::platform {

// Each cycle is one header float holding its frame count (bit for bit),
// followed by its samples.
CycleRing::CycleRing(size_t floats, uint32_t channels) : buf_(floats), channels_(channels) {}

void CycleRing::Put(size_t at, const float* src, size_t n) {
  const size_t size = buf_.size();
  const size_t pos = at % size;
  // In a buffer of 32, 24 floats at position 22 split into 10 up to the end and 14 from index 0.
  const size_t first = std::min(n, size - pos);
  if (src == nullptr) {
    std::fill_n(&buf_[pos], first, 0.0f);
    std::fill_n(&buf_[0], n - first, 0.0f);
    return;
  }
  std::memcpy(&buf_[pos], src, first * sizeof(float));
  if (n > first) std::memcpy(&buf_[0], src + first, (n - first) * sizeof(float));
}

void CycleRing::Get(size_t at, float* dst, size_t n) const {
  const size_t size = buf_.size();
  const size_t pos = at % size;
  const size_t first = std::min(n, size - pos);
  std::memcpy(dst, &buf_[pos], first * sizeof(float));
  if (n > first) std::memcpy(dst + first, &buf_[0], (n - first) * sizeof(float));
}

bool CycleRing::Write(const float* data, uint32_t frames) {
  const size_t head = head_.load(std::memory_order_relaxed);
  const size_t tail = tail_.load(std::memory_order_acquire);
  const size_t samples = size_t(frames) * channels_;
  // Equal positions mean empty, never full, so a cycle may use the last free float.
  if (frames == 0 || buf_.size() - (head - tail) < samples + 1) {
    if (frames != 0) dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  float header;
  static_assert(sizeof(header) == sizeof(frames));
  std::memcpy(&header, &frames, sizeof(header));
  Put(head, &header, 1);
  Put(head + 1, data, samples);
  // Stored last, so a consumer that sees the new head also sees the header and samples.
  head_.store(head + 1 + samples, std::memory_order_release);
  return true;
}

size_t CycleRing::Drain(const std::function<void(const float* data, size_t frames)>& fn) {
  size_t cycles = 0;
  size_t tail = tail_.load(std::memory_order_relaxed);
  for (;;) {
    const size_t head = head_.load(std::memory_order_acquire);
    if (head == tail) break;
    float header;
    Get(tail, &header, 1);
    uint32_t frames;
    std::memcpy(&frames, &header, sizeof(frames));
    const size_t samples = size_t(frames) * channels_;
    scratch_.resize(samples);
    Get(tail + 1, scratch_.data(), samples);
    tail += 1 + samples;
    // The producer may reuse this space while fn runs, as fn reads scratch_, which the next cycle
    // overwrites.
    tail_.store(tail, std::memory_order_release);
    fn(scratch_.data(), frames);
    ++cycles;
  }
  return cycles;
}

}  // namespace zv::platform
