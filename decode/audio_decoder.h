// Decoding for fingerprints: a file becomes one mono channel of float
// samples at kSampleRate, the rate every fingerprint is computed at. This is
// the catalogue's view of the platform's one reader and resampler
// (platform/linux/ffmpeg_reader.h, ffmpeg_resampler.h), which zv-shazam's
// audio file uses too, so an excerpt and a catalogued track are decoded and
// resampled by the same code.
//
// Threads: each object is used by one thread at a time; the free functions
// may run on any thread.
#ifndef ZV_DECODE_AUDIO_DECODER_H_
#define ZV_DECODE_AUDIO_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/ffmpeg_reader.h"
#include "decode/ffmpeg_resampler.h"

namespace zv::fingerprint {

// The rate of the mono signal fingerprints are made from.
constexpr int kSampleRate = 8000;

// What a file's tags say about it; empty texts where a tag is missing.
using Tags = platform::AudioTags;

// Turns deinterleaved float samples of any rate and channel count into mono
// float samples at kSampleRate, block by block.
class MonoResampler {
 public:
  // Null with *error set when the rate or channel count is unusable.
  static std::unique_ptr<MonoResampler> Make(double rate, int channels, std::string* error);

  // Converts `frames` frames (one array per channel) and appends the result
  // to *out. False with *error set on failure.
  bool Push(const float* const* channels, int frames, std::vector<float>* out, std::string* error);
  // Appends what the filter still holds. False with *error set on failure.
  bool Flush(std::vector<float>* out, std::string* error);

 private:
  explicit MonoResampler(std::unique_ptr<platform::MonoResampler> resampler)
      : resampler_(std::move(resampler)) {}
  std::unique_ptr<platform::MonoResampler> resampler_;
};

// A file decoded as a stream: chunk after chunk of mono samples at
// kSampleRate, holding no more than one decoded chunk of the file at a time.
// Opening, and each chunk, fail once they take 30 seconds (a file made to
// stall the decoder); a long track as a whole may take as long as it needs.
class MonoDecoder {
 public:
  // Opens `path`. Null with *error set (the reason: "it isn't a sound file,
  // or it's damaged") when it can't be opened as sound.
  static std::unique_ptr<MonoDecoder> Open(const std::string& path, std::string* error);

  const Tags& tags() const { return reader_->tags(); }
  // Replaces *samples with the next chunk; empty at the end of the file.
  // False with *error set on failure, or when the file holds no sound.
  bool Next(std::vector<float>* samples, std::string* error);
  // Seconds of sound decoded so far.
  double seconds() const { return static_cast<double>(frames_) / reader_->sampleRate(); }

 private:
  MonoDecoder(std::unique_ptr<platform::FfmpegReader> reader,
              std::unique_ptr<MonoResampler> resampler)
      : reader_(std::move(reader)), resampler_(std::move(resampler)) {}

  std::unique_ptr<platform::FfmpegReader> reader_;
  std::unique_ptr<MonoResampler> resampler_;
  int64_t frames_ = 0;
  bool ended_ = false;
};

// A short file (an excerpt) decoded whole, for tests and benchmarks.
struct DecodedFile {
  std::vector<float> samples;  // mono at kSampleRate
  double duration = 0;         // seconds of audio decoded
  Tags tags;
};
bool DecodeFile(const std::string& path, DecodedFile* out, std::string* error);

// The SHA-256 of the file's bytes in lower-case hex, or an empty text with
// *error set when it can't be read.
std::string ContentHash(const std::string& path, std::string* error);

}  // namespace zv::fingerprint

#endif  // ZV_DECODE_AUDIO_DECODER_H_
