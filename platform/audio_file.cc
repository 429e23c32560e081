#include "platform/audio_file.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace zv::platform {

PcmBuffer::PcmBuffer(const ProcessingFormat& format, uint32_t frameCapacity)
    : format_(format), capacity_(frameCapacity), channels_(format.channels) {}

bool PcmBuffer::Grow(size_t frames) {
  try {
    for (auto& channel : channels_) {
      if (channel.size() < frames) channel.resize(frames, 0.0f);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

bool PcmBuffer::setFrameLength(uint32_t frames) {
  frames = std::min(frames, capacity_);
  if (!Grow(frames)) return false;
  length_ = frames;
  return true;
}

bool PcmBuffer::Append(const float* const* channels, uint32_t count, uint32_t frames) {
  frames = std::min(frames, capacity_ - length_);
  if (frames == 0) return true;
  // Grow geometrically with what arrives, never past the capacity. The
  // first room is up to 8 MB (pages never written are never touched), so
  // that a stereo file of up to about 20 seconds is read without moving
  // its samples.
  constexpr size_t kFirstRoomBytes = size_t{8} << 20;
  const size_t want = size_t{length_} + frames;
  if (!channels_.empty() && channels_[0].size() < want) {
    if (channels_[0].capacity() < want) {
      const size_t firstRoom =
          channels_[0].empty() ? kFirstRoomBytes / (sizeof(float) * channels_.size()) : 0;
      const size_t next =
          std::min<size_t>(capacity_, std::max({want, channels_[0].capacity() * 2, firstRoom}));
      try {
        for (auto& channel : channels_) channel.reserve(next);
      } catch (const std::bad_alloc&) {
        return false;
      } catch (const std::length_error&) {
        return false;
      }
    }
  }
  // The samples are written once: appended where the channel ends, not
  // zeroed first and then overwritten. A channel made longer before (by
  // setFrameLength or a writer in place) is overwritten within its length.
  for (uint32_t c = 0; c < format_.channels; ++c) {
    std::vector<float>& channel = channels_[c];
    const size_t inside =
        std::min<size_t>(frames, channel.size() - std::min<size_t>(channel.size(), length_));
    try {
      if (c < count) {
        std::copy_n(channels[c], inside, channel.data() + length_);
        channel.insert(channel.end(), channels[c] + inside, channels[c] + frames);
      } else {
        std::fill_n(channel.data() + length_, inside, 0.0f);
        channel.insert(channel.end(), frames - inside, 0.0f);
      }
    } catch (const std::bad_alloc&) {
      return false;
    } catch (const std::length_error&) {
      return false;
    }
  }
  length_ += frames;
  return true;
}

float* PcmBuffer::channel(uint32_t c) {
  // A writer that fills the samples in place must never get less room than
  // it was promised.
  if (channels_[c].size() < capacity_ && !Grow(capacity_)) std::abort();
  return channels_[c].data();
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
