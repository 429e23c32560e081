#include "platform/linux/pulse/pulse_error.h"

#include <pulse/def.h>

namespace zv::platform {

OSStatus PulseStatus(int paError) {
  if (paError <= 0 || paError >= PA_ERR_MAX) paError = PA_ERR_UNKNOWN;
  return -(kPulseStatusBase + paError);
}

int PulseErrorOf(OSStatus status) {
  const int64_t n = -static_cast<int64_t>(status) - kPulseStatusBase;
  if (n <= 0 || n >= PA_ERR_MAX) return -1;
  return static_cast<int>(n);
}

}  // namespace zv::platform
