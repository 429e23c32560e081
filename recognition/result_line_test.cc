/*
 * Checks the text of the result lines and how one is written. Descriptions go through
 * FailureDescriptionLine and are compared twice, as exact bytes and as a JSON reader sees them;
 * the time-out line goes through a pipe, which shows the bytes that reach a descriptor.
 */
#include "recognition/result_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fdio.h"

namespace zv::recognition {
namespace {

struct DescriptionCase {
  const char* name;
  std::string description;
  std::string line;     // the exact line
  std::string message;  // what a JSON reader finds under "error"
};

// Double quotes become apostrophes and nothing else changes, except what JSON
// must escape: the line is always one valid JSON object with no line break.
TEST(FailureDescriptionLineTest, Table) {
  // In the control-character row the literal is split because \x01d would read as one longer hex
  // escape; 8 is its byte count. In the quote row, x\"y first becomes x\'y, then the backslash is
  // doubled in the line, and parsing gives x\'y back.
  const DescriptionCase cases[] = {
      {"plain", "can't open it", R"({"error":"can't open it"})", "can't open it"},
      {"double quotes", R"(The file "a b.mp3" couldn't be opened.)",
       R"({"error":"The file 'a b.mp3' couldn't be opened."})",
       "The file 'a b.mp3' couldn't be opened."},
      {"backslash", R"(can't open C:\music\x.mp3)", R"({"error":"can't open C:\\music\\x.mp3"})",
       R"(can't open C:\music\x.mp3)"},
      {"line break", "first\nsecond", R"({"error":"first\nsecond"})", "first\nsecond"},
      {"tab, CR and other control characters",
       std::string("a\tb\rc\x01"
                   "d\x1f",
                   8),
       R"({"error":"a\tb\rc\u0001d\u001f"})",
       std::string("a\tb\rc\x01"
                   "d\x1f",
                   8)},
      {"backslash before a quote", "x\\\"y", R"({"error":"x\\'y"})", "x\\'y"},
      {"UTF-8 kept", "can\xe2\x80\x99t open \xc3\xa9t\xc3\xa9.mp3",
       "{\"error\":\"can\xe2\x80\x99t open \xc3\xa9t\xc3\xa9.mp3\"}",
       "can\xe2\x80\x99t open \xc3\xa9t\xc3\xa9.mp3"},
      {"bytes that are not UTF-8", "caf\xe9", "{\"error\":\"caf\xef\xbf\xbd\"}", "caf\xef\xbf\xbd"},
      {"empty", "", R"({"error":""})", ""},
  };
  for (const auto& c : cases) {
    const std::string line = FailureDescriptionLine(c.description);
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
    // Without exceptions, bad JSON yields a discarded value, which the next check reports under
    // the row's name.
    const auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(parsed.is_object()) << c.name;
    EXPECT_EQ(parsed.size(), 1u) << c.name;
    // The fallback text tells a missing key from the empty description.
    EXPECT_EQ(parsed.value("error", "<missing>"), c.message) << c.name;
  }
}

TEST(ResultLineTest, TheTimeOutLineIsWrittenWithOneLineFeed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  zv::WriteLine(fds[1], kTimeOutLine);
  ::close(fds[1]);
  char bytes[128];
  // One read is enough: the line and its line feed take 36 bytes.
  const ssize_t n = ::read(fds[0], bytes, sizeof bytes);
  ::close(fds[0]);
  // A failed read returns -1, which must not become a string length.
  EXPECT_EQ(std::string(bytes, n > 0 ? n : 0), "{\"error\":\"no answer in 15 seconds\"}\n");
}

}  // namespace
}  // namespace zv::recognition
