// The excerpt of a recognition run: how many frames of the file are read,
// and in what slices.
//
// Pure functions; any thread.
#ifndef ZV_RECOGNITION_EXCERPT_H_
#define ZV_RECOGNITION_EXCERPT_H_

#include <cstdint>
#include <optional>

namespace zv::recognition {

// Seconds of sound the excerpt holds at most.
inline constexpr double kExcerptSeconds = 12.0;

// The excerpt goes from the file to the signature in slices of at most this
// many frames, through one buffer: a run holds one slice of sound at the
// file's rate, never the whole excerpt. (The Linux resampler converts in
// blocks of the same size, so a slice is one block there.)
inline constexpr uint32_t kSliceFrames = 8192;

// The frames of the excerpt for a file of `length` frames at
// `sampleRate` hertz: min(max(length, 1), N), where N is sampleRate * 12.0
// (in double precision) truncated toward zero. A file shorter than 12 seconds
// is read whole, an empty one gets 1 frame.
//
// None when the product is not finite, negative or at least 2^63, or when the
// capacity does not fit in 32 bits (above 4294967295): the run then has no
// room for the sound.
std::optional<uint32_t> FrameCapacity(int64_t length, double sampleRate);

}  // namespace zv::recognition

#endif  // ZV_RECOGNITION_EXCERPT_H_
