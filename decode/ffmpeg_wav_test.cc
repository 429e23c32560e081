// WAV files read by the reader itself against the same files read by
// FFmpeg: one table of files written byte by byte (sample formats, rates,
// channel counts, odd sizes, the extensible format, tags, and headers that
// depart from the plain layout), each read both ways and compared bit for
// bit: the decoded samples chunk by chunk, what the mono resampler makes of
// them, the length, the tags, and for a file that fails, the reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "decode/ffmpeg_reader.h"
#include "decode/ffmpeg_resampler.h"
#include "tests/support/child_process.h"
#include "tests/support/sound_files.h"

namespace zv::decode {
namespace {

using zv::testing::TempDir;

void Put16(std::string* out, uint32_t v) {
  for (int i = 0; i < 2; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Chunk {
  Chunk(std::string id, std::string body, std::optional<uint32_t> claimed = std::nullopt)
      : id(std::move(id)), body(std::move(body)), claimed(claimed) {}
  std::string id;
  std::string body;
  std::optional<uint32_t> claimed;  // a size field other than the body's
};

// A RIFF/WAVE file of `chunks`, each padded to an even size.
std::string Riff(const std::vector<Chunk>& chunks) {
  std::string body = "WAVE";
  for (const auto& c : chunks) {
    body += c.id;
    Put32(&body, c.claimed.value_or(static_cast<uint32_t>(c.body.size())));
    body += c.body;
    if (c.body.size() % 2) body.push_back('\0');
  }
  std::string out = "RIFF";
  Put32(&out, static_cast<uint32_t>(body.size()));
  return out + body;
}

enum class Sample { kU8, kS16, kS24, kS32, kF32, kF64 };

int BytesOf(Sample s) {
  switch (s) {
    case Sample::kU8:
      return 1;
    case Sample::kS16:
      return 2;
    case Sample::kS24:
      return 3;
    case Sample::kS32:
    case Sample::kF32:
      return 4;
    case Sample::kF64:
      return 8;
  }
  return 0;
}

bool IsFloat(Sample s) { return s == Sample::kF32 || s == Sample::kF64; }

struct Format {
  Format(Sample sample, int channels, uint32_t rate, bool extensible = false, int validBits = 0,
         int blockAlign = -1, std::string extra = "")
      : sample(sample),
        channels(channels),
        rate(rate),
        extensible(extensible),
        validBits(validBits),
        blockAlign(blockAlign),
        extra(std::move(extra)) {}
  Sample sample;
  int channels;
  uint32_t rate;
  bool extensible;
  int validBits;      // extensible: 0 for the container's
  int blockAlign;     // -1: channels * bytes
  std::string extra;  // codec data after the format
};

std::string FmtBody(const Format& f) {
  const int bytes = BytesOf(f.sample);
  const int block = f.blockAlign >= 0 ? f.blockAlign : f.channels * bytes;
  const uint32_t tag = IsFloat(f.sample) ? 3 : 1;
  std::string out;
  Put16(&out, f.extensible ? 0xFFFE : tag);
  Put16(&out, f.channels);
  Put32(&out, f.rate);
  Put32(&out, f.rate * block);
  Put16(&out, block);
  Put16(&out, bytes * 8);
  if (f.extensible) {
    Put16(&out, static_cast<uint32_t>(22 + f.extra.size()));
    Put16(&out, f.validBits ? f.validBits : bytes * 8);
    Put32(&out, f.channels == 2 ? 3 : 0);  // front left and right, or none
    Put32(&out, tag);
    out += std::string("\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 12);
  } else if (!f.extra.empty()) {
    Put16(&out, static_cast<uint32_t>(f.extra.size()));
  }
  return out + f.extra;
}

// `frames` frames of a seeded noisy tone in the format's samples, with the
// format's extremes among them.
std::string SampleBytes(const Format& f, int64_t frames, uint32_t seed = 1) {
  std::string out;
  uint32_t noise = seed;
  for (int64_t i = 0; i < frames; ++i) {
    for (int c = 0; c < f.channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      double v = 0.6 * std::sin(2 * M_PI * (220.0 + 70.0 * c) * i / f.rate) +
                 ((noise >> 8) / 16777216.0 - 0.5) * 0.5;
      if (i % 997 == 3) v = 1.0;
      if (i % 997 == 5) v = -1.0;
      v = std::max(-1.0, std::min(1.0, v));
      switch (f.sample) {
        case Sample::kU8:
          out.push_back(static_cast<char>(std::lrint(v * 127.5 + 127.5)));
          break;
        case Sample::kS16:
          Put16(&out, static_cast<uint32_t>(std::max(-32768L, std::lrint(v * 32768))));
          break;
        case Sample::kS24: {
          const auto s = static_cast<uint32_t>(std::max(-8388608L, std::lrint(v * 8388608)));
          for (int b = 0; b < 3; ++b) out.push_back(static_cast<char>((s >> (8 * b)) & 0xff));
          break;
        }
        case Sample::kS32:
          Put32(&out,
                static_cast<uint32_t>(std::max<int64_t>(INT32_MIN, std::llrint(v * 2147483648.0))));
          break;
        case Sample::kF32: {
          const float x = static_cast<float>(v * 1.25);  // floats may pass full scale
          uint32_t bits;
          std::memcpy(&bits, &x, 4);
          Put32(&out, bits);
          break;
        }
        case Sample::kF64: {
          const double x = v * 1.25;
          uint64_t bits;
          std::memcpy(&bits, &x, 8);
          Put32(&out, static_cast<uint32_t>(bits));
          Put32(&out, static_cast<uint32_t>(bits >> 32));
          break;
        }
      }
    }
  }
  return out;
}

// A plain file: format, then the sound.
std::string Plain(const Format& f, int64_t frames) {
  return Riff({{"fmt ", FmtBody(f)}, {"data", SampleBytes(f, frames)}});
}

std::string Info(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = "INFO";
  for (const auto& [key, value] : entries) {
    out += key;
    Put32(&out, static_cast<uint32_t>(value.size()));
    out += value;
    if (value.size() % 2) out.push_back('\0');
  }
  return out;
}

struct Case {
  std::string name;
  std::string bytes;
  bool native;  // read by the reader itself (else by FFmpeg)
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // Every sample format, plain and extensible, at the usual rates.
  for (Sample s :
       {Sample::kU8, Sample::kS16, Sample::kS24, Sample::kS32, Sample::kF32, Sample::kF64}) {
    const std::string n = "format-" + std::to_string(BytesOf(s) * 8) + (IsFloat(s) ? "f" : "i");
    cases.push_back({n, Plain({s, 2, 44100}, 30000), true});
    cases.push_back({n + "-mono-48k", Plain({s, 1, 48000}, 20011), true});
    if (s != Sample::kU8) {
      cases.push_back({n + "-extensible", Plain({s, 2, 44100, true}, 15000), true});
    }
  }
  // Rates and channel counts, sizes that are no multiple of a chunk.
  for (uint32_t rate : {8000u, 11025u, 22050u, 32000u, 88200u, 96000u, 192000u, 768000u}) {
    cases.push_back({"rate-" + std::to_string(rate), Plain({Sample::kS16, 2, rate}, 9001), true});
  }
  for (int channels : {3, 4, 5, 6, 7, 8, 11, 16, 24, 64}) {
    cases.push_back({"channels-" + std::to_string(channels),
                     Plain({Sample::kS16, channels, 48000}, 3001), true});
  }
  cases.push_back({"one-frame", Plain({Sample::kS16, 1, 44100}, 1), true});
  cases.push_back({"24-bit-in-24-valid-20", Plain({Sample::kS24, 2, 44100, true, 20}, 5000), true});
  // A sound chunk of an odd size, padded, then tags: u8 mono.
  {
    const Format f{Sample::kU8, 1, 22050};
    cases.push_back({"odd-size-then-tags",
                     Riff({{"fmt ", FmtBody(f)},
                           {"data", SampleBytes(f, 4097)},
                           {"LIST", Info({{"INAM", "Odd One"}, {"IART", "Someone"}})}}),
                     true});
  }
  // A partial frame at the end of the sound chunk is dropped.
  {
    const Format f{Sample::kS16, 2, 44100};
    cases.push_back(
        {"partial-last-frame",
         Riff({{"fmt ", FmtBody(f)}, {"data", SampleBytes(f, 5000) + std::string(3, '\x11')}}),
         true});
  }
  // Tags before the sound: Latin-1 text, padding, genres, a repeated key,
  // ISRC, and chunks of no interest around them.
  {
    const Format f{Sample::kS16, 2, 44100};
    cases.push_back({"tags-latin1",
                     Riff({{"fmt ", FmtBody(f)},
                           {"LIST", Info({{"INAM", "Caf\xe9 du Monde "},
                                          {"IART", "First"},
                                          {"IART", "  \xc9milie  "},
                                          {"IGNR", "Rock; Pop/Jazz"},
                                          {"ISRC", "GBAYE0000001"},
                                          {"ICMT", "a comment"}})},
                           {"junk", std::string(13, 'j')},
                           {"fact", std::string("\x10\x27\x00\x00", 4)},
                           {"data", SampleBytes(f, 7000)}}),
                     true});
    cases.push_back({"tags-utf8",
                     Riff({{"fmt ", FmtBody(f)},
                           {"data", SampleBytes(f, 7000)},
                           {"LIST", Info({{"INAM", "\xc3\x89t\xc3\xa9"}, {"IGNR", "  "}})}}),
                     true});
    cases.push_back(
        {"list-not-info",
         Riff({{"fmt ", FmtBody(f)}, {"LIST", "adtlsome labels"}, {"data", SampleBytes(f, 7000)}}),
         true});
    cases.push_back(
        {"data-before-fmt", Riff({{"data", SampleBytes(f, 6000)}, {"fmt ", FmtBody(f)}}), true});
  }
  // Departures from the plain layout: FFmpeg reads these, and the reader
  // must give exactly what FFmpeg gives.
  {
    const Format f{Sample::kS16, 2, 44100};
    const std::string sound = SampleBytes(f, 6000);
    cases.push_back({"no-fmt", Riff({{"data", sound}}), false});
    cases.push_back({"no-data", Riff({{"fmt ", FmtBody(f)}}), false});
    cases.push_back(
        {"zero-block-align",
         Riff({{"fmt ", FmtBody({Sample::kS16, 2, 44100, false, 0, 0})}, {"data", sound}}), false});
    cases.push_back(
        {"block-align-mismatch",
         Riff({{"fmt ", FmtBody({Sample::kS16, 2, 44100, false, 0, 6})}, {"data", sound}}), false});
    cases.push_back({"huge-chunk-before-data",
                     Riff({{"fmt ", FmtBody(f)}, {"junk", "abcd", 0xFFFFFFF0u}, {"data", sound}}),
                     false});
    cases.push_back(
        {"data-past-the-end", Riff({{"fmt ", FmtBody(f)}, {"data", sound, 1u << 30}}), false});
    cases.push_back(
        {"data-no-length", Riff({{"fmt ", FmtBody(f)}, {"data", sound, 0xFFFFFFFFu}}), false});
    cases.push_back({"data-zero-length", Riff({{"fmt ", FmtBody(f)}, {"data", sound, 0u}}), false});
    cases.push_back(
        {"two-data-chunks", Riff({{"fmt ", FmtBody(f)}, {"data", sound}, {"data", sound}}), false});
    cases.push_back(
        {"two-fmt-chunks",
         Riff({{"fmt ", FmtBody(f)}, {"fmt ", FmtBody({Sample::kS16, 1, 8000})}, {"data", sound}}),
         false});
    cases.push_back({"codec-data",
                     Riff({{"fmt ", FmtBody({Sample::kS32, 2, 44100, false, 0, -1,
                                             std::string("\x01\x00", 2)})},
                           {"data", SampleBytes({Sample::kS32, 2, 44100}, 3000)}}),
                     false});
    cases.push_back({"24-valid-in-32",
                     Riff({{"fmt ", FmtBody({Sample::kS32, 2, 44100, true, 24})},
                           {"data", SampleBytes({Sample::kS32, 2, 44100}, 3000)}}),
                     false});
    cases.push_back({"rate-768001", Plain({Sample::kS16, 1, 768001}, 2000), false});
    cases.push_back({"rate-zero", Plain({Sample::kS16, 1, 0}, 2000), false});
    cases.push_back({"65-channels", Plain({Sample::kS16, 65, 8000}, 10), false});
    cases.push_back({"less-than-a-frame",
                     Riff({{"fmt ", FmtBody(f)}, {"data", std::string(3, '\x01')}}), false});
    cases.push_back({"info-entry-overruns",
                     Riff({{"fmt ", FmtBody(f)},
                           {"LIST", "INFOINAM" + std::string("\x40\x00\x00\x00", 4) + "short"},
                           {"data", sound}}),
                     false});
    cases.push_back({"info-key-other-case",
                     Riff({{"fmt ", FmtBody(f)},
                           {"LIST", Info({{"inam", "lower"}, {"INAM", "upper"}})},
                           {"data", sound}}),
                     false});
    cases.push_back({"id3-chunk",
                     Riff({{"fmt ", FmtBody(f)},
                           {"data", sound},
                           {"id3 ", std::string("ID3\x03\x00\x00\x00\x00\x00\x00", 10)}}),
                     false});
    std::string burst = sound;
    std::memcpy(&burst[4000], "\x72\xF8\x1F\x4E", 4);
    cases.push_back({"iec61937-sync", Riff({{"fmt ", FmtBody(f)}, {"data", burst}}), false});
    // DTS sync words: at even offsets of the sound they are FFmpeg's to
    // probe; straddling two samples (odd offsets) they are chance patterns
    // of the music, and the file is read here all the same.
    for (const char* sync : {"\x7F\xFE\x80\x01", "\xFF\x1F\x00\xE8"}) {
      for (const int parity : {0, 1}) {
        std::string words = sound;
        for (size_t at = 1000; at + 4 < words.size(); at += 2048) {
          std::memcpy(&words[at + static_cast<size_t>(parity)], sync, 4);
        }
        const std::string name = std::string("dts-sync-") + (sync[0] == '\x7F' ? "16" : "14") +
                                 (parity ? "-odd" : "-even");
        cases.push_back({name, Riff({{"fmt ", FmtBody(f)}, {"data", words}}), parity == 1});
      }
    }
    std::string cut = Plain(f, 6000);
    cases.push_back({"header-cut", cut.substr(0, 40), false});
    cases.push_back({"sound-cut", cut.substr(0, cut.size() - 1001), false});
  }
  return cases;
}

// What a reader makes of a file: its reason if it fails, else its format,
// length, tags, chunks and mono samples at 8 kHz.
struct Reading {
  bool native = false;
  std::string failure;
  int rate = 0, channels = 0;
  int64_t length = 0;
  AudioTags tags;
  std::vector<int> chunkFrames;
  std::vector<std::vector<float>> planes;
  std::vector<float> mono;
};

Reading Read(const std::string& path, FfmpegReader::Decoding decoding) {
  Reading r;
  auto opened = FfmpegReader::Open(path, FfmpegReader::Deadline::max(), decoding);
  if (!opened.ok()) {
    r.failure = "can't open: " + opened.status().message();
    return r;
  }
  FfmpegReader* reader = opened->get();
  r.native = reader->native();
  r.rate = reader->sampleRate();
  r.channels = reader->channels();
  r.length = reader->headerLength();
  r.tags = reader->tags();
  r.planes.resize(r.channels);
  auto mono = MonoResampler::Make(r.rate, r.channels, 8000);
  Status error;
  AudioChunk chunk;
  while ((error = reader->Next(&chunk)).ok() && chunk.frames > 0) {
    r.chunkFrames.push_back(chunk.frames);
    for (int c = 0; c < r.channels; ++c) {
      r.planes[c].insert(r.planes[c].end(), chunk.channels[c], chunk.channels[c] + chunk.frames);
    }
    if (mono.ok() && !(error = (*mono)->Push(chunk.channels, chunk.frames, &r.mono)).ok()) break;
  }
  Status flushed;
  if (!error.ok()) {
    r.failure = "can't read: " + error.message();
  } else if (!mono.ok()) {
    r.failure = "can't resample: " + mono.status().message();
  } else if (!(flushed = (*mono)->Flush(&r.mono)).ok()) {
    r.failure = "can't flush: " + flushed.message();
  }
  return r;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

TEST(WavReading, SameAsFfmpegBitForBit) {
  TempDir dir;
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write(c.name + ".wav", c.bytes);
    const Reading here = Read(path, FfmpegReader::Decoding::kAny);
    const Reading ffmpeg = Read(path, FfmpegReader::Decoding::kFfmpegOnly);
    EXPECT_FALSE(ffmpeg.native);
    EXPECT_EQ(here.native, c.native);
    EXPECT_EQ(here.failure, ffmpeg.failure);
    EXPECT_EQ(here.rate, ffmpeg.rate);
    EXPECT_EQ(here.channels, ffmpeg.channels);
    EXPECT_EQ(here.length, ffmpeg.length);
    EXPECT_EQ(here.tags.title, ffmpeg.tags.title);
    EXPECT_EQ(here.tags.artist, ffmpeg.tags.artist);
    EXPECT_EQ(here.tags.isrc, ffmpeg.tags.isrc);
    EXPECT_EQ(here.tags.genres, ffmpeg.tags.genres);
    EXPECT_EQ(here.chunkFrames, ffmpeg.chunkFrames);
    ASSERT_EQ(here.planes.size(), ffmpeg.planes.size());
    for (size_t ch = 0; ch < here.planes.size(); ++ch) {
      EXPECT_TRUE(SameBits(here.planes[ch], ffmpeg.planes[ch])) << "channel " << ch;
    }
    EXPECT_TRUE(SameBits(here.mono, ffmpeg.mono));
    if (c.native) {
      // Read here means sound came out, not just the same failure.
      EXPECT_EQ(here.failure, "");
      ASSERT_GT(here.planes.size(), 0u);
      EXPECT_GT(here.planes[0].size(), 0u);
    }
  }
}

// A real DTS stream carried as 16-bit stereo PCM, as on DTS audio CDs:
// with its words where FFmpeg looks for them (from the sound's first byte)
// FFmpeg decodes it as DTS and the reader leaves the file to FFmpeg; moved
// by one byte, so that every sync word straddles two samples, FFmpeg reads
// plain PCM, and so does the reader, with the same samples.
TEST(WavReading, CarriedDtsIsFfmpegsOnlyWhereItsWordsAlign) {
  TempDir dir;
  const std::string dts = dir.File("tone.dts");
  zv::testing::Make("ffmpeg", {"-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=44100:duration=2", "-ac", "2",
                               "-c:a", "dca", "-strict", "-2", "-f", "dts", "-y", dts});
  const std::string stream = zv::testing::ReadFile(dts);
  ASSERT_GT(stream.size(), 16384u);
  const Format f{Sample::kS16, 2, 44100};
  for (const size_t shift : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(shift);
    std::string sound = std::string(shift, '\0') + stream;
    sound.resize(sound.size() & ~size_t{3});  // whole frames
    const std::string path = dir.Write("carried-" + std::to_string(shift) + ".wav",
                                       Riff({{"fmt ", FmtBody(f)}, {"data", sound}}));
    const Reading here = Read(path, FfmpegReader::Decoding::kAny);
    const Reading ffmpeg = Read(path, FfmpegReader::Decoding::kFfmpegOnly);
    EXPECT_EQ(here.native, shift == 1);
    EXPECT_EQ(here.failure, "");
    EXPECT_EQ(ffmpeg.failure, "");
    EXPECT_EQ(here.chunkFrames, ffmpeg.chunkFrames);
    EXPECT_TRUE(SameBits(here.mono, ffmpeg.mono));
    if (shift == 0) {
      // FFmpeg decoded DTS, not the PCM the header describes: other chunks.
      EXPECT_NE(ffmpeg.chunkFrames.front(), 4096 / 4);
    }
  }
}

// A plain WAV file cut short after it was opened, in the middle of a frame
// (the reader reads ahead several chunks at a time): the reader hands out
// the whole frames still there, the same samples as before the cut, in
// chunks of the usual size, and then ends.
TEST(WavReading, CutShortAfterOpeningEndsAtTheLastWholeFrame) {
  TempDir dir;
  const Format f{Sample::kS16, 2, 44100};
  constexpr int64_t kFrames = 40000, kLeft = 7777;
  const std::string bytes = Plain(f, kFrames);
  const std::string path = dir.Write("cut.wav", bytes);
  const Reading whole = Read(path, FfmpegReader::Decoding::kAny);
  ASSERT_TRUE(whole.native);
  ASSERT_EQ(whole.planes[0].size(), static_cast<size_t>(kFrames));

  auto opened = FfmpegReader::Open(path, FfmpegReader::Deadline::max());
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  const auto dataOffset = static_cast<off_t>(bytes.size() - kFrames * 4);
  ASSERT_EQ(::truncate(path.c_str(), dataOffset + kLeft * 4 + 3), 0);
  std::vector<int> chunks;
  std::vector<std::vector<float>> planes(2);
  AudioChunk chunk;
  Status error;
  while ((error = (*opened)->Next(&chunk)).ok() && chunk.frames > 0) {
    chunks.push_back(chunk.frames);
    for (int c = 0; c < 2; ++c) {
      planes[c].insert(planes[c].end(), chunk.channels[c], chunk.channels[c] + chunk.frames);
    }
  }
  ASSERT_TRUE(error.ok()) << error.message();
  std::vector<int> expected(kLeft / 1024, 1024);
  expected.push_back(kLeft % 1024);
  EXPECT_EQ(chunks, expected);
  for (int c = 0; c < 2; ++c) {
    const std::vector<float> before(whole.planes[c].begin(), whole.planes[c].begin() + kLeft);
    EXPECT_TRUE(SameBits(planes[c], before)) << "channel " << c;
  }
}

// The tags of a WAV file read here, as FFmpeg's rules give them: Latin-1
// text made UTF-8, trimmed, the last of a repeated key, genres split.
TEST(WavReading, TagsAsFfmpegGivesThem) {
  TempDir dir;
  for (const auto& c : Cases()) {
    if (c.name != "tags-latin1") continue;
    const Reading r = Read(dir.Write("t.wav", c.bytes), FfmpegReader::Decoding::kAny);
    ASSERT_TRUE(r.native);
    EXPECT_EQ(r.tags.title, "Caf\xc3\xa9 du Monde");
    EXPECT_EQ(r.tags.artist, "\xc3\x89milie");
    EXPECT_EQ(r.tags.isrc, "GBAYE0000001");
    EXPECT_EQ(r.tags.genres, (std::vector<std::string>{"Rock", "Pop", "Jazz"}));
    return;
  }
  FAIL() << "no tagged case";
}

}  // namespace
}  // namespace zv::decode
