// Process lookup of zv-tap's tap mode: turns the target argument into
// `want` and finds the audio process objects that match it, polling once a
// second (on the platform runtime's clock) for up to 3600 attempts.
//
// Main thread only; nothing here is torn down.
#ifndef ZV_CAPTURE_PROCESS_LOOKUP_H_
#define ZV_CAPTURE_PROCESS_LOOKUP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/props.h"

namespace zv::capture {

// The lower-cased target; set once by the tap start-up before the lookup.
// Heap-allocated and never freed.
extern std::string* want;

inline constexpr int kLookupAttempts = 3600;

// The target number when `target` is, as a whole, a signed decimal integer
// that fits 32 bits (optional sign, at least one digit, nothing else);
// none for a prefix target.
std::optional<int32_t> ProcessIDTarget(std::string_view target);

// One attempt: the matching process objects of the current list, in list
// order (empty when none match or the list cannot be read). A process-ID
// target reads only process IDs, a prefix target only bundle identifiers.
std::vector<AudioObjectID> LookupOnce(const std::string& target);

// Attempts 0 to 3599 with `want`; after attempt 0 finds nothing writes the
// line "waiting {want}" once; after every fruitless attempt sleeps 1.0 s.
// Returns a non-empty list, or fails with "{want} never made a sound" and
// status 3.
std::vector<AudioObjectID> findProcesses();

}  // namespace zv::capture

#endif  // ZV_CAPTURE_PROCESS_LOOKUP_H_
