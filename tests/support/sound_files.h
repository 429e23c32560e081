// Sound files made for tests with sox and ffmpeg (both in scripts/deps):
// the lossless files that the FFmpeg reader's tests and the audio file's
// tests read sample for sample, and a file with tags.
//
// Call from a test's thread (gtest assertions).
#ifndef ZV_TESTS_SUPPORT_SOUND_FILES_H_
#define ZV_TESTS_SUPPORT_SOUND_FILES_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/wav_bytes.h"

namespace zv::testing {

// `name` found on PATH, or "" when it is not installed.
inline std::string Program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Runs `program` with `args`; fails the test when it is missing or fails.
inline void Make(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = Program(program);
  ASSERT_FALSE(path.empty()) << program << " is not installed (scripts/deps)";
  const auto result = RunTool(path, args, {}, {}, std::chrono::seconds(60));
  ASSERT_TRUE(result.exit.exited && result.exit.status == 0)
      << program << " failed: " << result.err;
}

// A file of ToneSamples in a lossless format.
struct Lossless {
  std::string name;  // file name; the extension picks the format
  double rate;
  int channels;
  int64_t frames;
  std::vector<std::string> soxOptions;  // output options (bit depth)
};

inline const std::vector<Lossless>& LosslessFiles() {
  static const std::vector<Lossless> files = {
      {"short-stereo-44k.wav", 44100, 2, 44100 * 3, {}},
      {"long-mono-48k.wav", 48000, 1, 48000 * 13, {}},
      {"long-stereo-48k.flac", 48000, 2, 48000 * 15, {}},
      {"short-mono-44k.flac", 44100, 1, 110250, {}},
      {"24bit-stereo-44k.flac", 44100, 2, 44100, {"-b", "24"}},
      {"short-stereo-44k.aiff", 44100, 2, 30000, {}},
  };
  return files;
}

// Makes every file of LosslessFiles() in `dir`, and "tagged.flac": a second
// of sine with a title, an artist, genres and an ISRC.
inline void MakeLosslessFiles(TempDir* dir) {
  for (const auto& f : LosslessFiles()) {
    const auto samples = ToneSamples(f.frames, f.channels, f.rate);
    const std::string raw = dir->File(f.name + ".raw");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
    std::vector<std::string> args = {"-t", "raw", "-r", std::to_string(int(f.rate)), "-e", "signed",
                                     "-b", "16",  "-c", std::to_string(f.channels),  "-L", raw};
    args.insert(args.end(), f.soxOptions.begin(), f.soxOptions.end());
    args.push_back(dir->File(f.name));
    Make("sox", args);
  }
  Make("ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "sine=frequency=440:sample_rate=44100:duration=1", "-metadata", "title= A Title ",
                  "-metadata", "artist=Someone", "-metadata", "genre=Rock; Pop/Jazz", "-metadata",
                  "ISRC=GBAYE0000001", dir->File("tagged.flac")});
}

}  // namespace zv::testing

#endif  // ZV_TESTS_SUPPORT_SOUND_FILES_H_
