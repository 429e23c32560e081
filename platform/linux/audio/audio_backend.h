// What the capture layer needs from an audio server, in its own terms:
// devices to record, the default output, the processes playing audio, a
// device capture, and a process capture that can mute what it captures. One
// implementation per server (pulse_backend.cc, pipewire_backend.cc); the
// adapter (audio_adapter.h) serves the hardware interface the tools call on
// top of whichever one runs.
//
// Captures deliver interleaved float32 on the backend's IO thread, one call
// per cycle, never from a real-time thread; holes are skipped, nothing is
// invented. A capture handle stops its capture when it is destroyed: after
// its destructor returned no call of its function runs any more.
//
// Threads: a backend may be called from any thread but its IO thread; it
// serialises its calls with its own lock. The backend's IO thread runs only
// the capture functions.
#ifndef ZV_PLATFORM_LINUX_AUDIO_AUDIO_BACKEND_H_
#define ZV_PLATFORM_LINUX_AUDIO_AUDIO_BACKEND_H_

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "platform/types.h"

namespace zv::platform {

// The hardware layer's callers only ever see a signed 32-bit status: 0 for
// success, one of these four-character codes for a request the layer cannot
// answer itself, or a server failure as its backend translates it (negative).
constexpr OSStatus kHwBadObject = static_cast<OSStatus>(FourCC("!obj"));
constexpr OSStatus kHwUnknownProperty = static_cast<OSStatus>(FourCC("who?"));
constexpr OSStatus kHwBadPropertySize = static_cast<OSStatus>(FourCC("!siz"));
constexpr OSStatus kHwIllegalOperation = static_cast<OSStatus>(FourCC("nope"));
constexpr OSStatus kHwUnspecified = static_cast<OSStatus>(FourCC("what"));

// Backends report failures as a Status whose code is the status number the
// hardware layer's callers see (one of the codes above, or a server failure
// as the backend translates it), and whose message says what went wrong.

// A failure with one of the layer's own codes; without a message, the code's
// own description.
inline Status HwError(OSStatus code, std::string message = "") {
  if (message.empty()) {
    message = code == kHwBadObject          ? "no such object"
              : code == kHwUnknownProperty  ? "unknown property"
              : code == kHwBadPropertySize  ? "bad property size"
              : code == kHwIllegalOperation ? "illegal operation"
                                            : "unspecified failure";
  }
  return Status::Error(code, std::move(message));
}

// The status number the hardware interface reports for `status`: kNoErr when
// ok, else its code (kHwUnspecified for a code outside the 32-bit range).
inline OSStatus HwStatusOf(const Status& status) {
  if (status.ok()) return kNoErr;
  const int64_t code = status.code();
  if (code < INT32_MIN || code > INT32_MAX) return kHwUnspecified;
  return static_cast<OSStatus>(code);
}

struct AudioDevice {
  std::string uid;   // the server's name for it, stable across restarts
  std::string name;  // what users see
  uint32_t channels = 0;
  uint32_t rate = 0;
};

struct AudioOutput {
  std::string uid;
  std::string name;
  uint32_t rate = 0;
};

// A process playing audio. `key` identifies it for the backend ("pid:<n>",
// or a client of the server when the PID is unknown). `names` are all the
// names it goes by (AddAppNames), each once, the first the one a single name
// would be; empty when it gave none.
struct AudioProcess {
  std::string key;
  std::optional<int32_t> pid;
  std::vector<std::string> names;
};

// The properties under which an application names itself, in the order its
// names are listed: its id, its binary, its name, and the application id of
// the sandbox it runs in (set by the server for sandboxed clients).
inline constexpr const char* kAppNameKeys[] = {"application.id", "application.process.binary",
                                               "application.name", "pipewire.access.portal.app_id"};

// Appends to `names` each non-empty value of `props` under kAppNameKeys that
// `names` does not hold yet. Called with a stream's properties, then its
// client's, so a name that only one of them carries still counts.
template <typename Props>
void AddAppNames(const Props& props, std::vector<std::string>* names) {
  for (const char* key : kAppNameKeys) {
    auto it = props.find(key);
    if (it == props.end() || it->second.empty()) continue;
    if (std::find(names->begin(), names->end(), it->second) == names->end()) {
      names->push_back(it->second);
    }
  }
}

// The processes a tap records: by PID, or by key for those without one.
struct TapTargets {
  std::set<int32_t> pids;
  std::set<std::string> keys;
  bool Matches(const AudioProcess& p) const {
    return p.pid ? pids.count(*p.pid) != 0 : keys.count(p.key) != 0;
  }
};

// Gets each captured cycle: `frames` frames of `channels` interleaved floats.
using CaptureFn = std::function<void(const float* data, size_t frames, uint32_t channels)>;

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;  // stops the capture
};

