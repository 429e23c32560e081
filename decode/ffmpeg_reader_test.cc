// The FFmpeg reader on real files made here with sox and ffmpeg: the whole
// sound chunk by chunk (sample values checked, the files being lossless),
// Rewind, tags, what it refuses to open and why (with FFmpeg silent on
// stderr), and readers on several threads loading FFmpeg's libraries at
// once.
#include "decode/ffmpeg_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sound_files.h"
#include "tests/support/wav_bytes.h"

namespace zv::decode {
namespace {

using zv::testing::LosslessFiles;
using zv::testing::TempDir;

class FfmpegReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    zv::testing::MakeLosslessFiles(dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(const std::string& name) { return dir_->File(name); }

  static TempDir* dir_;
};
TempDir* FfmpegReaderTest::dir_ = nullptr;

constexpr auto kNoDeadline = FfmpegReader::Deadline::max();

// The reader hands out the whole sound chunk by chunk, each chunk no larger
// than a codec frame, and starts again from the start on Rewind.
TEST_F(FfmpegReaderTest, GivesTheSoundInChunks) {
  for (const auto& f : LosslessFiles()) {
    SCOPED_TRACE(f.name);
    auto opened = FfmpegReader::Open(Path(f.name), kNoDeadline);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    FfmpegReader* reader = opened->get();
    EXPECT_EQ(reader->sampleRate(), f.rate);
    EXPECT_EQ(reader->channels(), f.channels);
    EXPECT_EQ(reader->headerLength(), f.frames);
    const auto source = zv::testing::ToneSamples(f.frames, f.channels, f.rate);
    for (int pass = 0; pass < 2; ++pass) {
      int64_t at = 0, mismatches = 0, chunks = 0, largest = 0;
      AudioChunk chunk;
      Status error;
      while ((error = reader->Next(&chunk)).ok() && chunk.frames > 0) {
        ++chunks;
        largest = std::max<int64_t>(largest, chunk.frames);
        for (int i = 0; i < chunk.frames && at + i < f.frames; ++i) {
          for (int c = 0; c < f.channels; ++c) {
            mismatches += chunk.channels[c][i] != source[(at + i) * f.channels + c] / 32768.0f;
          }
        }
        at += chunk.frames;
      }
      EXPECT_EQ(error.message(), "");
      EXPECT_EQ(at, f.frames);
      EXPECT_EQ(mismatches, 0);
      EXPECT_GT(chunks, 1);
      EXPECT_LE(largest, 65536);
      error = reader->Rewind();
      ASSERT_TRUE(error.ok()) << error.message();
    }
  }
}

TEST_F(FfmpegReaderTest, ReadsTags) {
  auto reader = FfmpegReader::Open(Path("tagged.flac"), kNoDeadline);
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  EXPECT_EQ((*reader)->tags().title, "A Title");
  EXPECT_EQ((*reader)->tags().artist, "Someone");
  EXPECT_EQ((*reader)->tags().isrc, "GBAYE0000001");
  EXPECT_EQ((*reader)->tags().genres, (std::vector<std::string>{"Rock", "Pop", "Jazz"}));
  auto untagged = FfmpegReader::Open(Path("short-stereo-44k.wav"), kNoDeadline);
  ASSERT_TRUE(untagged.ok()) << untagged.status().message();
  EXPECT_EQ((*untagged)->tags().title, "");
  EXPECT_TRUE((*untagged)->tags().genres.empty());
}

// Only a regular file, by its name alone, with a believable header, opens;
// everything else fails at once with the reason, and FFmpeg says nothing.
TEST_F(FfmpegReaderTest, RefusesWhatIsNotAPlainSoundFile) {
  const auto samples = zv::testing::ToneSamples(2000, 1, 8000);
  dir_->Write("rate-768000.wav", zv::testing::WavBytes(768000, 1, samples));
  dir_->Write("rate-768001.wav", zv::testing::WavBytes(768001, 1, samples));
  dir_->Write("rate-lie.wav",
              zv::testing::WavBytes(89478485, 1, samples, 0xFFFFFFFFu, 0xFFFFFFF0u));
  dir_->Write("65-channels.wav",
              zv::testing::WavBytes(8000, 65, zv::testing::ToneSamples(10, 65, 8000)));
  dir_->Write("a:b.wav", zv::testing::WavBytes(8000, 1, samples));
  dir_->Write("concat.mp3", "ffconcat version 1.0\nfile 'short-stereo-44k.wav'\n");
  dir_->Write("list.mp3", "#EXTM3U\n#EXTINF:1,x\nshort-stereo-44k.wav\n");
  const std::string fifo = Path("pipe.wav");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string notSound = "it isn't a sound file, or it's damaged";
  struct Case {
    std::string path;
    std::string reason;  // "" when it opens
    FfmpegReader::Deadline deadline = kNoDeadline;
  } cases[] = {
      {Path("rate-768000.wav"), ""},
      {Path("a:b.wav"), ""},
      {Path("rate-768001.wav"),
       "its sample rate of 768001 Hz is past the 768000 Hz any sound uses"},
      {Path("rate-lie.wav"), "its sample rate of 89478485 Hz is past the 768000 Hz any sound uses"},
      {Path("65-channels.wav"), "it has 65 channels, more than 64"},
      {"concat:" + Path("short-stereo-44k.wav"), "no such file"},
      {"file:" + Path("short-stereo-44k.wav"), "no such file"},
      {Path("concat.mp3"), notSound},
      {Path("list.mp3"), notSound},
      {fifo, "it isn't a regular file"},
      {"/dev/null", "it isn't a regular file"},
      {dir_->path(), "it's a folder"},
      {Path("short-stereo-44k.wav"), "it takes too long to read", FfmpegReader::Clock::now()},
  };
  const std::string errPath = Path("reader-stderr.txt");
  const int saved = ::dup(2);
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(errFd, 0);
  ::dup2(errFd, 2);
  std::vector<std::string> reasons;
  for (const auto& c : cases) {
    auto reader = FfmpegReader::Open(c.path, c.deadline);
    reasons.push_back(reader.ok() ? "" : reader.status().message());
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(errFd);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(reasons[i], cases[i].reason) << cases[i].path;
  }
  EXPECT_EQ(zv::testing::ReadFile(errPath), "");
}

// Readers opened on several threads at once, one of them loading FFmpeg's
// libraries while the others wait for them (each test runs in a fresh
// process): every one reads the whole sound, the same samples.
TEST_F(FfmpegReaderTest, ReadersOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  const std::string path = Path("long-stereo-48k.flac");
  struct Result {
    std::string failure;
    bool native = true;
    int64_t frames = 0;
    std::vector<float> first;
  } results[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&path, &result = results[t]] {
      auto opened = FfmpegReader::Open(path, kNoDeadline);
      if (!opened.ok()) {
        result.failure = opened.status().message();
        return;
      }
      FfmpegReader* reader = opened->get();
      result.native = reader->native();
      AudioChunk chunk;
      Status error;
      while ((error = reader->Next(&chunk)).ok() && chunk.frames > 0) {
        if (result.first.empty()) {
          result.first.assign(chunk.channels[0], chunk.channels[0] + chunk.frames);
        }
        result.frames += chunk.frames;
      }
      result.failure = error.message();
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.failure, "");
    EXPECT_FALSE(r.native);
    EXPECT_EQ(r.frames, 48000 * 15);
    EXPECT_EQ(r.first, results[0].first);
    EXPECT_FALSE(r.first.empty());
  }
}

}  // namespace
}  // namespace zv::decode
