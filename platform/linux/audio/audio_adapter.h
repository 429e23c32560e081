// The audio hardware interface (platform/audio_hardware.h) served on top of an
// AudioBackend: the object model with 32-bit IDs, property reads as bytes,
// process taps, aggregate devices and IO procs, mapped onto the backend's
// devices, outputs, processes and captures.
//
// Objects: devices are the backend's devices (name, UID, one interleaved input
// buffer of all channels, nominal rate); the default system output is the
// backend's default output; audio process objects are its processes, one
// object per name a process goes by (each reads the process's PID and that
// name as its bundle identifier; one without names gets one object with no
// bundle identifier), so that a prefix of any of its names finds it. IDs
// are handed out once per device, output or process name and kept for the
// process's life. A server that does not answer gives
// empty lists, absent values and its failure status; the next read asks again.
//
// Whatever a tap changed on the server is undone by DestroyProcessTap and,
// for any other way the process exits, by UndoAll, which the adapter asks
// `arm` to run at exit before its first change.
//
// Threads: every method may be called from the main thread or the exit-time
// handler's thread; one lock serialises them, except that the default
// output is asked of the backend outside it, so UndoAll never waits behind
// a server slow to answer that. IO blocks run on the backend's IO thread.
#ifndef ZV_PLATFORM_LINUX_AUDIO_AUDIO_ADAPTER_H_
#define ZV_PLATFORM_LINUX_AUDIO_AUDIO_ADAPTER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"
#include "platform/linux/audio/audio_backend.h"

namespace zv::platform {

class AudioAdapter final : public AudioHardware {
 public:
  // `backend` outlives the adapter; `arm` is called once, before the first
  // change a tap makes on the server.
  AudioAdapter(AudioBackend* backend, std::function<void()> arm);

  OSStatus GetPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                               uint32_t* outSize) override;
  OSStatus GetPropertyData(AudioObjectID object, const PropertyAddress& address, uint32_t* ioSize,
                           void* data) override;
  OSStatus CreateProcessTap(const TapDescription& description, AudioObjectID* outTap) override;
  OSStatus DestroyProcessTap(AudioObjectID tap) override;
  OSStatus CreateAggregateDevice(const PlistDict& description, AudioObjectID* outDevice) override;
  OSStatus DestroyAggregateDevice(AudioObjectID device) override;
  OSStatus CreateIOProcIDWithBlock(IOProcID* outProc, AudioObjectID device, IOBlock block) override;
  OSStatus DeviceStart(AudioObjectID device, IOProcID proc) override;
  OSStatus DeviceStop(AudioObjectID device, IOProcID proc) override;
  OSStatus DestroyIOProcID(AudioObjectID device, IOProcID proc) override;

  // Stops every capture and undoes every tap (the exit-time handler). Waits
  // up to 10 s for a call in progress on another thread.
  void UndoAll();

 private:
  struct Tap {
    TapDescription description;
    TapTargets targets;
    std::unique_ptr<ProcessTap> handle;
  };
  struct Aggregate {
    std::vector<AudioObjectID> taps;
    std::string mainOutput;
  };
  // An audio process object: one of a process's names (several objects of
  // one process share its key and PID; a tap records the process once).
  struct ProcessObject {
    std::string key;
    std::optional<int32_t> pid;
    std::optional<std::string> bundle;
  };
  struct Proc {
    AudioObjectID device = kAudioObjectUnknown;
    std::shared_ptr<IOBlock> block;
    std::unique_ptr<AudioCapture> capture;
  };

  OSStatus Read(AudioObjectID object, const PropertyAddress& a, std::vector<uint8_t>* out);
  OSStatus ReadProcesses(std::vector<uint8_t>* out);
  std::optional<AudioOutput> FindOutput(const std::string& uid, OSStatus* status);
  AudioObjectID NewObject() { return nextId_++; }
  AudioObjectID IdFor(const std::string& key);
  std::string KeyOf(AudioObjectID id) const;

  AudioBackend* backend_;
  std::function<void()> arm_;
  bool armed_ = false;
  std::recursive_mutex mu_;
  AudioObjectID nextId_ = 100;
  std::map<std::string, AudioObjectID> ids_;
  std::map<AudioObjectID, std::string> keys_;
  std::map<std::string, AudioDevice> devices_;  // by UID, as last listed
  std::map<AudioObjectID, ProcessObject> processes_;
  std::map<AudioObjectID, Tap> taps_;
  std::map<AudioObjectID, Aggregate> aggregates_;
  std::map<IOProcID, Proc> procs_;
  std::vector<std::shared_ptr<IOBlock>> retired_;  // blocks of destroyed procs
  IOProcID nextProc_ = 0;
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_AUDIO_AUDIO_ADAPTER_H_
