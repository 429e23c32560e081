// The FFmpeg audio file on real files made here with sox and ffmpeg:
// format, length, exact frames read (sample values checked where the codec
// is lossless), damaged and non-audio files, and FFmpeg's silence on
// stderr. The reader under it has its own tests (decode/ffmpeg_reader_test.cc).
#include "platform/linux/recognition/ffmpeg_audio_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "decode/ffmpeg_resampler.h"
#include "fingerprint/fingerprint.h"
#include "platform/linux/recognition/recognition_signature.h"
#include "tests/support/child_process.h"
#include "tests/support/sound_files.h"
#include "tests/support/wav_bytes.h"

namespace zv::platform {
namespace {

using zv::testing::LosslessFiles;
using zv::testing::Make;
using zv::testing::MakeLosslessFiles;
using zv::testing::TempDir;

struct Lossy {
  std::string name;
  double rate;
  int channels;
  int64_t frames;
  std::vector<std::string> ffmpegOptions;  // codec options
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
    MakeLosslessFiles(dir_);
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
  EXPECT_TRUE(file.Read(buffer.get(), capacity, &error)) << error.description;
  return buffer;
}

uint32_t Excerpt(const AudioFile& file) {
  const int64_t twelve = static_cast<int64_t>(file.processingFormat().sampleRate * 12.0);
  return static_cast<uint32_t>(std::min(std::max<int64_t>(file.length(), 1), twelve));
}

// Format and length exact; the excerpt read exactly, sample for sample.
TEST_F(FfmpegAudioFileTest, LosslessFilesReadExactly) {
  for (const auto& f : LosslessFiles()) {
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
  }
}

// The excerpt read in slices through one buffer, as zv-shazam reads it, is
// the excerpt read whole, bit for bit, whatever the slices (some cut
// decoded chunks in two); so are its samples resampled to the
// fingerprint's rate slice by slice, and its signature, whatever the
// generator was told to expect (the frames to come, none, too few, too
// many). Past the end of a file a read gives no frames.
TEST_F(FfmpegAudioFileTest, SlicedReadsGiveTheWholeExcerpt) {
  std::vector<std::string> names;
  for (const auto& f : LosslessFiles()) names.push_back(f.name);
  for (const auto& f : kLossy) names.push_back(f.name);
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto whole = OpenOrFail(Path(name));
    if (!whole) continue;
    const ProcessingFormat format = whole->processingFormat();
    const uint32_t capacity = Excerpt(*whole);
    auto excerpt = ReadFrames(*whole, capacity);
    if (!excerpt) continue;
    const uint32_t frames = excerpt->frameLength();
    // The samples at the fingerprint's rate, the buffers pushed in turn.
    using Resampler = std::unique_ptr<decode::MonoResampler>;
    auto resampler = [&] {
      auto made = decode::MonoResampler::Make(format.sampleRate, static_cast<int>(format.channels),
                                              fingerprint::kSampleRate);
      EXPECT_TRUE(made.ok());
      return made.ok() ? std::move(*made) : nullptr;
    };
    auto push = [&](const Resampler& to, const PcmBuffer& buffer, std::vector<float>* out) {
      std::vector<const float*> planes;
      for (uint32_t c = 0; c < format.channels; ++c) planes.push_back(buffer.channel(c));
      EXPECT_TRUE(to->Push(planes.data(), static_cast<int>(buffer.frameLength()), out).ok());
    };
    const Resampler wholeResampler = resampler();
    if (!wholeResampler) continue;
    std::vector<float> wholeSamples;
    push(wholeResampler, *excerpt, &wholeSamples);
    auto generator = MakeSignatureGenerator();
    Error error;
    ASSERT_TRUE(generator->Append(*excerpt, &error)) << error.description;
    auto wholeSignature =
        std::dynamic_pointer_cast<const FingerprintSignature>(generator->signature());
    ASSERT_TRUE(wholeSignature);

    struct Sliced {
      uint32_t slice;
      int64_t expected;  // the frames the generator is told of (-1: none)
    };
    const Sliced cases[] = {
        {999, capacity}, {8192, -1}, {8192, capacity}, {30011, 1}, {30011, 4 * int64_t{capacity}}};
    for (const Sliced& c : cases) {
      const uint32_t slice = c.slice;
      SCOPED_TRACE(std::to_string(slice) + " frames a slice, told of " +
                   std::to_string(c.expected));
      auto file = OpenOrFail(Path(name));
      const Resampler slicedResampler = resampler();
      if (!file || !slicedResampler) continue;
      auto buffer = file->MakeBuffer(slice);
      ASSERT_TRUE(buffer);
      auto sliced = MakeSignatureGenerator();
      if (c.expected >= 0) sliced->Expect(static_cast<uint32_t>(c.expected), format.sampleRate);
      std::vector<float> samples;
      uint32_t read = 0;
      int64_t mismatches = 0;
      while (read < capacity) {
        const uint32_t want = std::min(slice, capacity - read);
        ASSERT_TRUE(file->Read(buffer.get(), want, &error)) << error.description;
        const uint32_t got = buffer->frameLength();
        for (uint32_t c = 0; c < format.channels; ++c) {
          for (uint32_t i = 0; i < got && read + i < frames; ++i) {
            mismatches += buffer->channel(c)[i] != excerpt->channel(c)[read + i];
          }
        }
        push(slicedResampler, *buffer, &samples);
        ASSERT_TRUE(sliced->Append(*buffer, &error)) << error.description;
        read += got;
        if (got < want) break;
      }
      EXPECT_EQ(read, frames);
      EXPECT_EQ(mismatches, 0);
      if (frames < capacity) {  // the file ended: nothing more
        ASSERT_TRUE(file->Read(buffer.get(), slice, &error));
        EXPECT_EQ(buffer->frameLength(), 0u);
      }

      ASSERT_EQ(samples.size(), wholeSamples.size());
      EXPECT_EQ(std::memcmp(samples.data(), wholeSamples.data(), samples.size() * sizeof(float)),
                0);
      auto signature = std::dynamic_pointer_cast<const FingerprintSignature>(sliced->signature());
      ASSERT_TRUE(signature);
      EXPECT_EQ(signature->duration(), wholeSignature->duration());
      const fingerprint::Query& a = signature->query();
      const fingerprint::Query& b = wholeSignature->query();
      EXPECT_EQ(a.loudness, b.loudness);
      ASSERT_EQ(a.pairs.size(), b.pairs.size());
      EXPECT_EQ(std::memcmp(a.pairs.data(), b.pairs.data(),
                            a.pairs.size() * sizeof(fingerprint::QueryPair)),
                0);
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
