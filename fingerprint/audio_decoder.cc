/*
 * Both routes to the mono signal end in Convert, which appends resampled floats to the caller's
 * vector. DecodeFile takes a path through demuxer, decoder and resampler in one call, while
 * MonoResampler is fed blocks the caller has already decoded and keeps the filter's state between
 * them. On either route the resampler must be flushed once after the last input, or the tail of
 * the sound is lost. Failures come back as false, null or an empty text, with a short reason in
 * *error. ContentHash stands apart: it hashes the file's bytes without decoding them.
 */
#include "fingerprint/audio_decoder.h"

#include <cmath>
#include <cstdio>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/hash.h>
#include <libswresample/swresample.h>
}

#include "common/utf8.h"

namespace zv::fingerprint {
namespace {

std::string AvText(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, text, sizeof text);
  return text;
}

// FFmpeg's free functions take the address of a pointer so they can null it. In these deleters
// that clears only the parameter, which is enough because unique_ptr drops its own copy.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFree {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The dictionary outranks the key: each key is tried in primary before secondary is looked at, so
// a container's album_artist wins over a stream's artist. With flags 0, av_dict_get ignores the
// case of keys.
std::string Tag(const AVDictionary* primary, const AVDictionary* secondary,
                std::initializer_list<const char*> keys) {
  for (const AVDictionary* dict : {primary, secondary}) {
    for (const char* key : keys) {
      const AVDictionaryEntry* entry = av_dict_get(dict, key, nullptr, 0);
      if (entry && entry->value && *entry->value) return Trim(entry->value);
    }
  }
  return "";
}

// "Rock; Pop/Jazz" gives Rock, Pop and Jazz. Pieces that are empty after trimming are dropped, so
// "Rock;;Pop" gives two genres; repeated ones are kept. After the last piece start becomes size +
// 1, which ends the loop.
std::vector<std::string> SplitGenres(const std::string& text) {
  std::vector<std::string> genres;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(";,/", start);
    if (end == std::string::npos) end = text.size();
    std::string genre = Trim(text.substr(start, end - start));
    if (!genre.empty()) genres.push_back(genre);
    start = end + 1;
  }
  return genres;
}

// Converts the output of `swr` for `produced` input frames into *out.
bool Convert(SwrContext* swr, const uint8_t** in, int frames, int outRate, int inRate,
             std::vector<float>* out, std::string* error) {
  // The delay is counted in input frames, so it can be added to the new ones before scaling. With
  // 1024 frames at 44100 Hz and no delay, 1024 * 8000 / 44100 = 185.8 rounds up to 186, and 16
  // spare make a capacity of 202. Too small a buffer would leave output waiting inside swr.
  int64_t room = swr_get_delay(swr, inRate) + frames;
  int capacity = static_cast<int>(av_rescale_rnd(room, outRate, inRate, AV_ROUND_UP)) + 16;
  size_t old = out->size();
  out->resize(old + capacity);
  // Taken only after the resize, which may move the vector's storage.
  uint8_t* dst = reinterpret_cast<uint8_t*>(out->data() + old);
  int got = swr_convert(swr, &dst, capacity, in, frames);
  if (got < 0) {
    out->resize(old);
    *error = "can't resample: " + AvText(got);
    return false;
  }
  // Cuts off the unused part of the estimate, so that the next block follows without a gap of
  // zeros.
  out->resize(old + got);
  return true;
}

}  // namespace

