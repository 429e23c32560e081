#include "fingerprint/fft.h"

#include <map>
#include <mutex>

namespace zv::fingerprint {

fftwf_plan RealFft(int size) {
  static std::mutex mu;
  static auto* plans = new std::map<int, fftwf_plan>;  // never freed, see the header
  std::lock_guard<std::mutex> lock(mu);
  fftwf_plan& plan = (*plans)[size];
  if (!plan) {
    FftwReal in(fftwf_alloc_real(size));
    FftwComplex out(fftwf_alloc_complex(size / 2 + 1));
    plan = fftwf_plan_dft_r2c_1d(size, in.get(), out.get(), FFTW_ESTIMATE);
  }
  return plan;
}

}  // namespace zv::fingerprint
