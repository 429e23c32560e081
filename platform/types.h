// Basic values shared by every platform interface.
//
// Platform calls report a signed 32-bit status, 0 for success, as the
// original platform does; a tool prints a non-zero status in signed decimal.
// Nothing here has state or threads.
#ifndef ZV_PLATFORM_TYPES_H_
#define ZV_PLATFORM_TYPES_H_

#include <cstdint>
#include <string>

namespace zv::platform {

using OSStatus = int32_t;
constexpr OSStatus kNoErr = 0;

// A four-character code: four ASCII bytes, the first most significant.
constexpr uint32_t FourCC(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

// The text form of a four-character code ("dev#"), for logs and messages.
std::string FourCCText(uint32_t code);

// A failure reported by a platform service: a code and the localized,
// human-readable description of what went wrong (with which file, etc.).
struct Error {
  int64_t code = 0;
  std::string description;
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_TYPES_H_