std::unique_ptr<MonoResampler> MonoResampler::Make(double rate, int channels, std::string* error) {
  // Written as a negated range so that a NaN rate, which fails every comparison, is refused too.
  if (!(rate >= 1000 && rate <= 1e6) || channels < 1 || channels > 64) {
    *error = "unusable audio format";
    return nullptr;
  }
  int inRate = static_cast<int>(std::lround(rate));
  AVChannelLayout inLayout, outLayout = AV_CHANNEL_LAYOUT_MONO;
  av_channel_layout_default(&inLayout, channels);
  SwrContext* swr = nullptr;
  int err = swr_alloc_set_opts2(&swr, &outLayout, AV_SAMPLE_FMT_FLT, kSampleRate, &inLayout,
                                AV_SAMPLE_FMT_FLTP, inRate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  if (err >= 0) err = swr_init(swr);
  if (err < 0) {
    swr_free(&swr);
    *error = "can't set up resampling: " + AvText(err);
    return nullptr;
  }
  return std::unique_ptr<MonoResampler>(new MonoResampler(swr, inRate));
}

MonoResampler::~MonoResampler() { swr_free(&swr_); }

bool MonoResampler::Push(const float* const* channels, int frames, std::vector<float>* out,
                         std::string* error) {
  // An empty block counts as success and leaves *out as it was.
  if (frames <= 0) return true;
  return Convert(swr_, reinterpret_cast<const uint8_t**>(const_cast<const float**>(channels)),
                 frames, kSampleRate, rate_, out, error);
}

bool MonoResampler::Flush(std::vector<float>* out, std::string* error) {
  // Null input tells libswresample that the sound has ended, so this belongs after the last Push.
  return Convert(swr_, nullptr, 0, kSampleRate, rate_, out, error);
}

// *out is cleared first but filled along the way, so after a failure it may hold tags and part of
// the samples; use it only when this returns true.
bool DecodeFile(const std::string& path, DecodedFile* out, std::string* error) {
  *out = DecodedFile{};
  AVFormatContext* rawFormat = nullptr;
  int err = avformat_open_input(&rawFormat, path.c_str(), nullptr, nullptr);
  if (err < 0) {
    *error = err == AVERROR_INVALIDDATA ? "isn't an audio file" : "can't open it: " + AvText(err);
    return false;
  }
  // Owned only from here on, since a failed avformat_open_input leaves nothing to close. The
  // stream pointer used below belongs to this context.
  std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
  if ((err = avformat_find_stream_info(format.get(), nullptr)) < 0) {
    *error = "isn't an audio file";
    return false;
  }
  const AVCodec* codec = nullptr;
  // Picks the stream FFmpeg ranks best, which need not be the first audio stream in the file.
  int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (index < 0 || !codec) {
    *error =
        index == AVERROR_DECODER_NOT_FOUND ? "has no decoder for its audio" : "isn't an audio file";
    return false;
  }
  AVStream* stream = format->streams[index];
  std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
  if (!decoder) {
    *error = "out of memory";
    return false;
  }
  if ((err = avcodec_parameters_to_context(decoder.get(), stream->codecpar)) < 0 ||
      (err = avcodec_open2(decoder.get(), codec, nullptr)) < 0) {
    *error = "can't decode it: " + AvText(err);
    return false;
  }
  // Also guarantees a positive fallback rate for frames that carry none, so inRate can't be zero
  // when the duration is divided by it.
  if (decoder->sample_rate <= 0 || decoder->ch_layout.nb_channels <= 0) {
    *error = "isn't an audio file";
    return false;
  }
  const char* container = format->iformat->name;
  out->tags.title = TagText(Tag(format->metadata, stream->metadata, {"title"}), container);
  out->tags.artist =
      TagText(Tag(format->metadata, stream->metadata, {"artist", "album_artist"}), container);
  out->tags.isrc = TagText(Tag(format->metadata, stream->metadata, {"isrc", "TSRC"}), container);
  out->tags.genres =
      SplitGenres(TagText(Tag(format->metadata, stream->metadata, {"genre"}), container));

  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  if (!packet || !frame) {
    *error = "out of memory";
    return false;
  }
  std::unique_ptr<SwrContext, SwrFree> swr;
  int inRate = 0;
  int64_t decodedFrames = 0;
  // Only a hint to avoid regrowing: 180 seconds reserve 180 * 8000 + 1024 = 1441024 floats. An
  // unknown duration is negative in FFmpeg and skips this, and the six-hour limit keeps a wild
  // header value from claiming huge memory.
  if (stream->duration > 0 && stream->time_base.den > 0) {
    double seconds = stream->duration * av_q2d(stream->time_base);
    if (seconds > 0 && seconds < 6 * 3600) out->samples.reserve(seconds * kSampleRate + 1024);
  }

  // Takes every frame the decoder has ready. EAGAIN (it wants another packet) and EOF (it is fully
  // drained) are both success, so the same lambda serves after each packet and at the end.
  auto drain = [&]() -> bool {
    while (true) {
      int got = avcodec_receive_frame(decoder.get(), frame.get());
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) {
        *error = "can't decode it: " + AvText(got);
        return false;
      }
      if (!swr) {  // set up from the first frame: its layout and format are the real ones
        SwrContext* raw = nullptr;
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        inRate = frame->sample_rate > 0 ? frame->sample_rate : decoder->sample_rate;
        int e = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, kSampleRate, &frame->ch_layout,
                                    static_cast<AVSampleFormat>(frame->format), inRate, 0, nullptr);
        if (e >= 0) e = swr_init(raw);
        swr.reset(raw);
        if (e < 0) {
          *error = "can't resample it: " + AvText(e);
          return false;
        }
      }
      decodedFrames += frame->nb_samples;
      // extended_data rather than data, because data has room for only eight plane pointers and
      // planar sound may have more channels.
      bool ok = Convert(swr.get(), const_cast<const uint8_t**>(frame->extended_data),
                        frame->nb_samples, kSampleRate, inRate, &out->samples, error);
      av_frame_unref(frame.get());
      if (!ok) return false;
    }
  };

  while ((err = av_read_frame(format.get(), packet.get())) >= 0) {
    if (packet->stream_index == index) {
      int sent = avcodec_send_packet(decoder.get(), packet.get());
      av_packet_unref(packet.get());
      // A damaged packet is skipped; the rest of the file still counts.
      if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
        *error = "can't decode it: " + AvText(sent);
        return false;
      }
      if (!drain()) return false;
    } else {
      av_packet_unref(packet.get());
    }
  }
  if (err != AVERROR_EOF) {
    *error = "can't read it: " + AvText(err);
    return false;
  }
  // A null packet switches the decoder to draining, which releases frames it held back. They must
  // go through the resampler before the resampler itself is flushed.
  avcodec_send_packet(decoder.get(), nullptr);
  if (!drain()) return false;
  if (swr && !Convert(swr.get(), nullptr, 0, kSampleRate, inRate, &out->samples, error)) {
    return false;
  }
  if (decodedFrames == 0) {
    *error = "has no audio in it";
    return false;
  }
  // Counted from input frames, not resampled ones: 88200 frames at 44100 Hz are 2 seconds. A
  // nonzero count means a frame arrived and set inRate.
  out->duration = static_cast<double>(decodedFrames) / inRate;
  return true;
}

std::string ContentHash(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "can't read it";
    return "";
  }
  AVHashContext* raw = nullptr;
  if (av_hash_alloc(&raw, "SHA256") < 0) {
    *error = "out of memory";
    return "";
  }
  std::unique_ptr<AVHashContext, void (*)(AVHashContext*)> ctx(
      raw, [](AVHashContext* c) { av_hash_freep(&c); });
  av_hash_init(ctx.get());
  std::vector<char> block(1 << 16);
  while (in) {
    in.read(block.data(), block.size());
    // The last read usually comes up short and sets the fail bit, yet its bytes count: a file of
    // 70000 bytes is hashed as 65536 and then 4464. Only bad() marks a real read error afterwards.
    std::streamsize got = in.gcount();
    if (got > 0) av_hash_update(ctx.get(), reinterpret_cast<uint8_t*>(block.data()), got);
  }
  if (in.bad()) {
    *error = "can't read it";
    return "";
  }
  char hex[2 * AV_HASH_MAX_SIZE + 1] = {0};
  av_hash_final_hex(ctx.get(), reinterpret_cast<uint8_t*>(hex), sizeof hex);
  return hex;
}

}  // namespace zv::fingerprint
