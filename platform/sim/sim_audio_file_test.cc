/*
 * Checks the scripted file from parsing to reading: defaults, reads that continue where the last
 * stopped, scripted failures, and malformed entries that must end the process. The files are built
 * directly from parsed entries, without OpenAudioFile, and one four-frame mono buffer is reused
 * across several of them.
 */
#include "platform/sim/sim_audio_file.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zv::sim {
namespace {

using nlohmann::json;

TEST(SimAudioFileTest, ScriptedFiles) {
  const ScriptedFile defaults = ParseScriptedFile(json::object());
  EXPECT_EQ(defaults.rate, 44100);
  EXPECT_EQ(defaults.channels, 2u);
  EXPECT_EQ(defaults.length, 0);

  const ScriptedFile file = ParseScriptedFile({{"rate", "inf"}, {"channels", 1}, {"length", 7}});
  EXPECT_TRUE(std::isinf(file.rate));
  // Reads go on where the last stopped: 4 of the 7 frames asked for (the
  // buffer's capacity), then the 3 left, then none; the tone goes on too.
  SimAudioFile open(ParseScriptedFile({{"rate", 8000}, {"channels", 1}, {"length", 7}}));
  auto buffer = open.MakeBuffer(4);
  ASSERT_TRUE(buffer);
  platform::Error error;
  for (uint32_t expected : {4u, 3u, 0u}) {
    ASSERT_TRUE(open.Read(buffer.get(), 7, &error));
    EXPECT_EQ(buffer->frameLength(), expected);
  }
  SimAudioFile again(ParseScriptedFile({{"rate", 8000}, {"channels", 1}, {"length", 7}}));
  // A new file starts at frame 0 whatever the reused buffer held before. The second read takes
  // frames 2 and 3, so sample 1 must be frame 3 of the tone.
  ASSERT_TRUE(again.Read(buffer.get(), 2, &error));
  ASSERT_TRUE(again.Read(buffer.get(), 2, &error));
  EXPECT_EQ(buffer->frameLength(), 2u);
  EXPECT_EQ(buffer->channel(0)[1], static_cast<float>(0.5 * std::sin(3 * 0.01)));

  SimAudioFile refusing(ParseScriptedFile(
      {{"no_buffer", true}, {"read_error", {{"code", 5}, {"description", "bad \\ read"}}}}));
  EXPECT_EQ(refusing.MakeBuffer(10), nullptr);
  // The file refuses to make a buffer, so one is made directly. With read_error_at left at 0, even
  // a read of this empty file fails.
  auto other = platform::MakePcmBuffer({44100, 2}, 4);
  EXPECT_FALSE(refusing.Read(other.get(), 4, &error));
  EXPECT_EQ(error.code, 5);
  EXPECT_EQ(error.description, "bad \\ read");

  // A read error from a frame on: the reads before it go through.
  SimAudioFile late(ParseScriptedFile({{"length", 10},
                                       {"read_error", {{"code", 5}, {"description", "late"}}},
                                       {"read_error_at", 6}}));
  ASSERT_TRUE(late.Read(buffer.get(), 4, &error));
  EXPECT_EQ(buffer->frameLength(), 4u);
  // Position 4 plus 4 frames passes frame 6, so the read fails instead of returning the two frames
  // before it.
  EXPECT_FALSE(late.Read(buffer.get(), 4, &error));
  EXPECT_EQ(error.description, "late");

  EXPECT_EXIT(ParseScriptedFile({{"read_error_at", -1}}), ::testing::ExitedWithCode(70),
              "read_error_at");
  EXPECT_EXIT(ParseScriptedFile({{"length", 1.5}}), ::testing::ExitedWithCode(70), "length");
  // This is 2^63, one above the largest int64; a plain conversion would have made it negative.
  EXPECT_EXIT(ParseScriptedFile({{"length", 9223372036854775808ULL}}),
              ::testing::ExitedWithCode(70), "length");
}

}  // namespace
}  // namespace zv::sim
