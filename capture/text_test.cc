/*
 * Checks the number parsers at the edges of their ranges and the Unicode helpers on composed,
 * invalid and upper-case text. It also covers two functions from other headers: ReadyLine, which
 * prints a sample rate as a whole number, and ChannelMap, which lists the channels in a raw
 * buffer-list reply.
 */
#include "capture/text.h"

#include <gtest/gtest.h>

#include "capture/device_mode.h"
#include "capture/lifetime.h"

namespace zv::capture {
namespace {

// Each limit is paired with the first value beyond it. The long run of nines exceeds even an
// unsigned 64-bit value, so it would catch an accumulator that wraps.
TEST(Text, ParseInt64) {
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"1", 1},
      {"+2", 2},
      {"007", 7},
      {"-0", 0},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"0x2", std::nullopt},
      {"abc", std::nullopt},
      {"+-1", std::nullopt},
      {"99999999999999999999999", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseInt64(text), want) << text;
}

// 2147483648 fits in 64 bits but must be refused here, not cut down to 32.
TEST(Text, ParseInt32) {
  const std::pair<const char*, std::optional<int32_t>> cases[] = {{"731", 731},
                                                                  {"+42", 42},
                                                                  {"0042", 42},
                                                                  {"-0", 0},
                                                                  {"2147483647", INT32_MAX},
                                                                  {"-2147483648", INT32_MIN},
                                                                  {"2147483648", std::nullopt},
                                                                  {"-2147483649", std::nullopt},
                                                                  {"12a", std::nullopt},
                                                                  {" 42", std::nullopt},
                                                                  {"", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseInt32(text), want) << text;
}

TEST(Text, CanonicalAndLowerCase) {
  // "e" followed by the combining acute accent U+0301 composes to the single character U+00E9.
  EXPECT_EQ(Canonical("Cafe\u0301"), "Caf\u00e9");
  EXPECT_EQ(Canonical("Caf\u00e9"), "Caf\u00e9");
  EXPECT_EQ(Canonical("\xff\xfe"), "\xff\xfe") << "invalid UTF-8 stays as it is";
  EXPECT_EQ(LowerCase("Media.Player"), "media.player");
  EXPECT_EQ(LowerCase("--DEVICE"), "--device");
  EXPECT_EQ(LowerCase("I"), "i") << "root locale, not Turkish";
  EXPECT_EQ(LowerCase("\u00c9COLE"), "\u00e9cole");
}

TEST(Lifetime, ReadyLine) {
  EXPECT_EQ(ReadyLine(48000.0), "ready 48000");
  EXPECT_EQ(ReadyLine(48000.9), "ready 48000");
  EXPECT_EQ(ReadyLine(-0.9), "ready 0");
  // As a double this literal rounds up to 2^63, one past the largest int64_t, so it expects
  // clamping just as 1e19 does; -2^63 is exact.
  EXPECT_EQ(ReadyLine(9223372036854775807.0), "ready 9223372036854775807");
  EXPECT_EQ(ReadyLine(-9223372036854775808.0), "ready -9223372036854775808");
  EXPECT_EQ(ReadyLine(1e19), "ready 9223372036854775807");
}

TEST(ChannelMap, BuffersInOrderAndShortReplies) {
  // Laid out like the hardware's list: on a 64-bit platform the records start at byte 8 and take
  // 16 bytes each.
  struct {
    uint32_t n;
    platform::AudioBuffer b[3];
  } reply{3, {{0, 0, nullptr}, {2, 0, nullptr}, {2, 0, nullptr}}};
  auto map = ChannelMap(&reply, sizeof reply);
  // Buffer 0 has no channels and adds no entry, yet still counts, so the first entry names buffer
  // 1.
  EXPECT_EQ(map, (std::vector<ChannelEntry>{{1, 0, 2}, {1, 1, 2}, {2, 0, 2}, {2, 1, 2}}));
  EXPECT_EQ(ChannelMap(&reply, 8 + 2 * 16).size(), 2u) << "third record cut off";
  // One byte less leaves only buffer 0 whole, which has no channels.
  EXPECT_EQ(ChannelMap(&reply, 8 + 2 * 16 - 1).size(), 0u) << "second record incomplete";
  EXPECT_TRUE(ChannelMap(&reply, 3).empty());
  reply.n = 1000;  // announces far more than it holds
  EXPECT_EQ(ChannelMap(&reply, sizeof reply).size(), 4u);
}

}  // namespace
}  // namespace zv::capture
