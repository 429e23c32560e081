/*
 * Interleaves two strided sample sources into left/right pairs. Adjacent channels of one buffer
 * take a fast path that moves each pair whole, and other layouts are copied sample by sample.
 */
#include "capture/frames.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv::capture {

void PickPairs(float* out, const void* lsrc, uint64_t lstep, uint64_t loff, const void* rsrc,
               uint64_t rstep, uint64_t roff, uint64_t frames) {
  const char* l = static_cast<const char*>(lsrc);
  const char* r = static_cast<const char*>(rsrc);
  if (l == r && lstep == rstep && roff == loff + 1) {
    const char* p = l + loff * 4;
    const uint64_t stride = lstep * 4;
    uint64_t j = 0;
#if defined(__SSE2__)
    // Integer moves only: every bit pattern (NaN payloads included) arrives
    // unchanged; memcpy keeps the unaligned 8-byte loads well defined.
    const char* q = p;
    // Handles four frames a turn and leaves the rest to the loop below: of 7 frames, 4 go here and
    // 3 there. Only the 8 bytes of each pair are loaded, so nothing past the last pair is read.
    for (; j + 4 <= frames; j += 4, q += 4 * stride) {
      uint64_t f0, f1, f2, f3;
      std::memcpy(&f0, q, 8);
      std::memcpy(&f1, q + stride, 8);
      std::memcpy(&f2, q + 2 * stride, 8);
      std::memcpy(&f3, q + 3 * stride, 8);
      // The high half is the first argument, so f0 lands first in memory.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j),
                       _mm_set_epi64x(static_cast<long long>(f1), static_cast<long long>(f0)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j + 4),
                       _mm_set_epi64x(static_cast<long long>(f3), static_cast<long long>(f2)));
    }
#endif
    for (; j < frames; ++j) std::memcpy(out + 2 * j, p + j * stride, 8);
    return;
  }
  for (uint64_t j = 0; j < frames; ++j) {
    CopySample(out + 2 * j, l, j * lstep + loff);
    CopySample(out + 2 * j + 1, r, j * rstep + roff);
  }
}

}  // namespace zv::capture
