#include "decode/audio_decoder.h"

#include <fstream>

extern "C" {
#include <libavutil/hash.h>
}

namespace zv::fingerprint {

std::unique_ptr<MonoResampler> MonoResampler::Make(double rate, int channels, std::string* error) {
  platform::Error failure;
  auto resampler = platform::MonoResampler::Make(rate, channels, kSampleRate, &failure);
  if (!resampler) {
    *error = failure.description;
    return nullptr;
  }
  return std::unique_ptr<MonoResampler>(new MonoResampler(std::move(resampler)));
}

bool MonoResampler::Push(const float* const* channels, int frames, std::vector<float>* out,
                         std::string* error) {
  platform::Error failure;
  if (resampler_->Push(channels, frames, out, &failure)) return true;
  *error = failure.description;
  return false;
}

bool MonoResampler::Flush(std::vector<float>* out, std::string* error) {
  platform::Error failure;
  if (resampler_->Flush(out, &failure)) return true;
  *error = failure.description;
  return false;
}

namespace {

// A track of any length may take long to decode, but opening it, or any one
// chunk, never takes this long unless the file is made to stall the decoder.
constexpr auto kStall = std::chrono::seconds(30);

}  // namespace

std::unique_ptr<MonoDecoder> MonoDecoder::Open(const std::string& path, std::string* error) {
  platform::Error failure;
  auto reader =
      platform::FfmpegReader::Open(path, platform::FfmpegReader::Clock::now() + kStall, &failure);
  if (!reader) {
    *error = failure.description;
    return nullptr;
  }
  auto resampler = MonoResampler::Make(reader->sampleRate(), reader->channels(), error);
  if (!resampler) return nullptr;
  return std::unique_ptr<MonoDecoder>(new MonoDecoder(std::move(reader), std::move(resampler)));
}

bool MonoDecoder::Next(std::vector<float>* samples, std::string* error) {
  samples->clear();
  platform::Error failure;
  while (samples->empty() && !ended_) {
    platform::AudioChunk chunk;
    reader_->setDeadline(platform::FfmpegReader::Clock::now() + kStall);
    if (!reader_->Next(&chunk, &failure)) {
      *error = failure.description;
      return false;
    }
    if (chunk.frames == 0) {
      if (frames_ == 0) {
        *error = "it has no sound in it";
        return false;
      }
      ended_ = true;
      return resampler_->Flush(samples, error);
    }
    frames_ += chunk.frames;
    if (!resampler_->Push(chunk.channels, chunk.frames, samples, error)) return false;
  }
  return true;
}

bool DecodeFile(const std::string& path, DecodedFile* out, std::string* error) {
  *out = DecodedFile{};
  auto decoder = MonoDecoder::Open(path, error);
  if (!decoder) return false;
  std::vector<float> chunk;
  do {
    if (!decoder->Next(&chunk, error)) return false;
    out->samples.insert(out->samples.end(), chunk.begin(), chunk.end());
  } while (!chunk.empty());
  out->duration = decoder->seconds();
  out->tags = decoder->tags();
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
