// One mono channel at a chosen rate from deinterleaved float samples of any
// rate and channel count (libswresample): how every decoded sound becomes
// the signal fingerprints are made from, for zv-shazam's excerpt and for
// zv-catalog's tracks alike. The channels are mixed down as the usual layout
// for their count says (mono to 7.1, 16 and 24 channels), any other count of
// up to 64 as the average of its channels; the filter keeps a few
// milliseconds of state between blocks.
//
// Threads: one resampler is used by one thread at a time.
#ifndef ZV_DECODE_FFMPEG_RESAMPLER_H_
#define ZV_DECODE_FFMPEG_RESAMPLER_H_

#include <memory>
#include <vector>

#include "common/status.h"

struct SwrContext;

namespace zv::decode {

class MonoResampler {
 public:
  // A resampler from `rate` hertz and `channels` channels to mono at
  // `outRate`; a failure (its reason) when the rate or channel count is
  // unusable.
  static StatusOr<std::unique_ptr<MonoResampler>> Make(double rate, int channels, int outRate);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // Converts `frames` frames (one array per channel) and appends the result
  // to *out; the result doesn't depend on how the sound is cut into calls.
  Status Push(const float* const* channels, int frames, std::vector<float>* out);
  // Appends what the filter still holds.
  Status Flush(std::vector<float>* out);

 private:
  MonoResampler(SwrContext* swr, int rate, int outRate, int channels)
      : swr_(swr), rate_(rate), outRate_(outRate), channels_(channels) {}
  Status Convert(const uint8_t** in, int frames, std::vector<float>* out);

  SwrContext* swr_;
  int rate_;
  int outRate_;
  int channels_;
  std::vector<float> block_;  // one call's converted samples
};

}  // namespace zv::decode

#endif  // ZV_DECODE_FFMPEG_RESAMPLER_H_
