/*
 * Turns PCM buffers into a fingerprint query. Each appended buffer is resampled to mono at the
 * fingerprint's rate into one growing sample vector, and the query is computed from that whole
 * vector when the signature is asked for. The first buffer the resampler accepts as a format fixes
 * it for the rest.
 */
#include "platform/linux/recognition/recognition_signature.h"

#include <cmath>
#include <string>

#include "decode/ffmpeg_resampler.h"
#include "fingerprint/fingerprint.h"
#include "platform/linux/recognition/recognition_errors.h"

namespace zv::platform {
namespace {

// The resampler's working room beyond the samples it makes (its filter's
// delay and a few samples per block), in samples at the fingerprint's rate.
constexpr size_t kResamplerSlack = 1024;
// Room made at once for at most ten minutes: a hint beyond that is only
// believed as the sound comes.
constexpr double kMostExpectedSamples = 600.0 * fingerprint::kSampleRate;

class FingerprintGenerator : public SignatureGenerator {
 public:
  void Expect(uint32_t frames, double sampleRate) override {
    // Written as a negation so that a NaN rate is turned away along with zero and negative ones.
    if (!(sampleRate > 0)) return;
    const double samples = std::ceil(frames * (fingerprint::kSampleRate / sampleRate));
    if (samples <= kMostExpectedSamples)
      samples_.reserve(static_cast<size_t>(samples) + kResamplerSlack);
  }

  bool Append(const PcmBuffer& buffer, Error* error) override {
    const ProcessingFormat& format = buffer.format();
    if (!resampler_) {
      auto made = decode::MonoResampler::Make(format.sampleRate, static_cast<int>(format.channels),
                                              fingerprint::kSampleRate);
      if (!made.ok()) {
        *error = {kSignatureUnusable, "can't make a signature: " + made.status().message()};
        return false;
      }
      // Kept only once made, so after a failure the next buffer tries again with its own format.
      resampler_ = std::move(*made);
      format_ = format;
    } else if (format.sampleRate != format_.sampleRate || format.channels != format_.channels) {
      *error = {kSignatureUnusable, "can't make a signature: the audio format changed"};
      return false;
    }
    std::vector<const float*> channels(format.channels);
    for (uint32_t c = 0; c < format.channels; ++c) channels[c] = buffer.channel(c);
    const Status pushed =
        resampler_->Push(channels.data(), static_cast<int>(buffer.frameLength()), &samples_);
    if (!pushed.ok()) {
      *error = {kSignatureUnusable, "can't make a signature: " + pushed.message()};
      return false;
    }
    // Counts source frames, and only after a successful push, so refused buffers add nothing to
    // the duration: 100 frames at 44100 Hz give 100/44100 s, whatever the resampler holds back.
    frames_ += buffer.frameLength();
    return true;
  }

  std::shared_ptr<const Signature> signature() override {
    const double seconds = format_.sampleRate > 0 ? frames_ / format_.sampleRate : 0;
    // Computed anew on each call, over all the samples gathered so far.
    return std::make_shared<FingerprintSignature>(seconds, fingerprint::MakeQuery(samples_));
  }

 private:
  std::unique_ptr<decode::MonoResampler> resampler_;
  ProcessingFormat format_;
  std::vector<float> samples_;
  int64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<SignatureGenerator> MakeSignatureGenerator() {
  return std::make_unique<FingerprintGenerator>();
}

}  // namespace zv::platform
