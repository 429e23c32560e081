// The process's audio hardware layer on Linux: the adapter over the audio
// server's backend, made on first use and never destroyed. Its exit-time
// handler undoes what taps changed on the server.
#include <cstdlib>

#include "platform/audio_hardware.h"
#include "platform/linux/audio_adapter.h"
#include "platform/linux/audio_backend.h"

namespace zv::platform {
namespace {

AudioAdapter& Adapter();

void OnExit() { Adapter().UndoAll(); }

AudioAdapter& Adapter() {
  static AudioAdapter* adapter = new AudioAdapter(PulseBackend(), [] { std::atexit(OnExit); });
  return *adapter;
}

}  // namespace

AudioHardware& GetAudioHardware() { return Adapter(); }

}  // namespace zv::platform
