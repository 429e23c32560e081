// Input buffer lists for the frame converters' tests, fuzz target and
// benchmark: owns a list of any buffer count and its samples.
#ifndef ZV_CAPTURE_TEST_BUFFERS_H_
#define ZV_CAPTURE_TEST_BUFFERS_H_

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/audio_hardware.h"

namespace zv::capture {

struct BufferSpec {
  uint32_t channels = 1;
  uint32_t bytes = 0;
  bool null = false;
};

class TestBufferList {
 public:
  // Buffer b's element i holds 1000 * b + i (as a float).
  explicit TestBufferList(const std::vector<BufferSpec>& specs) {
    const uint32_t n = static_cast<uint32_t>(specs.size());
    list_.assign(platform::AudioBufferListSize(n) / sizeof(uint64_t) + 1, 0);
    list()->mNumberBuffers = n;
    data_.resize(n);
    for (uint32_t b = 0; b < n; ++b) {
      data_[b].assign(specs[b].bytes / 4 + 1, 0.0f);
      for (uint32_t i = 0; i < specs[b].bytes / 4; ++i) data_[b][i] = Value(b, i);
      list()->mBuffers[b] = {specs[b].channels, specs[b].bytes,
                             specs[b].null ? nullptr : data_[b].data()};
    }
  }
  static float Value(uint32_t b, uint64_t i) { return static_cast<float>(1000.0 * b + i); }
  platform::AudioBufferList* list() {
    return reinterpret_cast<platform::AudioBufferList*>(list_.data());
  }

 private:
  std::vector<uint64_t> list_;
  std::vector<std::vector<float>> data_;
};

// The floats of a converter's output.
inline std::vector<float> OutputFloats(const void* data, size_t bytes) {
  std::vector<float> out(bytes / 4);
  if (bytes > 0) std::memcpy(out.data(), data, bytes / 4 * 4);
  return out;
}

}  // namespace zv::capture

#endif  // ZV_CAPTURE_TEST_BUFFERS_H_
