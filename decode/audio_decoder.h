// Decoding for fingerprints: a file becomes one mono channel of float
// samples at the rate fingerprints are made at. zv-catalog's indexer reads
// its tracks this way, through the same reader and resampler
// (ffmpeg_reader.h, ffmpeg_resampler.h) that zv-shazam's audio file uses, so
// an excerpt and a catalogued track are decoded and resampled by the same
// code.
//
// Threads: each object is used by one thread at a time; the free functions
// may run on any thread.
#ifndef ZV_DECODE_AUDIO_DECODER_H_
#define ZV_DECODE_AUDIO_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "decode/ffmpeg_reader.h"
#include "decode/ffmpeg_resampler.h"

namespace zv::decode {

// A file decoded as a stream: chunk after chunk of mono samples at the rate
// asked for, holding no more than one decoded chunk of the file at a time.
// Opening, and each chunk, fail once they take 30 seconds (a file made to
// stall the decoder); a long track as a whole may take as long as it needs.
class MonoDecoder {
 public:
  // Opens `path` to decode at `rate` hertz. A failure (the reason: "it isn't
  // a sound file, or it's damaged") when it can't be opened as sound.
  static StatusOr<std::unique_ptr<MonoDecoder>> Open(const std::string& path, int rate);

  const AudioTags& tags() const { return reader_->tags(); }
  // Replaces *samples with the next chunk; empty at the end of the file.
  // Fails when the file can't be decoded, or holds no sound.
  Status Next(std::vector<float>* samples);
  // Seconds of sound decoded so far.
  double seconds() const { return static_cast<double>(frames_) / reader_->sampleRate(); }

 private:
  MonoDecoder(std::unique_ptr<FfmpegReader> reader, std::unique_ptr<MonoResampler> resampler)
      : reader_(std::move(reader)), resampler_(std::move(resampler)) {}

  std::unique_ptr<FfmpegReader> reader_;
  std::unique_ptr<MonoResampler> resampler_;
  int64_t frames_ = 0;
  bool ended_ = false;
};

// A short file (an excerpt) decoded whole, for tests and benchmarks.
struct DecodedFile {
  std::vector<float> samples;  // mono at the rate asked for
  double duration = 0;         // seconds of audio decoded
  AudioTags tags;
};
StatusOr<DecodedFile> DecodeFile(const std::string& path, int rate);

// The SHA-256 of the file's bytes in lower-case hex.
StatusOr<std::string> ContentHash(const std::string& path);

}  // namespace zv::decode

#endif  // ZV_DECODE_AUDIO_DECODER_H_
