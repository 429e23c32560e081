/*
 * Splits integers into seven-bit groups and joins them again, handing out a result only once its
 * last byte is read.
 */
#include "catalogue/varint.h"

namespace zv::catalogue {
namespace {

constexpr int kPayloadBits = 7;
constexpr uint8_t kPayload = 0x7f;
constexpr uint8_t kMore = 0x80;
constexpr int kMaxShift = 63;  // the tenth byte holds bit 63 only

}  // namespace

void PutVarint(uint64_t value, std::string* out) {
  // 300 gives 0xac (its low bits 0x2c plus kMore), then 300 >> 7 = 2 as the last byte.
  for (; value >= kMore; value >>= kPayloadBits) {
    out->push_back(static_cast<char>(kMore | (value & kPayload)));
  }
  out->push_back(static_cast<char>(value));
}

bool GetVarint(const uint8_t* data, size_t size, size_t* pos, uint64_t* value) {
  uint64_t result = 0;
  for (size_t i = *pos, shift = 0; i < size; ++i, shift += kPayloadBits) {
    const uint64_t payload = data[i] & kPayload;
    // Checked before shifting, since a shift of 64 or more is undefined.
    if (shift > kMaxShift || (shift == kMaxShift && payload > 1)) return false;
    result |= payload << shift;
    if ((data[i] & kMore) == 0) {
      *value = result;
      *pos = i + 1;
      return true;
    }
  }
  return false;
}

}  // namespace zv::catalogue
