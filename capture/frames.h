// What one IO cycle hands to standard output, and the `scratch` buffer the
// two frame converters (device_io.h, tap_io.h) build stereo frames in.
//
// Pure helpers; called on the hardware layer's IO thread (and by tests,
// fuzz targets and benchmarks on theirs).
#ifndef ZV_CAPTURE_FRAMES_H_
#define ZV_CAPTURE_FRAMES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zv::capture {

// The bytes one cycle writes in one write: `bytes` bytes at `data`. A cycle
// that writes nothing at all is represented by std::nullopt at the call
// sites; a cycle of 0 frames gives bytes == 0.
struct Frames {
  const void* data = nullptr;
  size_t bytes = 0;
};

// `scratch` starts with this many floats (4096 stereo frames) of 0.0.
inline constexpr size_t kScratchFloats = 8192;

// Makes sure `scratch` holds at least `floats` floats: when it holds fewer,
// it is replaced with a new array of exactly `floats` floats of 0.0 and the
// old one is released. It never shrinks.
inline void GrowScratch(std::vector<float>& scratch, size_t floats) {
  if (scratch.size() < floats) std::vector<float>(floats, 0.0f).swap(scratch);
}

// Copies sample `index` of `src` bit for bit (no float conversion).
inline void CopySample(float* dst, const void* src, size_t index) {
  std::memcpy(dst, static_cast<const char*>(src) + index * 4, 4);
}

// Writes `frames` left/right pairs to `out`: left sample j is element
// j * lstep + loff of `lsrc`, right sample j element j * rstep + roff of
// `rsrc`. The caller has checked every index against its buffer. When the
// two channels sit side by side in the same frames (the common case: one
// interleaved buffer, channels c and c + 1), each frame's pair is moved as
// one 8-byte unit, two frames per 16-byte store where SSE2 is there.
void PickPairs(float* out, const void* lsrc, uint64_t lstep, uint64_t loff, const void* rsrc,
               uint64_t rstep, uint64_t roff, uint64_t frames);

}  // namespace zv::capture

#endif  // ZV_CAPTURE_FRAMES_H_
