// The FFmpeg audio file, its reader and the mono resampler on real files
// made here with sox and ffmpeg: format, length, exact frames read (sample
// values checked where the codec is lossless), chunked reading, tags,
// damaged, hostile and non-audio files, and FFmpeg's silence on stderr.
#include "platform/linux/recognition/ffmpeg_audio_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "decode/ffmpeg_reader.h"
#include "tests/support/child_process.h"
#include "tests/support/wav_bytes.h"

namespace zv::platform {
namespace {

using decode::AudioChunk;
using decode::FfmpegReader;

using zv::testing::RunTool;
using zv::testing::TempDir;

// `name` found on PATH, or "" when it is not installed.
std::string Program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void Make(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = Program(program);
  ASSERT_FALSE(path.empty()) << program << " is not installed (scripts/deps)";
  const auto result = RunTool(path, args, {}, {}, std::chrono::seconds(60));
  ASSERT_TRUE(result.exit.exited && result.exit.status == 0)
      << program << " failed: " << result.err;
}

struct Lossless {
  std::string name;  // file name; the extension picks the format
  double rate;
  int channels;
  int64_t frames;
  std::vector<std::string> soxOptions;  // output options (bit depth)
};

struct Lossy {
  std::string name;
  double rate;
  int channels;
  int64_t frames;
  std::vector<std::string> ffmpegOptions;  // codec options
};

const Lossless kLossless[] = {
    {"short-stereo-44k.wav", 44100, 2, 44100 * 3, {}},
    {"long-mono-48k.wav", 48000, 1, 48000 * 13, {}},
    {"long-stereo-48k.flac", 48000, 2, 48000 * 15, {}},
    {"short-mono-44k.flac", 44100, 1, 110250, {}},
    {"24bit-stereo-44k.flac", 44100, 2, 44100, {"-b", "24"}},
    {"short-stereo-44k.aiff", 44100, 2, 30000, {}},
};

const Lossy kLossy[] = {
    {"long-stereo-44k.mp3", 44100, 2, 44100 * 14, {"-c:a", "libmp3lame", "-b:a", "128k"}},
    {"short-mono-48k.mp3", 48000, 1, 48000 * 5, {"-c:a", "libmp3lame", "-b:a", "96k"}},
    {"short-stereo-48k.m4a", 48000, 2, 48000 * 5, {"-c:a", "aac", "-b:a", "128k"}},
    {"long-mono-44k.m4a", 44100, 1, 44100 * 13, {"-c:a", "aac", "-b:a", "96k"}},
    {"short-mono-44k.ogg", 44100, 1, 44100 * 5, {"-c:a", "libvorbis", "-q:a", "4"}},
    {"long-stereo-48k.ogg", 48000, 2, 48000 * 14, {"-c:a", "libvorbis", "-q:a", "4"}},
    {"short-stereo-48k.opus", 48000, 2, 48000 * 4, {"-c:a", "libopus", "-b:a", "96k"}},
};

class FfmpegAudioFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const auto& f : kLossless) {
      const auto samples = zv::testing::ToneSamples(f.frames, f.channels, f.rate);
      const std::string raw = dir_->File(f.name + ".raw");
      std::ofstream(raw, std::ios::binary)
          .write(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
      std::vector<std::string> args = {
          "-t", "raw", "-r", std::to_string(int(f.rate)), "-e", "signed",
          "-b", "16",  "-c", std::to_string(f.channels),  "-L", raw};
      args.insert(args.end(), f.soxOptions.begin(), f.soxOptions.end());
      args.push_back(dir_->File(f.name));
      Make("sox", args);
    }
    for (const auto& f : kLossy) {
      std::vector<std::string> args = {
          "-nostdin",
          "-loglevel",
          "error",
          "-f",
          "lavfi",
          "-i",
          "sine=frequency=440:sample_rate=" + std::to_string(int(f.rate)) +
              ":duration=" + std::to_string(double(f.frames) / f.rate),
          "-ac",
          std::to_string(f.channels)};
      args.insert(args.end(), f.ffmpegOptions.begin(), f.ffmpegOptions.end());
      args.push_back(dir_->File(f.name));
      Make("ffmpeg", args);
    }
    Make("sox",
         {"-n", "-r", "44100", "-c", "2", "-b", "16", dir_->File("empty.wav"), "trim", "0", "0"});
    dir_->Write("notes.txt", "these are not sounds\n");
    // Damage: the header cut short, and files cut in the middle of their sound.
    const std::string wav = zv::testing::ReadFile(dir_->File("long-mono-48k.wav"));
    dir_->Write("header-only.wav", wav.substr(0, 30));
    dir_->Write("half.wav", wav.substr(0, wav.size() / 2));
    const std::string mp3 = zv::testing::ReadFile(dir_->File("long-stereo-44k.mp3"));
    dir_->Write("half.mp3", mp3.substr(0, mp3.size() / 2));
    Make("ffmpeg",
         {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100:duration=1", "-metadata", "title= A Title ",
          "-metadata", "artist=Someone", "-metadata", "genre=Rock; Pop/Jazz", "-metadata",
          "ISRC=GBAYE0000001", dir_->File("tagged.flac")});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Path(const std::string& name) { return dir_->File(name); }

