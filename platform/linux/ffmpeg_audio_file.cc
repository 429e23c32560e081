/*
 * Decodes one audio stream of a file into planar float32 at a fixed rate and channel count.
 * Decoder::Open builds the FFmpeg chain, from which the constructor takes the format and, where a
 * duration is given, the length. Read then pulls frames from the decoder, feeds it packets when it
 * runs dry and converts each frame into the caller's buffer. A Decoder goes through its file once,
 * so a second Read opens a new one, and the trial read that measures a file of unknown length
 * costs the caller nothing.
 */
#include "platform/linux/ffmpeg_audio_file.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/linux/ffmpeg_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace zv::platform {
namespace {

// FFmpeg's free functions take the address of a pointer so they can null it. In these deleters
// that is the by-value parameter, which is enough because unique_ptr drops its own copy.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

constexpr const char* kOpen = "can't open";
constexpr const char* kRead = "can't read";

}  // namespace

// An open container with its audio stream's decoder, positioned at the start.
struct FfmpegAudioFile::Decoder {
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecFreer> codec;
  std::unique_ptr<AVFrame, FrameFreer> frame;
  std::unique_ptr<AVPacket, PacketFreer> packet;
  std::unique_ptr<SwrContext, SwrFreer> convert;
  int stream = -1;
  // The converter's input, to notice a change of sample format mid-stream.
  int convertFormat = -1;
  int convertRate = 0;
  // One plane per channel, kept between frames so that converting the next frame can reuse the
  // memory.
  std::vector<std::vector<float>> scratch;

  static std::unique_ptr<Decoder> Open(const std::string& path, Error* error);
};

std::unique_ptr<FfmpegAudioFile::Decoder> FfmpegAudioFile::Decoder::Open(const std::string& path,
                                                                         Error* error) {
  SilenceFfmpegLogging();
  auto decoder = std::make_unique<Decoder>();
  AVFormatContext* format = nullptr;
  if (int err = avformat_open_input(&format, path.c_str(), nullptr, nullptr); err < 0) {
    *error = FfmpegOpenError(path, err);
    return nullptr;
  }
  // Ownership passes here and not earlier: a failed avformat_open_input frees the context itself,
  // while every later return needs the unique_ptr to close it.
  decoder->format.reset(format);
  if (int err = avformat_find_stream_info(format, nullptr); err < 0) {
    *error = FfmpegOpenError(path, err);
    return nullptr;
  }
  const AVCodec* codec = nullptr;
  // Picks the decoder along with the stream, so a negative result can mean that there is no audio
  // stream or that nothing can decode it.
  decoder->stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (decoder->stream < 0) {
    *error = FfmpegError(kOpen, path, decoder->stream);
    return nullptr;
  }
  const AVCodecParameters* params = format->streams[decoder->stream]->codecpar;
  decoder->codec.reset(avcodec_alloc_context3(codec));
  decoder->frame.reset(av_frame_alloc());
  decoder->packet.reset(av_packet_alloc());
  if (!decoder->codec || !decoder->frame || !decoder->packet) {
    *error = FfmpegError(kOpen, path, AVERROR(ENOMEM));
    return nullptr;
  }
  // The decoder needs the container's parameters, such as codec setup data, before avcodec_open2.
  if (int err = avcodec_parameters_to_context(decoder->codec.get(), params); err < 0) {
    *error = FfmpegError(kOpen, path, err);
    return nullptr;
  }
  if (int err = avcodec_open2(decoder->codec.get(), codec, nullptr); err < 0) {
    *error = FfmpegError(kOpen, path, err);
    return nullptr;
  }
  // Both values are used as sizes later, and the rate is also the denominator of the constructor's
  // time base, so zero must not get through.
  if (decoder->codec->sample_rate <= 0 || decoder->codec->ch_layout.nb_channels <= 0) {
    *error = FileError(kOpen, path, "it doesn't say its sample rate or channel count");
    return nullptr;
  }
  // Discard the packets of every other stream (cover art, a second track).
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != decoder->stream) format->streams[i]->discard = AVDISCARD_ALL;
  }
  return decoder;
}

