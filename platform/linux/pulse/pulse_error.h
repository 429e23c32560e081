// The one place where PulseAudio's error numbers become statuses: the
// backend's failures carry the hardware layer's status number as their code
// (the layer's own codes are in audio_backend.h) and PulseAudio's text as
// their message. Pure functions; any thread.
#ifndef ZV_PLATFORM_LINUX_PULSE_PULSE_ERROR_H_
#define ZV_PLATFORM_LINUX_PULSE_PULSE_ERROR_H_

#include "common/status.h"
#include "platform/types.h"

namespace zv::platform {

// Server failures: -(kPulseStatusBase + PulseAudio error number), so
// PA_ERR_ACCESS (1) is -10001 and "connection refused" (6) is -10006.
constexpr int kPulseStatusBase = 10000;

// The failure for PulseAudio error number `paError` (a PA_ERR_* value, as
// pa_context_errno() returns it), with PulseAudio's description. 0 and
// unknown numbers give -(kPulseStatusBase + PA_ERR_UNKNOWN), never success.
Status PulseStatus(int paError);

// The PulseAudio error number a status came from, or -1 when it came from
// elsewhere (or is ok). For logs and tests.
int PulseErrorOf(const Status& status);

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_PULSE_PULSE_ERROR_H_
