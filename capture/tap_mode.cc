/*
 * Captures the sound of other processes and writes it to standard output. RunTapMode builds a
 * chain in which each step needs the one before: process list, tap, aggregate device, tap format,
 * IO block, start. After that TapBlock converts and writes every cycle, while stop() undoes the
 * chain at exit. All three share the process-wide values below, which must be filled in before the
 * block is registered or stop() is armed.
 */
#include "capture/tap_mode.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "capture/lifetime.h"
#include "capture/process_lookup.h"
#include "capture/props.h"
#include "capture/tap_io.h"
#include "capture/text.h"
#include "common/fdio.h"
#include "platform/runtime.h"

namespace zv::capture {
namespace {

using platform::AudioObjectID;

// Process-wide values of tap mode (see the header). Pointers to heap values
// and plain values only: nothing here has a destructor that exit could run.
std::vector<AudioObjectID>* procs = nullptr;
platform::TapDescription* desc = nullptr;
AudioObjectID tap = platform::kAudioObjectUnknown;
platform::OSStatus tapErr = platform::kNoErr;
platform::PlistDict* agg = nullptr;
AudioObjectID device = platform::kAudioObjectUnknown;
platform::AudioStreamBasicDescription fmt{};
TapFormat* format = nullptr;  // `interleaved` and `channels`
int out = -1;                 // the standard-output descriptor
std::vector<float>* scratch = nullptr;
// Empty until registration succeeds, so stop() can tell "not registered" from any ID value, 0
// included.
std::optional<platform::IOProcID> ioProc;
platform::OSStatus ioErr = platform::kNoErr;
// Set (release) right before stop() is registered; stop() reads it (acquire)
// first, so whichever thread runs the exit sees every value above.
std::atomic<bool> armed{false};

constexpr const char* kPermission =
    "no permission to capture other apps' sound ({status}): allow Spinvale under System "
    "Settings \u203a Privacy & Security \u203a Screen & System Audio Recording";

// The template must contain the slot: if find() failed, replace() would throw std::out_of_range.
std::string PermissionMessage(platform::OSStatus status) {
  std::string text = kPermission;
  const std::string slot = "{status}";
  text.replace(text.find(slot), slot.size(), std::to_string(status));
  return text;
}

// Uses only the input list; the time stamps and the output list are ignored. `format` and
// `scratch` are dereferenced unchecked, so both must be set before this block is registered.
void TapBlock(const platform::AudioTimeStamp*, const platform::AudioBufferList* input,
              const platform::AudioTimeStamp*, platform::AudioBufferList*,
              const platform::AudioTimeStamp*) {
  if (auto frames = TapFrames(input, *format, *scratch)) {
    zv::WriteAll(out, frames->data, frames->bytes);
  }
}

}  // namespace

platform::PlistDict AggregateDescription(const std::string& aggregateUID,
                                         const std::string& outputUID, const std::string& tapUUID) {
  using platform::PlistArray;
  using platform::PlistDict;
  // `outputUID` goes in twice, as the main sub-device and as the sole list entry; the two must
  // stay equal, since the main one has to be among those listed.
  return PlistDict{
      {platform::kAggName, "Zentrova Spinvale tap"},
      {platform::kAggUID, aggregateUID},
      {platform::kAggMainSubDevice, outputUID},
      {platform::kAggIsPrivate, true},
      {platform::kAggIsStacked, false},
      {platform::kAggTapAutoStart, true},
      {platform::kAggSubDeviceList, PlistArray{PlistDict{{platform::kSubDeviceUID, outputUID}}}},
      {platform::kAggTapList,
       PlistArray{PlistDict{{platform::kSubTapDrift, true}, {platform::kSubTapUID, tapUUID}}}},
  };
}

void stop() {
  // Pairs with the release store in RunTapMode: a thread that reads true also sees `device`, `tap`
  // and `ioProc` as set there.
  if (!armed.load(std::memory_order_acquire)) return;
  auto& hw = platform::GetAudioHardware();
  // Teardown runs in reverse order of creation: IO first, then the device, then the tap that the
  // device's description refers to.
  if (ioProc) {
    hw.DeviceStop(device, *ioProc);
    hw.DestroyIOProcID(device, *ioProc);
  }
  hw.DestroyAggregateDevice(device);
  hw.DestroyProcessTap(tap);
}

// Relies on fail() not returning: `*output`, `*outputUID` and `*read` are dereferenced right after
// their checks.
void RunTapMode(const std::string& target) {
  auto& hw = platform::GetAudioHardware();
  auto& runtime = platform::GetRuntime();

  want = new std::string(LowerCase(target));
  procs = new std::vector<AudioObjectID>(findProcesses());

  desc = new platform::TapDescription();
  desc->processes = *procs;
  desc->uuid = runtime.NewUUID();
  desc->isPrivate = true;
  const auto mute = runtime.GetEnv("ZV_TAP_MUTE");
  // Only the exact value "1" mutes; unset, empty or "true" leaves the processes audible.
  desc->muteBehavior = mute && *mute == "1" ? platform::TapMuteBehavior::kMuted
                                            : platform::TapMuteBehavior::kUnmuted;

  tap = platform::kAudioObjectUnknown;
  tapErr = hw.CreateProcessTap(*desc, &tap);
  if (tapErr != platform::kNoErr) fail(PermissionMessage(tapErr), 4);

  const auto output =
      prop<AudioObjectID>(platform::kAudioObjectSystemObject, platform::kSelDefaultOutput,
                          platform::kAudioObjectUnknown);
  if (!output) fail("no output device", 5);
  const auto outputUID = stringProp(*output, platform::kSelDeviceUID);
  if (!outputUID) fail("no output device", 5);

  // The tap's UUID must be the one passed to CreateProcessTap, as it links the aggregate device to
  // that tap.
  agg = new platform::PlistDict(AggregateDescription(runtime.NewUUID(), *outputUID, desc->uuid));

  device = platform::kAudioObjectUnknown;
  if (hw.CreateAggregateDevice(*agg, &device) != platform::kNoErr) {
    // stop() isn't armed yet, so the tap just created is destroyed here.
    hw.DestroyProcessTap(tap);
    fail("could not set up the capture", 6);
  }

  std::memset(&fmt, 0, sizeof fmt);
  const auto read = prop<platform::AudioStreamBasicDescription>(tap, platform::kSelTapFormat, fmt);
  if (!read) fail("tap format unknown", 7);
  fmt = *read;
  format = new TapFormat(TapFormatOf(fmt));
  out = 1;
  scratch = new std::vector<float>(kScratchFloats, 0.0f);

  ioProc.reset();
  platform::IOProcID proc = 0;
  // The ID goes to a local first, so that `ioProc` holds a value only after success.
  ioErr = hw.CreateIOProcIDWithBlock(&proc, device, TapBlock);
  if (ioErr != platform::kNoErr) {
    fail("could not start the capture (" + std::to_string(ioErr) + ")", 8);
  }
  ioProc = proc;
  // Armed before registering, because stop() returns at once while the flag is false.
  armed.store(true, std::memory_order_release);
  std::atexit(stop);

  // stop() is registered by now, so this failure does no teardown of its own.
  if (hw.DeviceStart(device, *ioProc) != platform::kNoErr) fail("could not start the capture", 9);
  CompleteStartup(fmt.mSampleRate);
}

}  // namespace zv::capture