std::unique_ptr<FfmpegAudioFile> FfmpegAudioFile::Open(const std::string& path, Error* error) {
  std::unique_ptr<Decoder> decoder = Decoder::Open(path, error);
  if (!decoder) return nullptr;
  std::unique_ptr<FfmpegAudioFile> file(new FfmpegAudioFile(path, std::move(decoder)));
  if (file->length_ < 0) {
    // No header gives the length: decode up to one frame more than 12
    // seconds. A file that ends before that is as long as what decoded; a
    // longer one counts as endless (its excerpt is 12 seconds either way).
    const double limit = std::min(file->format_.sampleRate * 12.0 + 1.0, 4294967295.0);
    // At 44100 Hz the limit is 44100 * 12 + 1 = 529201 frames. The cap of 4294967295 keeps the
    // cast within uint32_t.
    auto probe = MakePcmBuffer(file->format_, static_cast<uint32_t>(limit));
    if (!probe) {
      *error = FfmpegError(kOpen, path, AVERROR(ENOMEM));
      return nullptr;
    }
    // This marks the decoder as used, so the caller's first Read reopens the file and still starts
    // at frame 0.
    if (!file->Read(probe.get(), error)) return nullptr;
    // A probe that isn't full means the file ended: 529200 frames at 44100 Hz give that exact
    // length, while 529201 fill the buffer and count as endless.
    file->length_ = probe->frameLength() < probe->frameCapacity()
                        ? probe->frameLength()
                        : std::numeric_limits<int64_t>::max();
  }
  return file;
}

FfmpegAudioFile::FfmpegAudioFile(std::string path, std::unique_ptr<Decoder> decoder)
    : path_(std::move(path)), decoder_(std::move(decoder)) {
  const AVCodecContext* codec = decoder_->codec.get();
  format_.sampleRate = codec->sample_rate;
  format_.channels = static_cast<uint32_t>(codec->ch_layout.nb_channels);

  const AVFormatContext* format = decoder_->format.get();
  const AVStream* stream = format->streams[decoder_->stream];
  // One tick is one frame, so rescaling a time to this base yields a frame count: 1500 ticks of
  // 1/1000 s at 48000 Hz become 72000.
  const AVRational perFrame = {1, codec->sample_rate};
  const auto toFrames = [&](int64_t t, AVRational base) {
    return av_rescale_q_rnd(t, base, perFrame, static_cast<AVRounding>(AV_ROUND_NEAR_INF));
  };
  // The stream's own duration is preferred; the container's, in microseconds, is the fallback.
  if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0) {
    length_ = toFrames(stream->duration, stream->time_base);
    // Sound that starts after time 0 (an MP3 encoder's delay, which the
    // decoder drops) is part of the duration but not of the frames.
    if (stream->start_time != AV_NOPTS_VALUE && stream->start_time > 0) {
      // With a duration of 441000 frames and a start at frame 1105, 439895 remain. The clamp
      // covers a start time past the duration.
      length_ = std::max<int64_t>(0, length_ - toFrames(stream->start_time, stream->time_base));
    }
  } else if (format->duration != AV_NOPTS_VALUE && format->duration >= 0) {
    length_ = toFrames(format->duration, AV_TIME_BASE_Q);
  } else {
    length_ = -1;  // unknown; Open counts the frames up to the excerpt's length
  }
}

FfmpegAudioFile::~FfmpegAudioFile() = default;

