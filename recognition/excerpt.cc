#include "recognition/excerpt.h"

#include <algorithm>
#include <cmath>

namespace zv::recognition {

std::optional<uint32_t> FrameCapacity(int64_t length, double sampleRate) {
  const double product = sampleRate * kExcerptSeconds;
  // 2^63 is exact in a double; anything below it converts to int64 safely.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(product) || product < 0 || product >= kLimit) return std::nullopt;
  const int64_t frames = static_cast<int64_t>(product);
  const int64_t capacity = std::min(std::max(length, int64_t{1}), frames);
  if (capacity > int64_t{4294967295}) return std::nullopt;
  return static_cast<uint32_t>(capacity);
}

}  // namespace zv::recognition