// A process tap: exists from OpenProcessTap (a muted one silences its
// processes from then on) until Undo or its destruction.
class ProcessTap {
 public:
  virtual ~ProcessTap() = default;  // undoes what the tap changed
  // The rate its captures deliver; 0 when not known (then the tap has no
  // format to report).
  virtual uint32_t rate() const = 0;
  // Records the tapped processes' stereo mixdown, one cycle per cycle of
  // the output `outputUid` (zeros while they play nothing).
  virtual Status Start(const std::string& outputUid, CaptureFn fn,
                       std::unique_ptr<AudioCapture>* out) = 0;
  // Gives the processes their sound back and removes what the tap added to
  // the server. Idempotent; also called from the exit-time handler.
  virtual void Undo() = 0;
};

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Each query asks the server (connecting again when it was lost); a
  // failure when it does not answer.
  virtual Status Devices(std::vector<AudioDevice>* out) = 0;
  virtual Status DefaultOutput(AudioOutput* out) = 0;
  virtual Status Outputs(std::vector<AudioOutput>* out) = 0;
  virtual Status Processes(std::vector<AudioProcess>* out) = 0;

  // Records every channel of `device` unmixed, in its own channel order.
  virtual Status StartDeviceCapture(const AudioDevice& device, CaptureFn fn,
                                    std::unique_ptr<AudioCapture>* out) = 0;
  virtual Status OpenProcessTap(const TapTargets& targets, bool muted,
                                std::unique_ptr<ProcessTap>* out) = 0;
};

// Forwards every call to another backend: the base of a backend that
// changes a few calls of a real one and passes the rest on (the tests'
// fault injection). `target` outlives the wrapper.
class AudioBackendWrapper : public AudioBackend {
 public:
  explicit AudioBackendWrapper(AudioBackend* target) : target_(target) {}
  AudioBackend* target() const { return target_; }

  Status Devices(std::vector<AudioDevice>* out) override { return target_->Devices(out); }
  Status DefaultOutput(AudioOutput* out) override { return target_->DefaultOutput(out); }
  Status Outputs(std::vector<AudioOutput>* out) override { return target_->Outputs(out); }
  Status Processes(std::vector<AudioProcess>* out) override { return target_->Processes(out); }
  Status StartDeviceCapture(const AudioDevice& device, CaptureFn fn,
                            std::unique_ptr<AudioCapture>* out) override {
    return target_->StartDeviceCapture(device, std::move(fn), out);
  }
  Status OpenProcessTap(const TapTargets& targets, bool muted,
                        std::unique_ptr<ProcessTap>* out) override {
    return target_->OpenProcessTap(targets, muted, out);
  }

 private:
  AudioBackend* target_;
};

// The backends. Each is made at most once and lives until the process ends.
AudioBackend* PulseBackend();
// Null when the native PipeWire daemon does not answer or handles no audio
// (no default output, no audio device), unless `requireAnswer` is false
// (then it keeps trying on every request).
AudioBackend* PipeWireBackend(bool requireAnswer = true);

// The backend of the audio server that runs, chosen on the first call:
// ZV_AUDIO_API=pipewire or =pulseaudio forces PipeWire's own API or
// PulseAudio's client API (which PipeWire's PulseAudio server also answers);
// otherwise (unset, empty or any other value) PipeWire's own API when its
// daemon answers and handles audio, else PulseAudio's. (hardware_linux.cc)
AudioBackend* ChooseAudioServer();

// The backend the process's audio hardware layer (GetAudioHardware) serves,
// made on the first call and kept until the process ends. Not defined by the
// hardware layer itself: the program links exactly one definition, the
// server that runs (zv_linux_audio_server: ChooseAudioServer()) or, in test
// programs, a wrapper around it.
AudioBackend* ProcessAudioBackend();

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_AUDIO_AUDIO_BACKEND_H_
