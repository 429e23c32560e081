#include "decode/ffmpeg_resampler.h"

#include <algorithm>
#include <cmath>

#include "decode/ffmpeg_error.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace zv::decode {
namespace {

Status Prefixed(const char* what, int averror) {
  return Status::Error(averror, std::string(what) + FfmpegReason(averror));
}

}  // namespace

StatusOr<std::unique_ptr<MonoResampler>> MonoResampler::Make(double rate, int channels,
                                                             int outRate) {
  if (!(rate >= 1000 && rate <= 768000) || channels < 1 || channels > 64 || outRate < 1) {
    return Failure("unusable audio format");
  }
  const int inRate = static_cast<int>(std::lround(rate));
  // The usual layout for the channel count where there is one (mono to 7.1,
  // 16 and 24 channels), mixed down as libswresample does; any other count
  // is a layout of unnamed channels, mixed down as their plain average.
  AVChannelLayout inLayout, outLayout = AV_CHANNEL_LAYOUT_MONO;
  av_channel_layout_default(&inLayout, channels);
  const bool named = inLayout.order == AV_CHANNEL_ORDER_NATIVE;
  if (!named) {
    av_channel_layout_uninit(&inLayout);
    inLayout.order = AV_CHANNEL_ORDER_UNSPEC;
    inLayout.nb_channels = channels;
  }
  SwrContext* swr = nullptr;
  int err = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, outRate, &inLayout,
                                AV_SAMPLE_FMT_FLTP, inRate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  if (err >= 0 && !named) {
    const std::vector<double> average(channels, 1.0 / channels);
    err = swr_set_matrix(swr, average.data(), channels);
  }
  if (err >= 0) err = swr_init(swr);
  if (err < 0) {
    swr_free(&swr);
    return Prefixed("can't set up resampling: ", err);
  }
  return std::unique_ptr<MonoResampler>(new MonoResampler(swr, inRate, outRate, channels));
}

MonoResampler::~MonoResampler() { swr_free(&swr_); }

Status MonoResampler::Convert(const uint8_t** in, int frames, std::vector<float>* out) {
  const int64_t pending = swr_get_delay(swr_, rate_) + frames;
  const int room = static_cast<int>(av_rescale_rnd(pending, outRate_, rate_, AV_ROUND_UP)) + 16;
  // Converted into the block's own room, then appended: *out is written
  // once, never zeroed first for the room a block might take.
  if (block_.size() < static_cast<size_t>(room)) block_.resize(static_cast<size_t>(room));
  uint8_t* dst = reinterpret_cast<uint8_t*>(block_.data());
  const int got = swr_convert(swr_, &dst, room, in, frames);
  if (got < 0) return Prefixed("can't resample: ", got);
  out->insert(out->end(), block_.begin(), block_.begin() + got);
  return Status::Ok();
}

Status MonoResampler::Push(const float* const* channels, int frames, std::vector<float>* out) {
  // libswresample sizes (and zeroes) its working buffers for the frames of
  // one call: a whole excerpt at once would cost megabytes of fresh pages,
  // so it gets them a block at a time. The samples are the same either way.
  constexpr int kBlock = 8192;
  // Room for all of it at once (at least doubling, as the vector would),
  // so the samples converted are written once, not copied as *out grows.
  const int blocks = (frames + kBlock - 1) / kBlock;
  const int64_t pending = swr_get_delay(swr_, rate_) + frames;
  const size_t want =
      out->size() + static_cast<size_t>(av_rescale_rnd(pending, outRate_, rate_, AV_ROUND_UP) +
                                        16 * (blocks + 1));
  if (want > out->capacity()) out->reserve(std::max(want, 2 * out->capacity()));
  const auto count = static_cast<size_t>(channels_);
  std::vector<const float*> block(channels, channels + count);
  for (int done = 0; done < frames;) {
    const int n = std::min(kBlock, frames - done);
    for (size_t c = 0; c < count; ++c) block[c] = channels[c] + done;
    ZV_RETURN_IF_ERROR(Convert(reinterpret_cast<const uint8_t**>(block.data()), n, out));
    done += n;
  }
  return Status::Ok();
}

Status MonoResampler::Flush(std::vector<float>* out) { return Convert(nullptr, 0, out); }

}  // namespace zv::decode
