// The names of what a tool adds to an audio server (private sinks, capture
// nodes): "zvtap_<owner pid>_<random hex>", never reused, so that whatever a
// killed tool left behind can be told apart from what a running one owns.
// Used by every backend; pure code, any thread.
#ifndef ZV_PLATFORM_LINUX_AUDIO_AUDIO_PRIVATE_NAME_H_
#define ZV_PLATFORM_LINUX_AUDIO_AUDIO_PRIVATE_NAME_H_

#include <optional>
#include <string>

namespace zv::platform {

inline constexpr const char* kPrivateNamePrefix = "zvtap_";

// A new name owned by this process.
std::string NewPrivateName();
// The owner PID in a private name, or none for other names.
std::optional<int> PrivateNameOwner(const std::string& name);
// True when `name` is a private name whose owner no longer runs (never for
// this process's own names).
bool PrivateNameIsStale(const std::string& name);

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_AUDIO_AUDIO_PRIVATE_NAME_H_
