// The process's audio hardware layer on Linux: the adapter over the audio
// server's backend, made on first use and never destroyed. Its exit-time
// handler undoes what taps changed on the server.
//
// The backend is chosen once: ZV_AUDIO_API=pipewire or =pulseaudio forces
// PipeWire's own API or PulseAudio's client API (which PipeWire's PulseAudio
// server also answers); otherwise (unset, empty or any other value) PipeWire's
// own API when its daemon answers and handles audio, else PulseAudio's.
#include <cstdlib>
#include <string>

#include "platform/audio_hardware.h"
#include "platform/linux/audio/audio_adapter.h"
#include "platform/linux/audio/audio_backend.h"

namespace zv::platform {
namespace {

AudioAdapter& Adapter();

void OnExit() { Adapter().UndoAll(); }

AudioBackend* ChooseBackend() {
  const char* env = std::getenv("ZV_AUDIO_API");
  const std::string api = env ? env : "";
  if (api == "pulseaudio") return PulseBackend();
  if (api == "pipewire") return PipeWireBackend(/*requireAnswer=*/false);
  if (AudioBackend* native = PipeWireBackend()) return native;
  return PulseBackend();
}

AudioAdapter& Adapter() {
  static AudioAdapter* adapter = new AudioAdapter(ChooseBackend(), [] { std::atexit(OnExit); });
  return *adapter;
}

}  // namespace

AudioHardware& GetAudioHardware() { return Adapter(); }

}  // namespace zv::platform
