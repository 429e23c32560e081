// The shipped zv-shazam on real files: files FFmpeg cannot open give the
// failure-description object and status 1, with odd characters of the path
// (double quotes, a backslash, a line break) still one valid JSON line; a real
// sound file gets one result line and status 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/child_process.h"

namespace zv::testing {
namespace {

std::string Program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return "";
}

class ShazamLinuxTest : public ::testing::Test {
 protected:
  // No catalogue of the user's is ever read: HOME and the XDG folders are ours.
  RunResult Shazam(const std::string& path) {
    ChildOptions options;
    options.env["HOME"] = dir_.path();
    options.env["XDG_DATA_HOME"] = dir_.File("data");
    options.env["XDG_CONFIG_HOME"] = dir_.File("config");
    options.env["XDG_CACHE_HOME"] = dir_.File("cache");
    options.workingDirectory = dir_.path();
    return RunTool(Tool("zv-shazam"), {path}, options, {}, std::chrono::seconds(60));
  }

  std::string Sox(const std::string& name, double seconds) {
    const std::string sox = Program("sox");
    EXPECT_FALSE(sox.empty()) << "sox is not installed";
    const auto made = RunTool(sox, {"-n", "-r", "44100", "-c", "2", dir_.File(name), "synth",
                                    std::to_string(seconds), "sine", "440"});
    EXPECT_EQ(made.exit.status, 0) << made.err;
    return dir_.File(name);
  }

  TempDir dir_;
};

TEST_F(ShazamLinuxTest, FilesThatCannotBeOpened) {
  const std::string wav = ReadFile(Sox("whole.wav", 2));
  struct Case {
    std::string name;
    std::string content;
    std::string shown;  // the name as the description shows it
    std::string reason;
  } cases[] = {
      {"notes.txt", "just words\n", "notes.txt", "it isn't a sound file, or it's damaged"},
      {"cut.wav", wav.substr(0, 30), "cut.wav", "it isn't a sound file, or it's damaged"},
      {"we \"said\" \\ no.mp3", "no sound here\n", "we 'said' \\ no.mp3",
       "it isn't a sound file, or it's damaged"},
      {"two\nlines.ogg", "no sound here\n", "two\nlines.ogg",
       "it isn't a sound file, or it's damaged"},
      {"missing.flac", "", "missing.flac", "no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.File(c.name);
    if (!c.content.empty()) dir_.Write(c.name, c.content);
    const RunResult run = Shazam(path);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    const auto j = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << run.out;
    std::string shownPath = path;
    std::replace(shownPath.begin(), shownPath.end(), '"', '\'');
    EXPECT_EQ(j, nlohmann::json({{"error", "can't open '" + shownPath + "': " + c.reason}}));
  }
}

TEST_F(ShazamLinuxTest, SoundFileGetsOneResultLine) {
  const RunResult run = Shazam(Sox("tone.wav", 3));
  EXPECT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.status, 0);
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_TRUE(j.is_object() && (j.contains("match") || j.contains("error"))) << run.out;
}

}  // namespace
}  // namespace zv::testing
