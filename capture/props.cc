/*
 * Reads object lists and strings from the hardware layer, turning failures into empty results.
 */
#include "capture/props.h"

#include <memory>

namespace zv::capture {

std::vector<AudioObjectID> arrayProp(AudioObjectID object, uint32_t selector) {
  auto& hw = platform::GetAudioHardware();
  platform::PropertyAddress address;
  address.selector = selector;
  uint32_t size = 0;
  if (hw.GetPropertyDataSize(object, address, &size) != platform::kNoErr || size < 4) return {};
  // Rounds down to whole IDs: a size of 10 gives 2 entries and a read of 8 bytes.
  std::vector<AudioObjectID> list(size / 4, 0);
  uint32_t ioSize = static_cast<uint32_t>(list.size() * sizeof(AudioObjectID));
  if (hw.GetPropertyData(object, address, &ioSize, list.data()) != platform::kNoErr) return {};
  // Entries that the read leaves unfilled stay 0, as the list isn't cut to `ioSize`.
  return list;
}

std::optional<std::string> stringProp(AudioObjectID object, uint32_t selector) {
  platform::PropertyAddress address;
  address.selector = selector;
  platform::StringRef ref = nullptr;
  uint32_t size = sizeof ref;
  const platform::OSStatus status =
      platform::GetAudioHardware().GetPropertyData(object, address, &size, &ref);
  // Takes ownership only after a successful read; the string is then freed on return, once copied.
  std::unique_ptr<std::string> owned(status == platform::kNoErr ? ref : nullptr);
  if (!owned) return std::nullopt;
  return *owned;
}

}  // namespace zv::capture
