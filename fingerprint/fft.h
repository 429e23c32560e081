// Real forward transforms with FFTW, shared by the fingerprint and the
// loudness envelopes.
//
// The plans come from the wisdom the build recorded for this machine
// (fft_wisdom_main.cc), so a process doesn't pay for FFTW's search.
//
// Threads: RealFft may be called from any thread; the plan it returns is
// made once per size under a lock and never freed (a worker thread may
// still use it while the process exits), and FFTW allows executing one plan
// on several threads at once with their own buffers (fftwf_execute_dft_r2c).
#ifndef ZV_FINGERPRINT_FFT_H_
#define ZV_FINGERPRINT_FFT_H_

#include <fftw3.h>

#include <memory>
#include <vector>

namespace zv::fingerprint {

// The plan of a real forward transform of `size` points, for
// fftwf_execute_dft_r2c with buffers of fftwf_alloc_real(size) and
// fftwf_alloc_complex(size / 2 + 1).
fftwf_plan RealFft(int size);

// The periodic Hann window of `size` points, 0.5 − 0.5 cos(2πi/size),
// computed in double and rounded to float.
std::vector<float> HannWindow(int size);

struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
using FftwReal = std::unique_ptr<float, FftwFree>;
using FftwComplex = std::unique_ptr<fftwf_complex, FftwFree>;

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_FFT_H_
