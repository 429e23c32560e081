// The plans RealFft makes from the wisdom the build recorded: the wisdom
// covers every size used, and its plans transform exactly as the plans
// FFTW's own search makes (so catalogues and queries agree whichever way a
// process planned).
#include "fingerprint/fft.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fingerprint/fingerprint.h"
#include "fingerprint/loudness.h"

namespace zv::fingerprint {
namespace {

std::vector<float> Transform(fftwf_plan plan, int size) {
  FftwReal in(fftwf_alloc_real(size));
  FftwComplex out(fftwf_alloc_complex(size / 2 + 1));
  for (int i = 0; i < size; ++i) in.get()[i] = static_cast<float>((i * 7919) % 1000) / 1000 - 0.5f;
  fftwf_execute_dft_r2c(plan, in.get(), out.get());
  std::vector<float> values(static_cast<size_t>(size / 2 + 1) * 2);
  std::memcpy(values.data(), out.get(), values.size() * sizeof(float));
  return values;
}

TEST(Fft, BuiltWisdomPlansEverySizeAsTheSearchWould) {
  for (int size : {kFftSize, kLoudnessWindow}) {
    SCOPED_TRACE(size);
    const fftwf_plan fromWisdom = RealFft(size);
    ASSERT_NE(fromWisdom, nullptr);
    // Planned from the wisdom alone: the build recorded this size.
    FftwReal in(fftwf_alloc_real(size));
    FftwComplex out(fftwf_alloc_complex(size / 2 + 1));
    fftwf_plan only =
        fftwf_plan_dft_r2c_1d(size, in.get(), out.get(), FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
    EXPECT_NE(only, nullptr);
    if (only != nullptr) fftwf_destroy_plan(only);
  }
  // The same transforms, bit for bit, from plans searched without wisdom.
  std::vector<std::vector<float>> fromWisdom;
  for (int size : {kFftSize, kLoudnessWindow}) fromWisdom.push_back(Transform(RealFft(size), size));
  fftwf_forget_wisdom();
  size_t i = 0;
  for (int size : {kFftSize, kLoudnessWindow}) {
    FftwReal in(fftwf_alloc_real(size));
    FftwComplex out(fftwf_alloc_complex(size / 2 + 1));
    fftwf_plan searched = fftwf_plan_dft_r2c_1d(size, in.get(), out.get(), FFTW_ESTIMATE);
    ASSERT_NE(searched, nullptr);
    EXPECT_TRUE(Transform(searched, size) == fromWisdom[i++]) << size;
    fftwf_destroy_plan(searched);
  }
}

}  // namespace
}  // namespace zv::fingerprint
