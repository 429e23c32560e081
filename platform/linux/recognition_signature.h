// Signatures on Linux: the fingerprint of an excerpt. The generator turns
// the excerpt's PCM buffers into one mono signal at the fingerprint's rate
// and, when asked for the signature, into the excerpt's query pairs.
//
// Threads: the generator is used on one thread (the main thread); a
// signature is immutable once made and may be read on any thread.
#ifndef ZV_PLATFORM_LINUX_RECOGNITION_SIGNATURE_H_
#define ZV_PLATFORM_LINUX_RECOGNITION_SIGNATURE_H_

#include <memory>
#include <vector>

#include "fingerprint/fingerprint.h"
#include "platform/recognition.h"

namespace zv::platform {

class FingerprintSignature : public Signature {
 public:
  FingerprintSignature(double seconds, std::vector<fingerprint::QueryPair> pairs)
      : seconds_(seconds), pairs_(std::move(pairs)) {}
  double duration() const override { return seconds_; }
  const std::vector<fingerprint::QueryPair>& pairs() const { return pairs_; }

 private:
  double seconds_;
  std::vector<fingerprint::QueryPair> pairs_;
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_RECOGNITION_SIGNATURE_H_
