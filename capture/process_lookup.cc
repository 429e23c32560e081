#include "capture/process_lookup.h"

#include "capture/lifetime.h"
#include "capture/text.h"
#include "platform/runtime.h"

namespace zv::capture {

std::string* want = nullptr;

std::optional<int32_t> processIDTarget(std::string_view target) { return parseInt32(target); }

std::vector<AudioObjectID> lookupOnce(const std::string& target) {
  std::vector<AudioObjectID> found;
  const auto pid = processIDTarget(target);
  for (AudioObjectID object :
       arrayProp(platform::kAudioObjectSystemObject, platform::kSelProcesses)) {
    if (pid) {
      const auto id = prop<int32_t>(object, platform::kSelProcessPID, 0);
      if (id && *id == *pid) found.push_back(object);
    } else {
      const auto bundle = stringProp(object, platform::kSelBundleID);
      if (bundle && lowerCase(*bundle).compare(0, target.size(), target) == 0) {
        found.push_back(object);
      }
    }
  }
  return found;
}

std::vector<AudioObjectID> findProcesses() {
  for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
    auto found = lookupOnce(*want);
    if (!found.empty()) return found;
    if (attempt == 0) writeLine("waiting " + *want);
    platform::GetRuntime().Sleep(1.0);
  }
  fail(*want + " never made a sound", 3);
}

}  // namespace zv::capture
