// The tap IO block's work for one cycle, as a pure function over the cycle's
// input buffer list: passes interleaved two-channel data through unchanged,
// and turns every other format into interleaved left/right float pairs in
// `scratch`.
//
// Called on the hardware layer's IO thread once per cycle (and by the unit
// tests, the fuzz target and the benchmark). It reads buffer 0 and, when the
// list has two or more, buffer 1, never past a buffer's end (mDataByteSize);
// it writes only `scratch`. The list must hold the mNumberBuffers records it
// announces (the hardware layer's promise). Buffers' own mNumberChannels are
// never read: the channel count is the tap format's.
//
// | format                      | buffers | left                | right                 |
// | interleaved, 2 channels     | any     | buffer 0 unchanged (pass-through)           |
// | interleaved, 1 channel      | 1       | element j of buf 0  | the same element      |
// | interleaved, 1 channel      | 2+      | element j of buf 0  | element j of buf 1    |
// | interleaved, m >= 3         | 1       | element j*m of buf 0| element j*m+1 of buf 0|
// | interleaved, m >= 3         | 2+      | element j*m of buf 0| element j*m+1 of buf 1|
// | non-interleaved, any count  | 1       | element j of buf 0  | the same element      |
// | non-interleaved, any count  | 2+      | element j of buf 0  | element j of buf 1    |
// Frames are counted from buffer 0 alone: (bytes / 4) / stride, the stride
// being m for interleaved m >= 2 and 1 otherwise. An empty list, or a null
// mData in a buffer the cycle needs, writes nothing.
//
// Where the formats above do not reach:
//   - an interleaved format of 0 channels per frame: every cycle is DROPPED
//     (nothing written); a non-interleaved one follows the table;
//   - a right source (buffer 1) too short for the frames counted from
//     buffer 0: the cycle is SHORTENED to the frames whose right sample lies
//     inside buffer 1 (possibly 0 frames, an empty write).
#ifndef ZV_CAPTURE_TAP_IO_H_
#define ZV_CAPTURE_TAP_IO_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/frames.h"
#include "platform/audio_hardware.h"

namespace zv::capture {

// The format facts the tap IO block works from, fixed at start-up.
struct TapFormat {
  bool interleaved = true;  // the non-interleaved flag (bit 5) is clear
  int64_t channels = 0;     // channels per frame
};

TapFormat TapFormatOf(const platform::AudioStreamBasicDescription& fmt);

// Returns the bytes to write for this cycle (buffer 0 itself for the
// pass-through case, `scratch` otherwise), or none when the cycle writes
// nothing. `scratch` may be replaced with a larger array.
std::optional<Frames> TapFrames(const platform::AudioBufferList* input, const TapFormat& format,
                                std::vector<float>& scratch);

}  // namespace zv::capture

#endif  // ZV_CAPTURE_TAP_IO_H_
