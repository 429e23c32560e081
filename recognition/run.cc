#include "recognition/run.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>

#include "common/fdio.h"
#include "platform/audio_file.h"
#include "platform/recognition.h"
#include "platform/runtime.h"
#include "recognition/excerpt.h"
#include "recognition/result_line.h"

namespace zv::recognition {
namespace {

constexpr int kStdout = 1;

// The objects of a run. The asker is made once and never destroyed: a
// session whose answer is late may call it until the process ends. The
// session goes once it has answered, so that nothing of it runs while the
// process ends; a late one is left running. The
// file, its slice buffer and the generator go as soon as the signature is
// made, so that the search reuses their memory.
struct RunObjects {
  std::unique_ptr<platform::AudioFile> file;
  std::unique_ptr<platform::PcmBuffer> buffer;
  std::unique_ptr<platform::SignatureGenerator> generator;
  std::unique_ptr<Asker> asker;
  std::unique_ptr<platform::Session> session;
};
RunObjects& TheRunObjects() {
  static RunObjects* objects = new RunObjects();  // never destroyed
  return *objects;
}

int Fail(const platform::Error& error) {
  zv::WriteLine(kStdout, FailureDescriptionLine(error.description));
  return 1;
}

}  // namespace

bool WaitForAnswer(Asker& asker, double deadlineSeconds, int outFd) {
  platform::Runtime& runtime = platform::GetRuntime();
  const double deadline = runtime.Now() + deadlineSeconds;
  while (!asker.done.load() && runtime.Now() < deadline) {
    runtime.RunMainLoopOnce(runtime.Now() + kRunLoopSliceSeconds);
  }
  if (asker.done.load()) return false;
  if (asker.ClaimResultLine()) {
    zv::WriteLine(outFd, kTimeOutLine);
    return true;
  }
  // The answer came in just as the deadline passed and took the line: let
  // the Asker finish printing before the process ends.
  while (!asker.done.load()) runtime.RunMainLoopOnce(runtime.Now() + kRunLoopSliceSeconds);
  return false;
}

int RunRecognition(int argc, const char* const* argv) {
  // A parent that stops reading must not kill the tool mid-line.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    zv::WriteLine(kStdout, kUsageLine);
    return 2;
  }
  platform::Runtime& runtime = platform::GetRuntime();
  runtime.KeepFreedMemory();
  RunObjects& run = TheRunObjects();

  platform::Error error;
  run.file = platform::OpenAudioFile(argv[1], &error);
  if (!run.file) return Fail(error);

  const platform::ProcessingFormat format = run.file->processingFormat();
  const int64_t length = run.file->length();
  const std::optional<uint32_t> capacity = FrameCapacity(length, format.sampleRate);
  if (capacity) run.buffer = run.file->MakeBuffer(std::min(*capacity, kSliceFrames));
  if (!run.buffer) {
    zv::WriteLine(kStdout, kNoRoomLine);
    return 1;
  }

  // The excerpt, a slice at a time, until `capacity` frames or the end of
  // the file (a slice that comes short). The first slice is appended even
  // when empty: an empty file still makes its (empty) signature.
  run.generator = platform::MakeSignatureGenerator();
  run.generator->Expect(*capacity, format.sampleRate);
  for (uint32_t left = *capacity, slices = 0; left > 0; ++slices) {
    const uint32_t want = std::min(left, run.buffer->frameCapacity());
    if (!run.file->Read(run.buffer.get(), want, &error)) return Fail(error);
    const uint32_t got = run.buffer->frameLength();
    if ((got > 0 || slices == 0) && !run.generator->Append(*run.buffer, &error)) {
      return Fail(error);
    }
    if (got < want) break;
    left -= got;
  }
  std::shared_ptr<const platform::Signature> signature = run.generator->signature();
  run.generator.reset();
  run.buffer.reset();
  run.file.reset();

  run.asker = std::make_unique<Asker>(kStdout);
  run.session = platform::MakeSession();
  run.session->SetDelegate(run.asker.get());
  run.session->MatchSignature(std::move(signature));

  if (!WaitForAnswer(*run.asker, kAnswerDeadlineSeconds, kStdout)) run.session.reset();
  return 0;
}

}  // namespace zv::recognition
