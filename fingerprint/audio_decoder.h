// Decoding for fingerprints: whole files (the catalogue tool) and PCM
// buffers (the recognition session) become one mono channel of float
// samples at kSampleRate, the rate every fingerprint is computed at.
// Decoding and resampling are FFmpeg's (libavformat, libavcodec,
// libswresample).
//
// Threads: each object is used by one thread at a time; the free functions
// may run on any thread.
#ifndef ZV_FINGERPRINT_AUDIO_DECODER_H_
#define ZV_FINGERPRINT_AUDIO_DECODER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SwrContext;

namespace zv::fingerprint {

// The rate of the mono signal fingerprints are made from.
constexpr int kSampleRate = 8000;

// What a file's tags say about it; empty texts where a tag is missing.
struct Tags {
  std::string title;
  std::string artist;
  std::string isrc;
  std::vector<std::string> genres;
};

struct DecodedFile {
  std::vector<float> samples;  // mono at kSampleRate
  double duration = 0;         // seconds of audio decoded
  Tags tags;
};

// Decodes the first audio stream of `path` whole. On failure returns false
// and says why in *error ("isn't an audio file", "can't read it: ...").
bool DecodeFile(const std::string& path, DecodedFile* out, std::string* error);

// Turns deinterleaved float samples of any rate and channel count into mono
// float samples at kSampleRate, block by block.
class MonoResampler {
 public:
  // Null with *error set when the rate or channel count is unusable.
  static std::unique_ptr<MonoResampler> Make(double rate, int channels, std::string* error);
  ~MonoResampler();
  MonoResampler(const MonoResampler&) = delete;
  MonoResampler& operator=(const MonoResampler&) = delete;

  // Converts `frames` frames (one array per channel) and appends the result
  // to *out. False with *error set on failure.
  bool Push(const float* const* channels, int frames, std::vector<float>* out, std::string* error);
  // Appends what the filter still holds. False with *error set on failure.
  bool Flush(std::vector<float>* out, std::string* error);

 private:
  explicit MonoResampler(SwrContext* swr, int rate) : swr_(swr), rate_(rate) {}
  SwrContext* swr_;
  int rate_;
};

// The SHA-256 of the file's bytes in lower-case hex, or an empty text with
// *error set when it can't be read.
std::string ContentHash(const std::string& path, std::string* error);

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_AUDIO_DECODER_H_