  static TempDir* dir_;
};
TempDir* FfmpegAudioFileTest::dir_ = nullptr;

std::unique_ptr<FfmpegAudioFile> OpenOrFail(const std::string& path) {
  Error error;
  auto file = FfmpegAudioFile::Open(path, &error);
  EXPECT_TRUE(file) << error.description;
  return file;
}

// Reads `capacity` frames; fails the test on a read failure.
std::unique_ptr<PcmBuffer> ReadFrames(AudioFile& file, uint32_t capacity) {
  auto buffer = file.MakeBuffer(capacity);
  EXPECT_TRUE(buffer);
  if (!buffer) return nullptr;
  Error error;
  EXPECT_TRUE(file.Read(buffer.get(), &error)) << error.description;
  return buffer;
}

uint32_t Excerpt(const AudioFile& file) {
  const int64_t twelve = static_cast<int64_t>(file.processingFormat().sampleRate * 12.0);
  return static_cast<uint32_t>(std::min(std::max<int64_t>(file.length(), 1), twelve));
}

// Format and length exact; the excerpt read exactly, sample for sample.
TEST_F(FfmpegAudioFileTest, LosslessFilesReadExactly) {
  for (const auto& f : kLossless) {
    SCOPED_TRACE(f.name);
    auto file = OpenOrFail(Path(f.name));
    if (!file) continue;
    EXPECT_EQ(file->processingFormat().sampleRate, f.rate);
    EXPECT_EQ(file->processingFormat().channels, static_cast<uint32_t>(f.channels));
    EXPECT_EQ(file->length(), f.frames);
    const uint32_t capacity = Excerpt(*file);
    EXPECT_EQ(capacity, std::min<int64_t>(f.frames, int64_t(f.rate * 12)));
    auto buffer = ReadFrames(*file, capacity);
    if (!buffer) continue;
    ASSERT_EQ(buffer->frameLength(), capacity);
    const auto source = zv::testing::ToneSamples(f.frames, f.channels, f.rate);
    int64_t mismatches = 0;
    for (int c = 0; c < f.channels; ++c) {
      for (uint32_t i = 0; i < capacity; ++i) {
        mismatches += buffer->channel(c)[i] != source[i * f.channels + c] / 32768.0f;
      }
    }
    EXPECT_EQ(mismatches, 0);
    // A second read starts from the start again; a small buffer takes its first frames.
    auto small = ReadFrames(*file, 1000);
    if (!small) continue;
    EXPECT_EQ(small->frameLength(), 1000u);
    for (int c = 0; c < f.channels; ++c) {
      EXPECT_EQ(small->channel(c)[0], source[c] / 32768.0f);
      EXPECT_EQ(small->channel(c)[999], source[999 * f.channels + c] / 32768.0f);
    }
  }
}

// Dominant frequency by zero crossings, in hertz.
double ToneOf(const float* samples, uint32_t from, uint32_t to, double rate) {
  int crossings = 0;
  for (uint32_t i = from + 1; i < to; ++i) crossings += (samples[i - 1] < 0) != (samples[i] < 0);
  return crossings / 2.0 / ((to - from) / rate);
}

// Format exact, length within one codec frame of the source, and exactly
// the frames asked for (all there are for a short file), holding the tone.
TEST_F(FfmpegAudioFileTest, LossyFilesReadTheFramesAsked) {
  for (const auto& f : kLossy) {
    SCOPED_TRACE(f.name);
    auto file = OpenOrFail(Path(f.name));
    if (!file) continue;
    EXPECT_EQ(file->processingFormat().sampleRate, f.rate);
    EXPECT_EQ(file->processingFormat().channels, static_cast<uint32_t>(f.channels));
    EXPECT_NEAR(file->length(), f.frames, 1152) << "reported " << file->length();
    const uint32_t capacity = Excerpt(*file);
    auto buffer = ReadFrames(*file, capacity);
    if (!buffer) continue;
    if (f.frames > f.rate * 12) {
      EXPECT_EQ(buffer->frameLength(), capacity);
      EXPECT_EQ(capacity, static_cast<uint32_t>(f.rate * 12));
    } else {
      EXPECT_NEAR(buffer->frameLength(), file->length(), 1152);
    }
    const uint32_t frames = buffer->frameLength();
    for (int c = 0; c < f.channels; ++c) {
      EXPECT_NEAR(ToneOf(buffer->channel(c), frames / 4, frames * 3 / 4, f.rate), 440.0, 5.0);
    }
  }
}

TEST_F(FfmpegAudioFileTest, EmptyFile) {
  auto file = OpenOrFail(Path("empty.wav"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->length(), 0);
  EXPECT_EQ(file->processingFormat().channels, 2u);
  auto buffer = ReadFrames(*file, Excerpt(*file));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->frameCapacity(), 1u);
  EXPECT_EQ(buffer->frameLength(), 0u);
}

// A file cut in the middle of its sound gives the frames that are there.
TEST_F(FfmpegAudioFileTest, TruncatedFilesGiveWhatIsThere) {
  auto wav = OpenOrFail(Path("half.wav"));
  ASSERT_TRUE(wav);
  auto buffer = ReadFrames(*wav, Excerpt(*wav));
  ASSERT_TRUE(buffer);
  const int64_t present = (zv::testing::ReadFile(Path("half.wav")).size() - 44) / 2;
  EXPECT_NEAR(buffer->frameLength(), present, 1);
  const auto source = zv::testing::ToneSamples(48000 * 13, 1, 48000);
  EXPECT_EQ(buffer->channel(0)[buffer->frameLength() - 1],
            source[buffer->frameLength() - 1] / 32768.0f);

  auto mp3 = OpenOrFail(Path("half.mp3"));
  ASSERT_TRUE(mp3);
  auto decoded = ReadFrames(*mp3, 44100 * 12);
  ASSERT_TRUE(decoded);
  EXPECT_NEAR(decoded->frameLength(), 44100 * 7, 44100 * 0.2);
}

// Files that cannot be opened: the description names the file and the
// trouble, and FFmpeg itself writes nothing to standard error.
TEST_F(FfmpegAudioFileTest, OpenFailures) {
  struct Case {
    std::string path;
    std::string description;
  } cases[] = {
      {Path("missing.mp3"), "can't open \"" + Path("missing.mp3") + "\": no such file"},
      {Path("notes.txt"),
       "can't open \"" + Path("notes.txt") + "\": it isn't a sound file, or it's damaged"},
      {Path("header-only.wav"),
       "can't open \"" + Path("header-only.wav") + "\": it isn't a sound file, or it's damaged"},
      {dir_->path(), "can't open \"" + dir_->path() + "\": "},
  };
  // Standard error goes to a file while FFmpeg works.
  const std::string errPath = Path("stderr.txt");
  const int saved = ::dup(2);
  const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(errFd, 0);
  ::dup2(errFd, 2);
  std::vector<Error> errors;
  std::vector<bool> opened;
  for (const auto& c : cases) {
    Error error;
    opened.push_back(FfmpegAudioFile::Open(c.path, &error) != nullptr);
    errors.push_back(error);
  }
  ::dup2(saved, 2);
  ::close(saved);
  ::close(errFd);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_FALSE(opened[i]);
    EXPECT_EQ(errors[i].description.substr(0, cases[i].description.size()), cases[i].description);
    EXPECT_NE(errors[i].code, 0);
  }
  EXPECT_EQ(zv::testing::ReadFile(errPath), "");
}

