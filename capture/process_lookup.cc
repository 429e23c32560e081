/*
 * Finds the audio processes to tap, either by process ID or by bundle identifier prefix, and
 * retries until one appears or the attempts run out. `want` must be set before findProcesses(),
 * which dereferences it.
 */
#include "capture/process_lookup.h"

#include "capture/lifetime.h"
#include "capture/text.h"
#include "platform/runtime.h"

namespace zv::capture {

std::string* want = nullptr;

std::optional<int32_t> ProcessIDTarget(std::string_view target) { return ParseInt32(target); }

std::vector<AudioObjectID> LookupOnce(const std::string& target) {
  std::vector<AudioObjectID> found;
  const auto pid = ProcessIDTarget(target);
  for (AudioObjectID object :
       arrayProp(platform::kAudioObjectSystemObject, platform::kSelProcesses)) {
    if (pid) {
      const auto id = prop<int32_t>(object, platform::kSelProcessPID, 0);
      if (id && *id == *pid) found.push_back(object);
    } else {
      const auto bundle = stringProp(object, platform::kSelBundleID);
      // Only the bundle identifier is lower-cased here, so `target` must already be lower case to
      // match. An empty target would match every readable identifier.
      if (bundle && LowerCase(*bundle).compare(0, target.size(), target) == 0) {
        found.push_back(object);
      }
    }
  }
  return found;
}

std::vector<AudioObjectID> findProcesses() {
  for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
    auto found = LookupOnce(*want);
    if (!found.empty()) return found;
    if (attempt == 0) WriteErrorLine("waiting " + *want);
    // Also sleeps after the last attempt, so failure comes after 3600 sleeps.
    platform::GetRuntime().Sleep(1.0);
  }
  fail(*want + " never made a sound", 3);
}

}  // namespace zv::capture
