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

#include "platform/types.h"

struct SwrContext;

namespace zv::platform {

class MonoResampler {
 public:
  // A resampler from `rate` hertz and `channels` channels to mono at
  // `outRate`; null with *error set (its reason) when the rate or channel
  // count is unusable.
  static std::unique_ptr<MonoResampler> Make(double rate, int channels, int outRate, Error* error);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // Converts `frames` frames (one array per channel) and appends the result
  // to *out; the result doesn't depend on how the sound is cut into calls.
  // False with *error set on failure.
  bool Push(const float* const* channels, int frames, std::vector<float>* out, Error* error);
  // Appends what the filter still holds. False with *error set on failure.
  bool Flush(std::vector<float>* out, Error* error);

 private:
  MonoResampler(SwrContext* swr, int rate, int outRate, int channels)
      : swr_(swr), rate_(rate), outRate_(outRate), channels_(channels) {}
  bool Convert(const uint8_t** in, int frames, std::vector<float>* out, Error* error);

  SwrContext* swr_;
  int rate_;
  int outRate_;
  int channels_;
};

}  // namespace zv::platform

#endif  // ZV_DECODE_FFMPEG_RESAMPLER_H_