constexpr auto kNoDeadline = FfmpegReader::Deadline::max();

// The reader hands out the whole sound chunk by chunk, each chunk no larger
// than a codec frame, and starts again from the start on Rewind.
TEST_F(FfmpegAudioFileTest, ReaderGivesTheSoundInChunks) {
  for (const auto& f : kLossless) {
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

TEST_F(FfmpegAudioFileTest, ReaderReadsTags) {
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
TEST_F(FfmpegAudioFileTest, ReaderRefusesWhatIsNotAPlainSoundFile) {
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
TEST_F(FfmpegAudioFileTest, ReadersOnSeveralThreadsAtOnce) {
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

// A header that claims 2^32 - 1 frames past the end of an 8 KB file: the
// excerpt holds what is there, and the buffer grew only that far.
TEST_F(FfmpegAudioFileTest, AClaimedLengthSizesNothing) {
  const auto samples = zv::testing::ToneSamples(4000, 1, 48000);
  dir_->Write("long-claims.wav",
              zv::testing::WavBytes(48000, 1, samples, 0xFFFFFFFFu, 0xFFFFFFF0u));
  auto file = OpenOrFail(Path("long-claims.wav"));
  ASSERT_TRUE(file);
  EXPECT_GT(file->length(), 48000 * 12);
  auto buffer = ReadFrames(*file, Excerpt(*file));
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->frameCapacity(), 48000u * 12);
  EXPECT_EQ(buffer->frameLength(), 4000u);
  EXPECT_EQ(buffer->channel(0)[3999], samples[3999] / 32768.0f);
}

}  // namespace
}  // namespace zv::platform
