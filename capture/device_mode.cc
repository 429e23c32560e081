/*
 * Turns a device name and a 1-based channel number into a running capture that writes stereo
 * floats to standard output. RunDeviceMode resolves the name with FindDevice, flattens the
 * device's input layout with ChannelMap, and takes two neighbouring entries of that map. They go
 * into a heap DeviceIO that the IO block captures by pointer, so it must be complete before the
 * block is registered and started. After that only the block touches `scratch`. Each step that
 * fails ends the process with its own status.
 */
#include "capture/device_mode.h"

#include <cstring>
#include <memory>

#include "capture/lifetime.h"
#include "capture/text.h"
#include "common/fdio.h"

namespace zv::capture {
namespace {

// What the device IO block uses; made once, never freed (the IO thread may
// still run a cycle while the process exits).
struct DeviceIO {
  ChannelEntry left;
  ChannelEntry right;
  std::vector<float> scratch;
  int out;
};

// An empty prefix matches any text; a text shorter than the prefix never matches.
bool BeginsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Two passes let an exact name win over an earlier prefix match: with devices "Mic 2" and "Mic",
// the name "Mic" picks the second.
std::optional<AudioObjectID> FindDevice(const std::vector<AudioObjectID>& devices,
                                        const std::string& name) {
  const std::string want = Canonical(name);
  for (AudioObjectID id : devices) {
    const auto devName = stringProp(id, platform::kSelName);
    if (devName && Canonical(*devName) == want) return id;
  }
  for (AudioObjectID id : devices) {
    const auto devName = stringProp(id, platform::kSelName);
    if (BeginsWith(Canonical(devName.value_or("")), want)) return id;
  }
  return std::nullopt;
}

// Buffers of 2 and 1 channels give {0,0,2}, {0,1,2}, {1,0,1}; a buffer of 0 channels adds nothing,
// yet still uses up its index.
std::vector<ChannelEntry> ChannelMap(const void* config, size_t bytes) {
  std::vector<ChannelEntry> map;
  const auto* base = static_cast<const char*>(config);
  constexpr size_t kHeader = offsetof(platform::AudioBufferList, mBuffers);
  if (config == nullptr || bytes < sizeof(uint32_t)) return map;
  uint32_t count;
  std::memcpy(&count, base, sizeof count);
  // The check keeps the unsigned subtraction from wrapping when the reply ends before the first
  // record.
  const size_t fit = bytes < kHeader ? 0 : (bytes - kHeader) / sizeof(platform::AudioBuffer);
  // The announced count is only an upper limit: 3 announced with room for 2 whole records reads 2.
  const size_t buffers = std::min<size_t>(count, fit);
  for (size_t b = 0; b < buffers; ++b) {
    platform::AudioBuffer buffer;
    std::memcpy(&buffer, base + kHeader + b * sizeof buffer, sizeof buffer);
    const int64_t n = buffer.mNumberChannels;
    for (int64_t c = 0; c < n; ++c) map.push_back({static_cast<int64_t>(b), c, n});
  }
  return map;
}

void RunDeviceMode(int argc, char** argv) {
  if (argc < 4) fail(kDeviceUsage, 2);
  const auto first = ParseInt64(argv[3]);
  if (!first || *first < 1) fail(kDeviceUsage, 2);
  const int64_t f = *first;
  const std::string name = argv[2];

  const auto devices = arrayProp(platform::kAudioObjectSystemObject, platform::kSelDevices);
  const auto chosen = FindDevice(devices, name);
  if (!chosen) fail("\"" + name + "\" isn't plugged in", 3);
  const AudioObjectID dev = *chosen;

  auto& hw = platform::GetAudioHardware();
  platform::PropertyAddress config;
  config.selector = platform::kSelStreamConfig;
  config.scope = platform::kScopeInput;
  uint32_t size = 0;
  if (hw.GetPropertyDataSize(dev, config, &size) != platform::kNoErr) {
    fail("can't read " + name + "'s channels", 4);
  }
  // Room for whole records, aligned for AudioBuffer.
  std::vector<uint64_t> reply(size / sizeof(uint64_t) + 1, 0);
  uint32_t got = size;
  if (hw.GetPropertyData(dev, config, &got, reply.data()) != platform::kNoErr) {
    fail("can't read " + name + "'s channels", 4);
  }
  // Takes the smaller size, so parsing stays inside both what was filled in and what was
  // allocated.
  const auto map = ChannelMap(reply.data(), std::min(got, size));

  // F + 1 entries are needed; F + 1 is computed unsigned, so the largest
  // signed 64-bit F still reports 9223372036854775808 as {next}.
  const uint64_t next = static_cast<uint64_t>(f) + 1;
  // Must come before the indexing below, which reads map[f].
  if (map.size() < next) {
    fail("\"" + name + "\" has " + std::to_string(map.size()) + " input channels, so " +
             std::to_string(f) + "/" + std::to_string(next) + " don't exist",
         5);
  }
  // `f` counts from 1, so the pair is map[f - 1] and map[f]. With two stereo buffers, 2 gives
  // channel 1 of buffer 0 and channel 0 of buffer 1: a pair may span buffers.
  auto* io = new DeviceIO{map[f - 1], map[f], std::vector<float>(kScratchFloats, 0.0f), 1};
  const double rate = prop<double>(dev, platform::kSelNominalRate, 0.0).value_or(48000.0);

  platform::IOProcID proc = 0;
  const platform::OSStatus status = hw.CreateIOProcIDWithBlock(
      &proc, dev,
      [io](const platform::AudioTimeStamp*, const platform::AudioBufferList* input,
           const platform::AudioTimeStamp*, platform::AudioBufferList*,
           const platform::AudioTimeStamp*) {
        if (auto frames = DeviceFrames(input, io->left, io->right, io->scratch)) {
          zv::WriteAll(io->out, frames->data, frames->bytes);
        }
      });
  if (status != platform::kNoErr) {
    fail("can't open " + name + " (" + std::to_string(status) +
             "): allow Spinvale under System Settings \u203a Privacy & Security \u203a Microphone",
         6);
  }
  if (hw.DeviceStart(dev, proc) != platform::kNoErr) fail("can't start " + name, 7);
  CompleteStartup(rate);
}

}  // namespace zv::capture
