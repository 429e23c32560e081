/*
 * Turns a sound file into mono samples at a requested rate, and separately hashes a file's raw
 * bytes without decoding them. Open joins a reader to a resampler made for that reader's rate and
 * channel count. Next pulls chunks through both, and DecodeFile repeats Next until it yields
 * nothing.
 */
#include "decode/audio_decoder.h"

#include <fstream>

extern "C" {
#include <libavutil/hash.h>
}

namespace zv::decode {
namespace {

// A track of any length may take long to decode, but opening it, or any one
// chunk, never takes this long unless the file is made to stall the decoder.
constexpr auto kStall = std::chrono::seconds(30);

}  // namespace

StatusOr<std::unique_ptr<MonoDecoder>> MonoDecoder::Open(const std::string& path, int rate) {
  auto reader = FfmpegReader::Open(path, FfmpegReader::Clock::now() + kStall);
  if (!reader.ok()) return reader.status();
  auto resampler = MonoResampler::Make((*reader)->sampleRate(), (*reader)->channels(), rate);
  if (!resampler.ok()) return resampler.status();
  return std::unique_ptr<MonoDecoder>(new MonoDecoder(std::move(*reader), std::move(*resampler)));
}

Status MonoDecoder::Next(std::vector<float>* samples) {
  samples->clear();
  // The loop goes on while the resampler gives nothing for a chunk, because an empty result would
  // tell the caller the file has ended. After the end it is skipped, so further calls return ok
  // and empty.
  while (samples->empty() && !ended_) {
    AudioChunk chunk;
    reader_->setDeadline(FfmpegReader::Clock::now() + kStall);
    ZV_RETURN_IF_ERROR(reader_->Next(&chunk));
    if (chunk.frames == 0) {
      if (frames_ == 0) return Status::Failed("it has no sound in it");
      // Set before flushing, so the resampler is flushed only once, even if that fails.
      ended_ = true;
      return resampler_->Flush(samples);
    }
    // Counted before resampling, hence seconds() divides by the reader's rate: 96000 frames at
    // 48000 Hz are 2 seconds.
    frames_ += chunk.frames;
    ZV_RETURN_IF_ERROR(resampler_->Push(chunk.channels, chunk.frames, samples));
  }
  return Status::Ok();
}

StatusOr<DecodedFile> DecodeFile(const std::string& path, int rate) {
  auto decoder = MonoDecoder::Open(path, rate);
  if (!decoder.ok()) return decoder.status();
  DecodedFile out;
  std::vector<float> chunk;
  do {
    ZV_RETURN_IF_ERROR((*decoder)->Next(&chunk));
    out.samples.insert(out.samples.end(), chunk.begin(), chunk.end());
  } while (!chunk.empty());
  out.duration = (*decoder)->seconds();
  out.tags = (*decoder)->tags();
  return out;
}

StatusOr<std::string> ContentHash(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::Failed("can't read it");
  }
  AVHashContext* raw = nullptr;
  if (av_hash_alloc(&raw, "SHA256") < 0) {
    return Status::Failed("out of memory");
  }
  std::unique_ptr<AVHashContext, void (*)(AVHashContext*)> ctx(
      raw, [](AVHashContext* c) { av_hash_freep(&c); });
  av_hash_init(ctx.get());
  std::vector<char> block(1 << 16);
  // A short last read fails the stream yet still delivers bytes, so they are hashed before the
  // stream is tested again: 70000 bytes come as 65536, then 4464.
  while (in) {
    in.read(block.data(), block.size());
    std::streamsize got = in.gcount();
    if (got > 0) av_hash_update(ctx.get(), reinterpret_cast<uint8_t*>(block.data()), got);
  }
  // Reaching the end sets only the eof and fail bits; the bad bit means a real read error.
  if (in.bad()) {
    return Status::Failed("can't read it");
  }
  char hex[2 * AV_HASH_MAX_SIZE + 1] = {0};
  av_hash_final_hex(ctx.get(), reinterpret_cast<uint8_t*>(hex), sizeof hex);
  return std::string(hex);
}

}  // namespace zv::decode
