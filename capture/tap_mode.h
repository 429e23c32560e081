// Tap mode of zv-tap: looks up the target application's audio processes,
// describes and creates a private stereo-mixdown process tap over them,
// wraps it in a private aggregate device on the default output device,
// reads the tap's format, registers the tap IO block, registers the
// exit-time teardown stop() and starts the device. Main thread, once; ends
// in CompleteStartup() or in fail() with statuses 3 to 9.
//
// The process-wide values (`want`, `procs`, `desc`, `tap`, `tapErr`, `agg`,
// `device`, `fmt`, the format facts, `scratch`, `ioProc`, `ioErr`) are set
// on the main thread in start-up order and never freed: the IO thread and
// the exit path may use them while the process ends. After the IO block is
// registered only the IO thread touches `scratch`.
#ifndef ZV_CAPTURE_TAP_MODE_H_
#define ZV_CAPTURE_TAP_MODE_H_

#include <string>

#include "platform/plist.h"

namespace zv::capture {

// The aggregate-device description: name, a fresh "uid", the output
// device's UID as main sub-device and only sub-device, private, not stacked,
// tap auto-start, and the one tap entry (drift compensation on, the tap's
// UUID).
platform::PlistDict AggregateDescription(const std::string& aggregateUID,
                                         const std::string& outputUID, const std::string& tapUUID);

// The exit-time teardown: stops the IO and removes its registration (when
// registered), destroys the aggregate device, then the tap. Results are
// ignored. Registered with atexit once the IO block is registered.
void stop();

// Runs tap mode for the target `target` (argument 1 as passed).
[[noreturn]] void RunTapMode(const std::string& target);

}  // namespace zv::capture

#endif  // ZV_CAPTURE_TAP_MODE_H_
