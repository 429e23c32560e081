// Device mode of zv-tap: finds the named input device, builds its channel
// map, picks the two adjacent channels, registers the device IO block on the
// device and starts it. Main thread, once; ends in CompleteStartup() or in
// fail() with statuses 2 to 7.
//
// Device mode registers no teardown: the IO registration and what the block
// uses (the two entries, `scratch`, the output descriptor) are heap values
// that live until the process ends.
#ifndef ZV_CAPTURE_DEVICE_MODE_H_
#define ZV_CAPTURE_DEVICE_MODE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/device_io.h"
#include "capture/props.h"

namespace zv::capture {

// The first device of `devices` whose name equals `name` (exact pass,
// unreadable names passed over), else the first whose name begins with it
// (prefix pass, an unreadable name counting as the empty text). Names are
// compared in their canonical (NFC) form; case matters.
std::optional<AudioObjectID> FindDevice(const std::vector<AudioObjectID>& devices,
                                        const std::string& name);

// The channel map of a stream configuration reply of `bytes` bytes: one
// entry per channel, in buffer order. A reply too short for the buffer
// records it announces is read only as far as whole records go (a reply
// without even the count gives no buffers): the missing buffers add no
// channels.
std::vector<ChannelEntry> ChannelMap(const void* config, size_t bytes);

// Runs device mode with the process's arguments (argv[1] is "--device").
[[noreturn]] void RunDeviceMode(int argc, char** argv);

}  // namespace zv::capture

#endif  // ZV_CAPTURE_DEVICE_MODE_H_
