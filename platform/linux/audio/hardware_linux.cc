// The process's audio hardware layer on Linux: the adapter over the
// process's backend (ProcessAudioBackend), made on first use and never
// destroyed. Its exit-time handler undoes what taps changed on the server.
// Also the choice of the audio server (ChooseAudioServer, audio_backend.h).
#include <cstdlib>
#include <string>

#include "platform/audio_hardware.h"
#include "platform/linux/audio/audio_adapter.h"
#include "platform/linux/audio/audio_backend.h"
#include "platform/runtime.h"

namespace zv::platform {
namespace {

AudioAdapter& Adapter();

void OnExit() { Adapter().UndoAll(); }

AudioAdapter& Adapter() {
  static AudioAdapter* adapter =
      new AudioAdapter(ProcessAudioBackend(), [] { std::atexit(OnExit); });
  return *adapter;
}

}  // namespace

AudioBackend* ChooseAudioServer() {
  static AudioBackend* chosen = [] {
    const std::string api = GetRuntime().GetEnv("ZV_AUDIO_API").value_or("");
    if (api == "pulseaudio") return PulseBackend();
    if (api == "pipewire") return PipeWireBackend(/*requireAnswer=*/false);
    if (AudioBackend* native = PipeWireBackend()) return native;
    return PulseBackend();
  }();
  return chosen;
}

AudioHardware& GetAudioHardware() { return Adapter(); }

}  // namespace zv::platform
