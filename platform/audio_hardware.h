// The audio hardware layer, as the capture tool (zv-tap) sees it.
//
// The shape follows the original platform's hardware abstraction literally:
// objects with 32-bit IDs (the system object is 1), property reads addressed
// by four-character selector/scope/element, process taps made from a tap
// description, aggregate devices made from a description dictionary, and IO
// blocks registered on a device and called once per IO cycle. A backend
// (sim, linux, later macos) implements it; callers never know which one.
//
// Threads: every method may be called from the main thread or from the
// thread that runs exit-time handlers. An IO block runs on the backend's own
// IO thread, one cycle at a time, from a successful DeviceStart until
// DeviceStop has returned (DeviceStop waits for a running cycle to finish).
// The backend object is created on first use and never destroyed, so it can
// be used from exit-time handlers.
#ifndef ZV_PLATFORM_AUDIO_HARDWARE_H_
#define ZV_PLATFORM_AUDIO_HARDWARE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/plist.h"
#include "platform/types.h"

namespace zv::platform {

using AudioObjectID = uint32_t;
constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

// Selectors and scopes used by the tools.
constexpr uint32_t kSelDevices = FourCC("dev#");        // system: device IDs
constexpr uint32_t kSelName = FourCC("lnam");           // device: name (string)
constexpr uint32_t kSelStreamConfig = FourCC("slay");   // device: AudioBufferList
constexpr uint32_t kSelNominalRate = FourCC("nsrt");    // device: Float64
constexpr uint32_t kSelDefaultOutput = FourCC("sOut");  // system: device ID
constexpr uint32_t kSelDeviceUID = FourCC("uid ");      // device: UID (string)
constexpr uint32_t kSelTapFormat = FourCC("tfmt");      // tap: AudioStreamBasicDescription
constexpr uint32_t kSelProcesses = FourCC("prs#");      // system: process object IDs
constexpr uint32_t kSelProcessPID = FourCC("ppid");     // process: pid_t (int32)
constexpr uint32_t kSelBundleID = FourCC("pbid");       // process: bundle ID (string)
constexpr uint32_t kScopeGlobal = FourCC("glob");
constexpr uint32_t kScopeInput = FourCC("inpt");

struct PropertyAddress {
  uint32_t selector = 0;
  uint32_t scope = kScopeGlobal;
  uint32_t element = 0;
};

// A string property is read as one 8-byte reference: a heap string owned by
// the caller from then on (delete it, e.g. through a std::unique_ptr), or
// null when the object has no such string.
using StringRef = std::string*;
static_assert(sizeof(StringRef) == 8, "string references are 8 bytes");

struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
};

// Variable-length, as on the original platform: mNumberBuffers records
// follow the count. Build one in a byte buffer of AudioBufferListSize(n).
struct AudioBufferList {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

constexpr size_t AudioBufferListSize(uint32_t buffers) {
  return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (buffers == 0 ? 1 : buffers);
}

constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct AudioStreamBasicDescription {
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40, "ASBD is 40 bytes");

struct AudioTimeStamp {
  double mSampleTime = 0;
  uint64_t mHostTime = 0;
};

enum class TapMuteBehavior : int { kUnmuted = 0, kMuted = 1 };

// A description of one process tap.
struct TapDescription {
  std::vector<AudioObjectID> processes;  // stereo mixdown of these processes
  std::string uuid;                      // 36-character upper-case text form
  bool isPrivate = false;
  TapMuteBehavior muteBehavior = TapMuteBehavior::kUnmuted;
};

// Aggregate-device description keys.
inline constexpr const char* kAggName = "name";
inline constexpr const char* kAggUID = "uid";
inline constexpr const char* kAggMainSubDevice = "master";
inline constexpr const char* kAggIsPrivate = "private";
inline constexpr const char* kAggIsStacked = "stacked";
inline constexpr const char* kAggTapAutoStart = "tapautostart";
inline constexpr const char* kAggSubDeviceList = "subdevices";
inline constexpr const char* kAggTapList = "taps";
inline constexpr const char* kSubDeviceUID = "uid";
inline constexpr const char* kSubTapDrift = "drift";
inline constexpr const char* kSubTapUID = "uid";

using IOProcID = uint64_t;

// Called once per IO cycle on the backend's IO thread. Only `input` carries
// anything the tools use; the times may be null.
using IOBlock = std::function<void(const AudioTimeStamp* now, const AudioBufferList* input,
                                   const AudioTimeStamp* inputTime, AudioBufferList* output,
                                   const AudioTimeStamp* outputTime)>;

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // Byte size of a property's value. 0 on success.
  virtual OSStatus GetPropertyDataSize(AudioObjectID object, const PropertyAddress& address,
                                       uint32_t* outSize) = 0;
  // Reads at most *ioSize bytes of a property's value into `data` and sets
  // *ioSize to the bytes written. 0 on success; `data` is untouched otherwise.
  virtual OSStatus GetPropertyData(AudioObjectID object, const PropertyAddress& address,
                                   uint32_t* ioSize, void* data) = 0;

  virtual OSStatus CreateProcessTap(const TapDescription& description, AudioObjectID* outTap) = 0;
  virtual OSStatus DestroyProcessTap(AudioObjectID tap) = 0;

  virtual OSStatus CreateAggregateDevice(const PlistDict& description,
                                         AudioObjectID* outDevice) = 0;
  virtual OSStatus DestroyAggregateDevice(AudioObjectID device) = 0;

  // Registers `block` on `device`; no dispatch queue: the block runs on the
  // backend's IO thread. The block is kept until the process ends.
  virtual OSStatus CreateIOProcIDWithBlock(IOProcID* outProc, AudioObjectID device,
                                           IOBlock block) = 0;
  virtual OSStatus DeviceStart(AudioObjectID device, IOProcID proc) = 0;
  // Returns once no cycle of `proc` runs any more.
  virtual OSStatus DeviceStop(AudioObjectID device, IOProcID proc) = 0;
  virtual OSStatus DestroyIOProcID(AudioObjectID device, IOProcID proc) = 0;
};

// The process's hardware layer, made by the linked backend on first use and
// never destroyed.
AudioHardware& GetAudioHardware();

}  // namespace zv::platform

#endif  // ZV_PLATFORM_AUDIO_HARDWARE_H_
