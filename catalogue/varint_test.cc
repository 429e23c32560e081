// LEB128 numbers: the bytes of known values, round trips at the byte
// boundaries, and damaged input.
#include "catalogue/varint.h"

#include <gtest/gtest.h>

#include <vector>

namespace zv::catalogue {
namespace {

// Plain char may be signed; as uint8_t the bytes compare with the tables below.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Varint, WritesKnownBytesAndReadsThemBack) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // Neighbours straddle the length steps: 127 fits one byte and 128 needs two, 16383 fits two and
  // 16384 needs three. The last two values fill all ten bytes, the tenth carrying just bit 63.
  const std::vector<Case> cases = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {UINT32_MAX, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {uint64_t{1} << 63, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out = "x";  // appended to, not replaced
    PutVarint(c.value, &out);
    // Had PutVarint replaced the string, substr(1) would cut off the number's first byte and the
    // comparison would fail.
    EXPECT_EQ(Bytes(out.substr(1)), c.bytes);
    size_t pos = 0;
    uint64_t read = 0;
    ASSERT_TRUE(GetVarint(c.bytes.data(), c.bytes.size(), &pos, &read));
    EXPECT_EQ(read, c.value);
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST(Varint, ReadsASequenceInOrder) {
  // Lengths are mixed, so a wrong step of pos would garble what follows: 1 << 20 takes three
  // bytes, 128 two, the others one each.
  const std::vector<uint64_t> values = {5, 0, 1u << 20, 127, 128, 1};
  std::string packed;
  for (uint64_t v : values) PutVarint(v, &packed);
  const std::vector<uint8_t> bytes = Bytes(packed);
  std::vector<uint64_t> read;
  size_t pos = 0;
  uint64_t v = 0;
  while (GetVarint(bytes.data(), bytes.size(), &pos, &v)) read.push_back(v);
  EXPECT_EQ(read, values);
  // The loop ends on any refusal; pos at the end shows it ran out of bytes rather than met a
  // number it couldn't read.
  EXPECT_EQ(pos, bytes.size());
}

TEST(Varint, RefusesDamagedNumbersAndLeavesThePosition) {
  const std::vector<std::vector<uint8_t>> cases = {
      {},                  // nothing
      {0x80},              // ends inside the number
      {0xff, 0xff, 0xff},  // ends inside the number
      // Past 64 bits: an eleventh byte, or a tenth above bit 63.
      {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
      {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02},
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    size_t pos = 0;
    // A marker no case encodes: it must survive, as GetVarint writes *value only on success.
    uint64_t value = 42;
    EXPECT_FALSE(GetVarint(bytes.data(), bytes.size(), &pos, &value));
    EXPECT_EQ(pos, 0u);
    EXPECT_EQ(value, 42u);
  }
}

}  // namespace
}  // namespace zv::catalogue
