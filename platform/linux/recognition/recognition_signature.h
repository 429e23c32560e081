// Signatures on Linux: the fingerprint of an excerpt. The generator turns
// the excerpt's PCM buffers into one mono signal at the fingerprint's rate
// and, when asked for the signature, into the excerpt's query (its pairs
// and loudness envelope).
//
// Threads: the generator is used on one thread (the main thread); a
// signature is immutable once made and may be read on any thread.
#ifndef ZV_PLATFORM_LINUX_RECOGNITION_RECOGNITION_SIGNATURE_H_
#define ZV_PLATFORM_LINUX_RECOGNITION_RECOGNITION_SIGNATURE_H_

#include <memory>
#include <vector>

#include "fingerprint/matcher/matcher.h"
#include "platform/recognition.h"

namespace zv::platform {

class FingerprintSignature : public Signature {
 public:
  FingerprintSignature(double seconds, fingerprint::Query query)
      : seconds_(seconds), query_(std::move(query)) {}
  double duration() const override { return seconds_; }
  const fingerprint::Query& query() const { return query_; }

 private:
  double seconds_;
  fingerprint::Query query_;
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_RECOGNITION_RECOGNITION_SIGNATURE_H_
