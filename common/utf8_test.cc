#include "common/utf8.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Test, ValidTextIsKeptAndIllFormedSequencesBecomeOneReplacementEach) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"caf\xE9", "caf" + kFffd},                           // a Latin-1 byte
      {"\xC3", kFffd},                                      // cut short at the end
      {"\xE2\x82", kFffd},                                  // cut short: one subpart
      {"\xE2\x82x", kFffd + "x"},                           // cut short in the middle
      {"\xC0\xAF", kFffd + kFffd},                          // overlong '/'
      {"\xE0\x80\xAF", kFffd + kFffd + kFffd},              // overlong, three bytes
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},              // a surrogate
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF5\xFF\xFE", kFffd + kFffd + kFffd},              // never-used bytes
      {"\x80\xBF", kFffd + kFffd},                          // lone continuations
      {"a\xF0\x9F\x8E"
       "b",
       "a" + kFffd + "b"},  // four-byte form cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidUtf8(c.in), c.out);
    EXPECT_TRUE(IsUtf8(ValidUtf8(c.in)));
    EXPECT_EQ(IsUtf8(c.in), c.in == c.out);
  }
}

TEST(Utf8Test, TagsOfLatin1ContainersAreReadAsLatin1OthersGetReplacements) {
  struct Case {
    std::string text, container, out;
  };
  const Case cases[] = {
      {"Beyonc\xE9", "mp3", "Beyonc\xC3\xA9"},                    // ID3v1
      {"Mot\xF6rhead \xBD", "wav", "Mot\xC3\xB6rhead \xC2\xBD"},  // RIFF INFO
      {"\xFF\x80", "avi", "\xC3\xBF\xC2\x80"},
      {"Beyonc\xC3\xA9", "mp3", "Beyonc\xC3\xA9"},  // ID3v2, already UTF-8
      {"Beyonc\xE9", "ogg", "Beyonc" + kFffd},      // Vorbis comments are UTF-8
      {"Beyonc\xE9", "flac", "Beyonc" + kFffd},
      {"", "mp3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container + ": " + c.text);
    EXPECT_EQ(TagText(c.text, c.container), c.out);
  }
  EXPECT_EQ(Latin1ToUtf8("\x41\xA0\xE9"), "A\xC2\xA0\xC3\xA9");
}

}  // namespace
}  // namespace zv