// Fills the buffer from the start of the file, up to its capacity or the end of the sound. A file
// without sound succeeds with zero frames unless the decoder refused something. On failure the
// buffer's frame length isn't updated, though samples may already have been written.
bool FfmpegAudioFile::Read(PcmBuffer* buffer, Error* error) {
  if (used_) {  // start again from the beginning with a fresh decoder
    std::unique_ptr<Decoder> fresh = Decoder::Open(path_, error);
    if (!fresh) return false;
    // The old decoder is replaced only once the new one is open. After a failed open used_ is
    // still true, so the next Read tries again.
    decoder_ = std::move(fresh);
  }
  used_ = true;
  Decoder& d = *decoder_;
  const uint32_t capacity = buffer->frameCapacity();
  // Channels the file has beyond the buffer's are decoded but not copied; channels only the buffer
  // has are silenced at the end.
  const uint32_t channels = std::min(buffer->format().channels, format_.channels);
  uint32_t filled = 0;
  int refused = 0;  // packets or frames the decoder refused as damaged
  int lastRefusal = 0;
  bool draining = false;

  // Converts the decoded frame to float32 planes and appends what fits.
  auto take = [&]() -> int {
    AVFrame* frame = d.frame.get();
    // The planes below are counted from format_.channels while the converter writes as many as the
    // frame has, so the two must agree. A frame that differs is counted as damaged and skipped.
    if (frame->ch_layout.nb_channels != static_cast<int>(format_.channels)) {
      return AVERROR_INVALIDDATA;
    }
    if (!d.convert || d.convertFormat != frame->format || d.convertRate != frame->sample_rate) {
      SwrContext* convert = nullptr;
      // The output rate stays the one read at opening, so if a stream switches from 44100 to 22050
      // Hz, the later frames are resampled and the buffer keeps one rate.
      int err = swr_alloc_set_opts2(&convert, &frame->ch_layout, AV_SAMPLE_FMT_FLTP,
                                    static_cast<int>(format_.sampleRate), &frame->ch_layout,
                                    static_cast<AVSampleFormat>(frame->format), frame->sample_rate,
                                    0, nullptr);
      if (err < 0) return err;
      // Owned before swr_init, so a failure there doesn't leak the converter.
      d.convert.reset(convert);
      if ((err = swr_init(convert)) < 0) return err;
      d.convertFormat = frame->format;
      d.convertRate = frame->sample_rate;
    }
    // An upper bound that includes samples the resampler still holds; swr_convert returns the real
    // count.
    const int room = swr_get_out_samples(d.convert.get(), frame->nb_samples);
    if (room < 0) return room;
    d.scratch.resize(format_.channels);
    std::vector<uint8_t*> planes(format_.channels);
    for (uint32_t c = 0; c < format_.channels; ++c) {
      d.scratch[c].resize(std::max(room, 1));
      planes[c] = reinterpret_cast<uint8_t*>(d.scratch[c].data());
    }
    const int got =
        swr_convert(d.convert.get(), planes.data(), room,
                    const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    if (got < 0) return got;
    // With room for 100 more frames and 1152 converted, 100 are copied and the rest are dropped.
    // The subtraction can't wrap, since the loop calls this only while filled < capacity.
    const uint32_t count = std::min<uint32_t>(static_cast<uint32_t>(got), capacity - filled);
    for (uint32_t c = 0; c < channels; ++c) {
      std::memcpy(buffer->channel(c) + filled, d.scratch[c].data(), count * sizeof(float));
    }
    filled += count;
    return 0;
  };

  while (filled < capacity) {
    // Frames are taken until the decoder asks for input, and only then is a packet read, because
    // one packet can yield several frames.
    int err = avcodec_receive_frame(d.codec.get(), d.frame.get());
    if (err == 0) {
      err = take();
      av_frame_unref(d.frame.get());
      if (err == AVERROR_INVALIDDATA) {
        ++refused;
        lastRefusal = err;
      } else if (err < 0) {
        *error = FfmpegError(kRead, path_, err);
        return false;
      }
      continue;
    }
    if (err == AVERROR_EOF) break;
    // One damaged piece doesn't end the read: it is counted, and decoding goes on with what
    // follows.
    if (err == AVERROR_INVALIDDATA) {
      ++refused;
      lastRefusal = err;
      continue;
    }
    if (err != AVERROR(EAGAIN)) {
      *error = FfmpegError(kRead, path_, err);
      return false;
    }
    if (draining) break;
    // The decoder wants more: the next packet of our stream.
    err = av_read_frame(d.format.get(), d.packet.get());
    // Damage in the container before any sound decoded isn't treated as an end; it falls through
    // to the error below.
    if (err == AVERROR_EOF || (err == AVERROR_INVALIDDATA && filled > 0)) {
      // The end, or damage after sound that decoded: flush what the decoder holds.
      draining = true;
      // A null packet starts draining: the frames still held come out, then AVERROR_EOF ends the
      // loop.
      avcodec_send_packet(d.codec.get(), nullptr);
      continue;
    }
    if (err < 0) {
      *error = FfmpegError(kRead, path_, err);
      return false;
    }
    if (d.packet->stream_index == d.stream) {
      err = avcodec_send_packet(d.codec.get(), d.packet.get());
      if (err == AVERROR_INVALIDDATA) {
        ++refused;
        lastRefusal = err;
      } else if (err < 0 && err != AVERROR(EAGAIN)) {
        av_packet_unref(d.packet.get());
        *error = FfmpegError(kRead, path_, err);
        return false;
      }
    }
    // The packet is reused, so its data must be released before the next av_read_frame, whichever
    // stream it belonged to.
    av_packet_unref(d.packet.get());
  }
  // Refusals matter only when nothing decoded; otherwise the sound that was recovered is the
  // result.
  if (filled == 0 && refused > 0) {
    *error = FfmpegError(kRead, path_, lastRefusal);
    return false;
  }
  // A mono file read into a stereo buffer fills channel 0 and gets zeros in channel 1, over the
  // filled frames only.
  for (uint32_t c = channels; c < buffer->format().channels; ++c) {
    std::fill_n(buffer->channel(c), filled, 0.0f);
  }
  buffer->setFrameLength(filled);
  return true;
}

std::unique_ptr<AudioFile> OpenAudioFile(const std::string& path, Error* error) {
  return FfmpegAudioFile::Open(path, error);
}

}  // namespace zv::platform
