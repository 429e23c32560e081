// The process's backend in the shipped tools: the audio server that runs.
// (Test programs link a wrapper around it instead; see audio_backend.h.)
#include "platform/linux/audio/audio_backend.h"

namespace zv::platform {

AudioBackend* ProcessAudioBackend() { return ChooseAudioServer(); }

}  // namespace zv::platform
