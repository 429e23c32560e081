#include "platform/audio_file.h"

#include <new>
#include <stdexcept>

namespace zv::platform {

PcmBuffer::PcmBuffer(const ProcessingFormat& format, uint32_t frameCapacity)
    : format_(format), capacity_(frameCapacity), channels_(format.channels) {
  for (auto& channel : channels_) channel.assign(frameCapacity, 0.0f);
}

std::unique_ptr<PcmBuffer> MakePcmBuffer(const ProcessingFormat& format, uint32_t capacity) {
  if (format.channels == 0 || capacity == 0) return nullptr;
  try {
    return std::make_unique<PcmBuffer>(format, capacity);
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::length_error&) {
    return nullptr;
  }
}

}  // namespace zv::platform
