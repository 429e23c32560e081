/*
 * Builds names that carry the creating process's PID, reads the PID back out of such names, and
 * probes whether that process still exists.
 */
#include "platform/linux/audio/audio_private_name.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace zv::platform {

std::string NewPrivateName() {
  std::random_device rd;
  const uint64_t r = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char text[64];
  std::snprintf(text, sizeof(text), "%s%d_%016llx", kPrivateNamePrefix, static_cast<int>(getpid()),
                static_cast<unsigned long long>(r));
  return text;
}

std::optional<int> PrivateNameOwner(const std::string& name) {
  const std::string prefix = kPrivateNamePrefix;
  if (name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  int pid = 0;
  size_t i = prefix.size();
  if (i >= name.size() || name[i] < '1' || name[i] > '9') return std::nullopt;
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
    // Checked before multiplying, so the result is at most 100000000 * 10 + 9, which fits in an
    // int.
    if (pid > 100000000) return std::nullopt;
    pid = pid * 10 + (name[i] - '0');
  }
  if (i >= name.size() || name[i] != '_') return std::nullopt;
  return pid;
}

bool PrivateNameIsStale(const std::string& name) {
  const auto owner = PrivateNameOwner(name);
  if (!owner || *owner == getpid()) return false;
  // Signal 0 only probes. EPERM means the process exists under another user, so only ESRCH counts
  // as gone.
  return kill(*owner, 0) != 0 && errno == ESRCH;
}

}  // namespace zv::platform
