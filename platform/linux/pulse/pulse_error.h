// The one place where PulseAudio's error numbers become the hardware layer's
// statuses (the layer's own codes are in audio_backend.h).
// Pure functions; any thread.
#ifndef ZV_PLATFORM_LINUX_PULSE_PULSE_ERROR_H_
#define ZV_PLATFORM_LINUX_PULSE_PULSE_ERROR_H_

#include "platform/linux/audio/audio_backend.h"
#include "platform/types.h"

namespace zv::platform {

// Server failures: -(kPulseStatusBase + PulseAudio error number), so
// PA_ERR_ACCESS (1) is -10001 and "connection refused" (6) is -10006.
constexpr OSStatus kPulseStatusBase = 10000;

// The status for PulseAudio error number `paError` (a PA_ERR_* value, as
// pa_context_errno() returns it). 0 and unknown numbers give
// -(kPulseStatusBase + PA_ERR_UNKNOWN), never success.
OSStatus PulseStatus(int paError);

// The PulseAudio error number a status came from, or -1 when it came from
// elsewhere. For logs and tests.
int PulseErrorOf(OSStatus status);

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PULSE_PULSE_ERROR_H_
