#include "capture/frames.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv::capture {

void pickPairs(float* out, const void* lsrc, uint64_t lstep, uint64_t loff, const void* rsrc,
               uint64_t rstep, uint64_t roff, uint64_t frames) {
  const char* l = static_cast<const char*>(lsrc);
  const char* r = static_cast<const char*>(rsrc);
  if (l == r && lstep == rstep && roff == loff + 1) {
    const char* p = l + loff * 4;
    const uint64_t stride = lstep * 4;
    uint64_t j = 0;
#if defined(__SSE2__)
    // Bitwise 8-byte moves through the double lanes: no arithmetic, so every
    // bit pattern (NaN payloads included) arrives unchanged.
    const char* q = p;
    for (; j + 4 <= frames; j += 4, q += 4 * stride) {
      __m128d a = _mm_load_sd(reinterpret_cast<const double*>(q));
      __m128d b = _mm_load_sd(reinterpret_cast<const double*>(q + 2 * stride));
      a = _mm_loadh_pd(a, reinterpret_cast<const double*>(q + stride));
      b = _mm_loadh_pd(b, reinterpret_cast<const double*>(q + 3 * stride));
      _mm_storeu_pd(reinterpret_cast<double*>(out + 2 * j), a);
      _mm_storeu_pd(reinterpret_cast<double*>(out + 2 * j + 4), b);
    }
#endif
    for (; j < frames; ++j) std::memcpy(out + 2 * j, p + j * stride, 8);
    return;
  }
  for (uint64_t j = 0; j < frames; ++j) {
    copySample(out + 2 * j, l, j * lstep + loff);
    copySample(out + 2 * j + 1, r, j * rstep + roff);
  }
}

}  // namespace zv::capture
