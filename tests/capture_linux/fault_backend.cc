// The process's backend of zv-tap-faults: the audio server that runs,
// wrapped so that the step ZV_AUDIO_FAULT names fails (read at the first
// call; unset or any other value: no fault):
//   no-output      the default output is not known
//   hold-output    asking for the default output never returns (the
//                  process is ended by a signal)
//   no-tap-format  a process tap has no known rate, so no format
// It stands in for the shipped definition of ProcessAudioBackend()
// (platform/linux/audio/audio_server.cc); nothing else is built differently.
#include <memory>
#include <string>
#include <utility>

#include "platform/linux/audio/audio_backend.h"
#include "platform/runtime.h"

namespace zv::platform {
namespace {

class TapWithoutRate final : public ProcessTap {
 public:
  explicit TapWithoutRate(std::unique_ptr<ProcessTap> tap) : tap_(std::move(tap)) {}
  uint32_t rate() const override { return 0; }
  Status Start(const std::string& outputUid, CaptureFn fn,
               std::unique_ptr<AudioCapture>* out) override {
    return tap_->Start(outputUid, std::move(fn), out);
  }
  void Undo() override { tap_->Undo(); }

 private:
  std::unique_ptr<ProcessTap> tap_;
};

class FaultBackend final : public AudioBackendWrapper {
 public:
  FaultBackend(AudioBackend* target, std::string fault)
      : AudioBackendWrapper(target), fault_(std::move(fault)) {}

  Status DefaultOutput(AudioOutput* out) override {
    if (fault_ == "hold-output") {
      for (;;) GetRuntime().Sleep(3600);  // until the process is ended
    }
    if (fault_ == "no-output") return HwError(kHwUnknownProperty, "no default output (fault)");
    return AudioBackendWrapper::DefaultOutput(out);
  }

  Status OpenProcessTap(const TapTargets& targets, bool muted,
                        std::unique_ptr<ProcessTap>* out) override {
    Status status = AudioBackendWrapper::OpenProcessTap(targets, muted, out);
    if (status.ok() && fault_ == "no-tap-format") {
      *out = std::make_unique<TapWithoutRate>(std::move(*out));
    }
    return status;
  }

 private:
  const std::string fault_;
};

}  // namespace

AudioBackend* ProcessAudioBackend() {
  static FaultBackend* backend =
      new FaultBackend(ChooseAudioServer(), GetRuntime().GetEnv("ZV_AUDIO_FAULT").value_or(""));
  return backend;
}

}  // namespace zv::platform
