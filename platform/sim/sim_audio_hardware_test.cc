/*
 * Checks the two pieces that can be tested without a running scenario: the buffer lists SimCycle
 * builds from JSON, and the number parsing of JsonRate. Expected values are worked out by hand
 * from small inline scripts, and At reads samples back out of the raw buffers.
 */
#include "platform/sim/sim_audio_hardware.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace zv::sim {
namespace {

// Reads whole sample i by its byte offset, copying to avoid aliasing trouble; mData must not be
// null.
float At(const platform::AudioBuffer& b, size_t i) {
  float v;
  std::memcpy(&v, static_cast<const char*>(b.mData) + 4 * i, 4);
  return v;
}

// A scripted cycle's list: the announced buffers, their sizes and channel
// counts, null data where asked, default and explicit sample values, and
// 0xEE bytes after the last whole sample.
TEST(SimCycle, BuildsTheScriptedBufferList) {
  SimCycle cycle(nlohmann::json::parse(R"({"buffers": [
      {"channels": 2, "bytes": 10},
      {"channels": 1, "bytes": 8, "null": true},
      {"channels": 6, "bytes": 12, "values": [0.5, -1]},
      {"bytes": 8, "start": 7}]})"));
  const auto* list = cycle.list();
  ASSERT_EQ(list->mNumberBuffers, 4u);
  EXPECT_EQ(list->mBuffers[0].mNumberChannels, 2u);
  EXPECT_EQ(list->mBuffers[0].mDataByteSize, 10u);
  EXPECT_EQ(At(list->mBuffers[0], 0), 0.0f);
  EXPECT_EQ(At(list->mBuffers[0], 1), 1.0f);
  // 10 bytes hold two whole samples, so byte 8 is the first of the unfilled tail.
  EXPECT_EQ(static_cast<const unsigned char*>(list->mBuffers[0].mData)[8], 0xEE);
  EXPECT_EQ(list->mBuffers[1].mData, nullptr);
  EXPECT_EQ(list->mBuffers[1].mDataByteSize, 8u);
  EXPECT_EQ(At(list->mBuffers[2], 0), 0.5f);
  EXPECT_EQ(At(list->mBuffers[2], 1), -1.0f);
  // Two values serve three samples: index 2 % 2 = 0 starts the list again.
  EXPECT_EQ(At(list->mBuffers[2], 2), 0.5f);
  EXPECT_EQ(list->mBuffers[3].mNumberChannels, 1u);
  EXPECT_EQ(At(list->mBuffers[3], 1), 8.0f);

  SimCycle empty(nlohmann::json::parse(R"({"buffers": []})"));
  EXPECT_EQ(empty.list()->mNumberBuffers, 0u);
  SimCycle zero(nlohmann::json::parse(R"({"buffers": [{"bytes": 0}]})"));
  EXPECT_NE(zero.list()->mBuffers[0].mData, nullptr) << "0 bytes, but data is there";
}

TEST(SimCycle, DefaultSamplesNumberTheBuffer) {
  SimCycle cycle(nlohmann::json::parse(R"({"buffers": [{"bytes": 4}, {"bytes": 8}]})"));
  // Buffer 1 starts at 100000 * 1, and its sample 1 adds one.
  EXPECT_EQ(At(cycle.list()->mBuffers[1], 1), 100001.0f);
}

TEST(JsonRate, NumbersAndTheNonFiniteWords) {
  const auto j = nlohmann::json::parse(
      R"({"a": 48000.5, "b": "nan", "c": "inf", "d": "-inf", "e": "fast", "f": null})");
  double v = 0;
  ASSERT_TRUE(JsonRate(j, "a", &v));
  EXPECT_EQ(v, 48000.5);
  ASSERT_TRUE(JsonRate(j, "b", &v));
  EXPECT_TRUE(std::isnan(v));
  ASSERT_TRUE(JsonRate(j, "c", &v));
  EXPECT_EQ(v, INFINITY);
  ASSERT_TRUE(JsonRate(j, "d", &v));
  EXPECT_EQ(v, -INFINITY);
  // An unknown word, a null and a missing key are all refused.
  EXPECT_FALSE(JsonRate(j, "e", &v));
  EXPECT_FALSE(JsonRate(j, "f", &v));
  EXPECT_FALSE(JsonRate(j, "g", &v));
}

}  // namespace
}  // namespace zv::sim
