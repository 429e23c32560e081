// The device IO block's work for one cycle, as a pure function over the
// cycle's input buffer list: picks the two chosen input channels into
// interleaved left/right float pairs in `scratch`.
//
// Called on the hardware layer's IO thread once per cycle (and by the unit
// tests, the fuzz target and the benchmark). It reads the input list and the
// buffers' samples, never past a buffer's end (mDataByteSize), whatever the
// live layout; it writes only `scratch`. The list itself must hold the
// mNumberBuffers records it announces (the hardware layer's promise).
//
// Per cycle (L the left entry, R the right entry):
//   - nothing is written when max(L.buf, R.buf) is not below mNumberBuffers,
//     or when the left or right buffer's mData is null;
//   - frames = (left bytes / 4) / max(left channels, 1);
//   - the samples are element j * Ls + L.ch of the left buffer and element
//     j * Rs + R.ch of the right buffer, Ls and Rs the channel counts the
//     buffers report in this cycle; bits are copied unchanged.
// When the live layout differs from the one read at setup:
//   - a chosen channel index not below its buffer's live channel count,
//     including a buffer reporting 0 channels: the cycle is DROPPED (nothing
//     written);
//   - a right buffer too short for the frames counted from the left buffer:
//     the cycle is SHORTENED to the frames whose right sample lies inside
//     the right buffer (possibly 0 frames, an empty write).
#ifndef ZV_CAPTURE_DEVICE_IO_H_
#define ZV_CAPTURE_DEVICE_IO_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/frames.h"
#include "platform/audio_hardware.h"

namespace zv::capture {

// One entry of the channel map: buffer index, channel index inside it, and
// the buffer's channel count as read at setup.
struct ChannelEntry {
  int64_t buf = 0;
  int64_t ch = 0;
  int64_t of = 0;
  bool operator==(const ChannelEntry&) const = default;
};

// Returns the bytes to write for this cycle (in `scratch`), or none when the
// cycle writes nothing. `scratch` may be replaced with a larger array.
std::optional<Frames> DeviceFrames(const platform::AudioBufferList* input, const ChannelEntry& left,
                                   const ChannelEntry& right, std::vector<float>& scratch);

}  // namespace zv::capture

#endif  // ZV_CAPTURE_DEVICE_IO_H_
