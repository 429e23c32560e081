// Status codes of the PulseAudio hardware layer, and the one place where
// PulseAudio's error numbers become the hardware layer's statuses.
//
// The hardware layer's callers only ever see a signed 32-bit status: 0 for
// success, one of the four-character codes below for a request the layer
// itself cannot answer, or a PulseAudio error translated by PulseStatus().
// Pure functions; any thread.
#ifndef ZV_PLATFORM_LINUX_PULSE_ERROR_H_
#define ZV_PLATFORM_LINUX_PULSE_ERROR_H_

#include "platform/types.h"

namespace zv::platform {

// Requests the layer rejects on its own, before any server is asked.
constexpr OSStatus kHwBadObject = static_cast<OSStatus>(FourCC("!obj"));
constexpr OSStatus kHwUnknownProperty = static_cast<OSStatus>(FourCC("who?"));
constexpr OSStatus kHwBadPropertySize = static_cast<OSStatus>(FourCC("!siz"));
constexpr OSStatus kHwIllegalOperation = static_cast<OSStatus>(FourCC("nope"));
constexpr OSStatus kHwUnspecified = static_cast<OSStatus>(FourCC("what"));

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

#endif  // ZV_PLATFORM_LINUX_PULSE_ERROR_H_
