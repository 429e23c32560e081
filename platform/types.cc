/*
 * Unpacks a 32-bit code into four characters, most significant byte first, shifting by 24 down to
 * 0.
 */
#include "platform/types.h"

namespace zv::platform {

std::string FourCCText(uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    text[static_cast<size_t>(i)] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
  }
  return text;
}

}  // namespace zv::platform
