// The hardware property reads of zv-tap. They never fail loudly: an
// unreadable list is empty and an unreadable value is absent; the caller
// decides what that means. Scope "glob" and element 0 unless given, no
// qualifier. Main thread (and exit-time handlers); they call the process's
// hardware layer.
#ifndef ZV_CAPTURE_PROPS_H_
#define ZV_CAPTURE_PROPS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_hardware.h"

namespace zv::capture {

using platform::AudioObjectID;

// A list of 32-bit object IDs: the size query, then a zeroed list of
// size / 4 entries read in one go. A failed size query, a size below 4
// bytes or a failed read give an empty list; on success the list's length is
// the one fixed by the size query.
std::vector<AudioObjectID> arrayProp(AudioObjectID object, uint32_t selector);

// One string reference (8 bytes), owned and released here. A failed read or
// a null reference gives none.
std::optional<std::string> stringProp(AudioObjectID object, uint32_t selector);

// A fixed-size value: exactly sizeof(T) bytes read into a copy of `initial`.
// A failed read gives none.
template <typename T>
std::optional<T> prop(AudioObjectID object, uint32_t selector, T initial) {
  platform::PropertyAddress address;
  address.selector = selector;
  uint32_t size = sizeof(T);
  T value = initial;
  if (platform::GetAudioHardware().GetPropertyData(object, address, &size, &value) !=
      platform::kNoErr) {
    return std::nullopt;
  }
  return value;
}

}  // namespace zv::capture

#endif  // ZV_CAPTURE_PROPS_H_
