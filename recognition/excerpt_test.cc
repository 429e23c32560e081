/*
 * Runs FrameCapacity over a table of file lengths and sample rates and compares each result with
 * the expected capacity or none. The rows sit at the edges where the outcome changes: twelve
 * seconds of sound, zero and negative input, 2^63 and 2^32.
 */
#include "recognition/excerpt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zv::recognition {
namespace {

struct CapacityCase {
  const char* name;
  int64_t length;
  double rate;
  std::optional<uint32_t> capacity;
};

// The capacity is min(max(length, 1), trunc(rate * 12)), and every product or
// capacity the 32-bit count cannot hold gives none (no room), never an
// undefined conversion.
TEST(FrameCapacityTest, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The 2^63 limit applies to the product, the 32-bit limit only to the capacity after the
  // minimum. At 1e17 Hz the product is 1.2e18, below 2^63: a length of 100 gives 100, while the
  // longest length leaves 1.2e18 and gives none.
  const CapacityCase cases[] = {
      {"long file: twelve seconds", 44100 * 600, 44100, 529200},
      {"short file: whole length", 44100 * 3, 44100, 132300},
      {"exactly twelve seconds", 576000, 48000, 576000},
      {"empty file: one frame", 0, 44100, 1},
      {"negative length: one frame", -5, 44100, 1},
      {"fraction truncated after multiplying", 1 << 30, 44100.05, 529200},  // 529200.6
      {"fraction .999 still truncated", 1 << 30, 8000.08325, 96000},        // 96000.999
      {"rate below 1/12 Hz: zero frames", 100, 0.05, 0},
      {"zero rate", 100, 0, 0},
      {"negative rate", 100, -44100, std::nullopt},
      {"negative zero rate", 100, -0.0, 0},
      {"infinite rate", 100, inf, std::nullopt},
      {"minus infinite rate", 100, -inf, std::nullopt},
      {"nan rate", 100, nan, std::nullopt},
      {"product at 2^63", std::numeric_limits<int64_t>::max(), 9223372036854775808.0 / 12,
       std::nullopt},
      {"product above 2^63", 100, 1e30, std::nullopt},
      {"huge product, short file", 100, 1e17, 100},
      {"capacity 2^32 - 1", 4294967295LL, 4294967295.0, 4294967295u},
      {"capacity 2^32", 4294967296LL, 4294967296.0, std::nullopt},
      {"longest length, huge rate", std::numeric_limits<int64_t>::max(), 1e17, std::nullopt},
  };
  for (const auto& c : cases) {
    // Compares optionals, so a capacity of 0 (zero rate) and none (negative rate) are different
    // results.
    EXPECT_EQ(FrameCapacity(c.length, c.rate), c.capacity) << c.name;
  }
}

}  // namespace
}  // namespace zv::recognition
