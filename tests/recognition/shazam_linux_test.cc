// The shipped zv-shazam on real files: files FFmpeg cannot open give the
// failure-description object and status 1, with odd characters of the path
// (double quotes, a backslash, a line break) still one valid JSON line; a real
// sound file gets one result line and status 0. Hostile arguments (URLs,
// protocol prefixes, playlists, pipes, devices, headers that lie) each get
// one line at once, and nothing is fetched. A WAV file needs none of
// FFmpeg's demuxing and decoding libraries; other files load them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
}

#include "tests/support/child_process.h"
#include "tests/support/tcp_listener.h"
#include "tests/support/wav_bytes.h"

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

// A run that ended as a file that can't be opened: status 1, nothing on
// stderr, and exactly one line, the local-error object naming `argument`
// (double quotes shown as single ones) and `reason`.
void ExpectCantOpen(const RunResult& run, const std::string& argument, const std::string& reason) {
  EXPECT_FALSE(run.exit.timedOut);
  EXPECT_TRUE(run.exit.exited);
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  const auto j = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << run.out;
  std::string shown = argument;
  std::replace(shown.begin(), shown.end(), '"', '\'');
  EXPECT_EQ(j, nlohmann::json({{"error", "can't open '" + shown + "': " + reason}}));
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
    ExpectCantOpen(Shazam(path), path, c.reason);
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

// FFmpeg's demuxing and decoding libraries are loaded only for a file that
// needs them: with a broken libavcodec and libavformat first on the library
// path, a WAV file is still identified, and a FLAC file gets the local error
// that names the library that can't be loaded.
TEST_F(ShazamLinuxTest, FfmpegLoadedOnlyForFilesThatNeedIt) {
  const std::string codec = "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR);
  const std::string format = "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR);
  const std::string libs = dir_.File("libs");
  ASSERT_EQ(::mkdir(libs.c_str(), 0700), 0);
  dir_.Write("libs/" + codec, "not a library\n");
  dir_.Write("libs/" + format, "not a library\n");
  const std::string wav = Sox("tone.wav", 3);
  const std::string flac = Sox("tone.flac", 3);
  const auto run = [&](const std::string& path, bool broken) {
    ChildOptions options;
    options.env["HOME"] = dir_.path();
    options.env["XDG_DATA_HOME"] = dir_.File("data");
    options.env["XDG_CONFIG_HOME"] = dir_.File("config");
    options.env["XDG_CACHE_HOME"] = dir_.File("cache");
    if (broken) options.env["LD_LIBRARY_PATH"] = libs;
    return RunTool(Tool("zv-shazam"), {path}, options, {}, std::chrono::seconds(60));
  };
  // The WAV file: the same answer either way.
  const RunResult wavFine = run(wav, false), wavBroken = run(wav, true);
  EXPECT_TRUE(wavFine.exit.exited);
  EXPECT_EQ(wavBroken.exit.status, wavFine.exit.status);
  EXPECT_EQ(wavBroken.out, wavFine.out);
  EXPECT_EQ(wavBroken.err, "");
  EXPECT_EQ(wavFine.out.find("can't open"), std::string::npos) << wavFine.out;

  // The FLAC file: answered like the WAV file with the system's libraries,
  // a local error naming the library with the broken ones.
  const RunResult flacFine = run(flac, false);
  EXPECT_EQ(flacFine.exit.status, wavFine.exit.status) << flacFine.out;
  EXPECT_EQ(flacFine.out.find("can't open"), std::string::npos) << flacFine.out;
  const RunResult flacBroken = run(flac, true);
  EXPECT_EQ(flacBroken.exit.status, 1);
  EXPECT_EQ(flacBroken.err, "");
  ASSERT_EQ(std::count(flacBroken.out.begin(), flacBroken.out.end(), '\n'), 1) << flacBroken.out;
  const auto failure = nlohmann::json::parse(flacBroken.out, nullptr, false);
  ASSERT_TRUE(failure.is_object() && failure.contains("error")) << flacBroken.out;
  const std::string expected =
      "can't open '" + flac + "': FFmpeg's " + codec + " can't be loaded: ";
  EXPECT_EQ(failure["error"].get<std::string>().substr(0, expected.size()), expected);
}

// Every argument that isn't a plain local sound file is answered at once
// with one line and the status of a file that can't be opened; nothing
// reaches the network, no other file is read, nothing blocks.
TEST_F(ShazamLinuxTest, OnlyTheNamedRegularFileIsRead) {
  Listener listener;
  const std::string wav = Sox("real.wav", 2);
  const std::string remote = listener.Url("x.mp3");
  dir_.Write("concat.mp3", "ffconcat version 1.0\nfile 'real.wav'\nfile '" + remote + "'\n");
  dir_.Write("list.mp3", "#EXTM3U\n#EXTINF:2,real\nreal.wav\n#EXTINF:2,remote\n" + remote + "\n");
  dir_.Write("list.m3u8",
             "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" + remote + "\n#EXT-X-ENDLIST\n");
  ASSERT_EQ(::mkfifo(dir_.File("fifo.wav").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(dir_.File("held.wav").c_str(), 0600), 0);
  // A writer that keeps the pipe open: a reader of it would wait for ever.
  const int held = ::open(dir_.File("held.wav").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct Case {
    std::string argument;
    std::string reason;
  } cases[] = {
      {remote, "no such file"},
      {"concat:" + wav + "|" + remote, "no such file"},
      {"file:" + wav, "no such file"},
      {"subfile,,start,0,end,0,,:" + wav, "no such file"},
      {dir_.File("concat.mp3"), "it isn't a sound file, or it's damaged"},
      {dir_.File("list.mp3"), "it isn't a sound file, or it's damaged"},
      {dir_.File("list.m3u8"), "it isn't a sound file, or it's damaged"},
      {dir_.File("fifo.wav"), "it isn't a regular file"},
      {dir_.File("held.wav"), "it isn't a regular file"},
      {"/dev/zero", "it isn't a regular file"},
      {dir_.path(), "it's a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    ExpectCantOpen(Shazam(c.argument), c.argument, c.reason);
  }
  ::close(held);
  EXPECT_EQ(listener.Connections(), 0);
}

// Files whose names look like protocols, and headers that lie about the
// sound, as the shipped tool reads them.
TEST_F(ShazamLinuxTest, NamesAndHeaders) {
  const auto tone = ToneSamples(44100 * 2, 2, 44100);
  const auto twelve = ToneSamples(44100 * 2, 12, 44100);
  // 8 KB: a rate no sound uses, a fact chunk of 2^32 - 1 frames and a data
  // chunk past the end of the file.
  const std::vector<int16_t> little(4000, 1000);
  struct Case {
    std::string name;
    std::string content;
    int status;
    std::string error;  // the failure description's reason; "" for an answer
  } cases[] = {
      {"a:b.wav", WavBytes(44100, 2, tone), 0, ""},
      {"http:", WavBytes(44100, 2, tone), 0, ""},
      {"twelve channels.wav", WavBytes(44100, 12, twelve), 0, ""},
      {"nine channels.wav", WavBytes(44100, 9, ToneSamples(44100, 9, 44100)), 0, ""},
      {"sixty-four channels.wav", WavBytes(8000, 64, ToneSamples(8000, 64, 8000)), 0, ""},
      {"long claims.wav", WavBytes(48000, 1, little, 0xFFFFFFFFu, 0xFFFFFFF0u), 0, ""},
      {"huge rate.wav", WavBytes(89478485, 1, little, 0xFFFFFFFFu, 0xFFFFFFF0u), 1,
       "its sample rate of 89478485 Hz is past the 768000 Hz any sound uses"},
      {"too many channels.wav", WavBytes(8000, 65, ToneSamples(100, 65, 8000)), 1,
       "it has 65 channels, more than 64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write(c.name, c.content);
    // The name as given, relative to the working folder.
    const RunResult run = Shazam(c.name);
    EXPECT_FALSE(run.exit.timedOut);
    EXPECT_TRUE(run.exit.exited);
    EXPECT_EQ(run.exit.status, c.status);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    const auto j = nlohmann::json::parse(run.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << run.out;
    if (c.error.empty()) {
      // No catalogue here: the service's own error, or no match.
      EXPECT_TRUE(j.contains("match") || (j.contains("error") && j.contains("code"))) << run.out;
    } else {
      EXPECT_EQ(j, nlohmann::json({{"error", "can't open '" + c.name + "': " + c.error}}));
    }
  }
}

}  // namespace
}  // namespace zv::testing
