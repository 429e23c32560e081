#include "fingerprint/fft.h"

#include <cmath>
#include <map>
#include <mutex>

namespace zv::fingerprint {

// FFTW's plans for these transforms on the machine that built the program
// (fft_wisdom_main.cc).
extern const char kFftWisdom[];

fftwf_plan RealFft(int size) {
  static std::mutex mu;
  static auto* plans = new std::map<int, fftwf_plan>;  // never freed, see the header
  std::lock_guard<std::mutex> lock(mu);
  if (plans->empty()) {
    // Where it doesn't fit (another FFTW or processor), FFTW ignores it and
    // searches as without it; the plans are the same either way.
    fftwf_import_wisdom_from_string(kFftWisdom);
  }
  fftwf_plan& plan = (*plans)[size];
  if (!plan) {
    FftwReal in(fftwf_alloc_real(size));
    FftwComplex out(fftwf_alloc_complex(size / 2 + 1));
    plan = fftwf_plan_dft_r2c_1d(size, in.get(), out.get(), FFTW_ESTIMATE);
  }
  return plan;
}

std::vector<float> HannWindow(int size) {
  std::vector<float> window(size);
  for (int i = 0; i < size; ++i) window[i] = 0.5f - 0.5f * std::cos(2 * M_PI * i / size);
  return window;
}

}  // namespace zv::fingerprint
