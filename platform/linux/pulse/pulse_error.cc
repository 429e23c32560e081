/*
 * Turns PulseAudio error numbers into negative status codes and back, both ways accepting only
 * numbers above 0 and below PA_ERR_MAX.
 */
#include "platform/linux/pulse/pulse_error.h"

#include <pulse/def.h>
#include <pulse/error.h>

namespace zv::platform {

Status PulseStatus(int paError) {
  if (paError <= 0 || paError >= PA_ERR_MAX) paError = PA_ERR_UNKNOWN;
  const char* text = pa_strerror(paError);
  return Status::Error(-(kPulseStatusBase + paError), text ? text : "unknown server error");
}

int PulseErrorOf(const Status& status) {
  // For code -10006, n is 10006 - 10000 = 6.
  const int64_t n = -status.code() - kPulseStatusBase;
  if (status.ok() || n <= 0 || n >= PA_ERR_MAX) return -1;
  return static_cast<int>(n);
}

}  // namespace zv::platform
