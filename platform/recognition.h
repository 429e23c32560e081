// Signatures and the recognition service, as the recognition tool
// (zv-shazam) uses them: a generator takes PCM buffers and yields a
// signature; a session takes a delegate and a signature and answers later,
// exactly once, through one of the delegate's operations.
//
// Threads: the generator and the session are called on the main thread.
// The delegate may be called on any thread, the main thread included
// (during a run-loop slice). The caller keeps the delegate alive until the
// process ends, and the session at least until its answer has come.
#ifndef ZV_PLATFORM_RECOGNITION_H_
#define ZV_PLATFORM_RECOGNITION_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_file.h"
#include "platform/types.h"

namespace zv::platform {

// An opaque signature of an excerpt; each backend puts its own data in it.
class Signature {
 public:
  virtual ~Signature() = default;
  // Seconds of audio the signature covers.
  virtual double duration() const = 0;
};

class SignatureGenerator {
 public:
  virtual ~SignatureGenerator() = default;
  // Says that about `frames` frames at `sampleRate` hertz are to be
  // appended, so that what the generator keeps of them is put in room
  // made once rather than copied into larger room as it grows. A hint: the
  // signature is the same whatever it says, and more or fewer frames may
  // come. Costs nothing on a backend that keeps nothing.
  virtual void Expect(uint32_t /*frames*/, double /*sampleRate*/) {}
  // Adds `buffer`'s frames to the signature. On failure returns false and
  // describes it in *error.
  virtual bool Append(const PcmBuffer& buffer, Error* error) = 0;
  // The signature of everything appended so far.
  virtual std::shared_ptr<const Signature> signature() = 0;
};

std::unique_ptr<SignatureGenerator> MakeSignatureGenerator();

// One matched media item. Absent optional values stay absent.
struct MatchedMediaItem {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> isrc;
  std::optional<std::string> appleMusicURL;  // absolute text of the link
  float frequencySkew = 0;                   // query frequency / reference - 1
  std::vector<std::string> genres;
  float confidence = 0;  // in [0, 1]
};

struct Match {
  std::vector<MatchedMediaItem> mediaItems;
};

class SessionDelegate {
 public:
  virtual ~SessionDelegate() = default;
  virtual void DidFindMatch(const Match& match) = 0;
  virtual void DidNotFindMatch(const std::optional<Error>& error) = 0;
};

class Session {
 public:
  // Called once the answer has come, returns when the service has nothing
  // left running in the process, so that the process may end at once.
  virtual ~Session() = default;
  // The delegate is not owned; it must outlive every answer.
  virtual void SetDelegate(SessionDelegate* delegate) = 0;
  // Submits `signature` and returns at once; the answer comes later through
  // the delegate.
  virtual void MatchSignature(std::shared_ptr<const Signature> signature) = 0;
};

// A session on the service's default catalogue.
std::unique_ptr<Session> MakeSession();

// Whether the running system reports a match's confidence.
bool SystemReportsConfidence();

}  // namespace zv::platform

#endif  // ZV_PLATFORM_RECOGNITION_H_
