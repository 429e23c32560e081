#include "decode/ffmpeg_wav.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace zv::decode {
namespace {

constexpr int kMaxRate = 768000;
constexpr int kMaxChannels = 64;
// FFmpeg's WAV packets hold this many bytes, in whole frames (at least one).
constexpr int kPacketBytes = 4096;
// How far into the sound FFmpeg looks for compressed audio carried as PCM:
// 32 packets of probing, more than the 64 KB of its IEC 61937 check.
constexpr int64_t kCarriedAudioScan = 32 * kPacketBytes;
// Headers past these sizes are no plain file's.
constexpr uint32_t kMaxFmtBytes = 4096;
constexpr uint32_t kMaxInfoBytes = 1 << 20;
constexpr int kMaxChunks = 4096;

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint64_t U64(const uint8_t* p) { return U32(p) | static_cast<uint64_t>(U32(p + 4)) << 32; }

bool Is(const uint8_t* p, const char (&fourcc)[5]) { return std::memcmp(p, fourcc, 4) == 0; }

// Exactly `n` bytes at `offset`, or false.
bool ReadAt(int fd, int64_t offset, size_t n, std::vector<uint8_t>* out) {
  out->resize(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out->data() + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The format chunk of a plain file: PCM or float, in the basic or the
// extensible layout, with no codec data, a block size that matches.
bool ReadFormat(const std::vector<uint8_t>& f, WavSound* sound) {
  if (f.size() < 16) return false;
  uint32_t tag = U16(&f[0]);
  const int channels = U16(&f[2]);
  const uint32_t rate = U32(&f[4]);
  const int blockAlign = U16(&f[12]);
  int bits = U16(&f[14]);
  if (f.size() >= 18) {
    size_t extra = std::min<size_t>(f.size() - 18, U16(&f[16]));
    if (tag == 0xFFFE) {
      if (extra < 22) return false;
      // The sub-format's GUID: a format tag on the base GUID
      // xxxxxxxx-0000-0010-8000-00aa00389b71.
      static const uint8_t kBase[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                        0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
      if (std::memcmp(&f[28], kBase, sizeof kBase) != 0) return false;
      if (const int valid = U16(&f[18])) bits = valid;
      tag = U32(&f[24]);
      extra -= 22;
    }
    if (extra > 0) return false;
  } else if (tag == 0xFFFE) {
    return false;
  }
  const int bytes = (bits + 7) / 8;
  if (tag == 1) {
    if (bytes < 1 || bytes > 4) return false;
  } else if (tag == 3) {
    if (bytes != 4 && bytes != 8) return false;
  } else {
    return false;
  }
  if (channels < 1 || channels > kMaxChannels || rate < 1 || rate > kMaxRate ||
      blockAlign != channels * bytes) {
    return false;
  }
  sound->rate = static_cast<int>(rate);
  sound->channels = channels;
  sound->sampleBytes = bytes;
  sound->isFloat = tag == 3;
  sound->blockAlign = blockAlign;
  if (sound->isFloat) {
    sound->decodedFormat = bytes == 4 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_DBL;
  } else {
    sound->decodedFormat = bytes == 1   ? AV_SAMPLE_FMT_U8
                           : bytes == 2 ? AV_SAMPLE_FMT_S16
                                        : AV_SAMPLE_FMT_S32;
  }
  sound->decodedBytes = av_get_bytes_per_sample(static_cast<AVSampleFormat>(sound->decodedFormat));
  return true;
}

// The tags of a LIST/INFO chunk's body (after "INFO"); false for one whose
// entries don't fit it exactly.
bool ReadInfo(const std::vector<uint8_t>& info, WavSound* sound) {
  size_t at = 0;
  while (at + 8 <= info.size()) {
    const uint8_t* entry = &info[at];
    const uint32_t size = U32(entry + 4);
    const uint64_t padded = static_cast<uint64_t>(size) + (size & 1);
    if (padded > info.size() - at - 8 || U32(entry) == 0) return false;
    const char* text = reinterpret_cast<const char*>(entry + 8);
    const std::string value(text, strnlen(text, static_cast<size_t>(padded)));
    std::string* field = nullptr;
    if (Is(entry, "INAM")) field = &sound->title;
    if (Is(entry, "IART")) field = &sound->artist;
    if (Is(entry, "ISRC")) field = &sound->isrc;
    if (Is(entry, "IGNR")) field = &sound->genre;
    if (!field) {
      // Keys are matched without regard to case: one of ours spelt
      // otherwise, or another key tags are looked up by, is FFmpeg's.
      const std::string_view key(reinterpret_cast<const char*>(entry), 4);
      for (const char* ours : {"INAM", "IART", "ISRC", "IGNR", "TSRC"}) {
        if (strncasecmp(key.data(), ours, 4) == 0) return false;
      }
    } else {
      *field = value;
    }
    at += 8 + static_cast<size_t>(padded);
  }
  return true;
}

// Compressed audio carried in PCM samples, which FFmpeg recognises and
// decodes as such: IEC 61937 bursts (their sync words at any byte) and DTS
// sync words, either byte order. FFmpeg looks for DTS words at even
// offsets of the sound only (they are 16-bit words), so one that straddles
// two samples, as a chance pattern in music may, doesn't count.
bool CarriesCompressedAudio(const std::vector<uint8_t>& data) {
  static const uint8_t kBurstSyncs[][4] = {
      {0x72, 0xF8, 0x1F, 0x4E}, {0xF8, 0x72, 0x4E, 0x1F},  // IEC 61937 Pa Pb
  };
  // DTS in 16-bit words, then in 14-bit words.
  static const uint8_t kDtsSyncs[][4] = {
      {0x7F, 0xFE, 0x80, 0x01},
      {0xFE, 0x7F, 0x01, 0x80},
      {0x1F, 0xFF, 0xE8, 0x00},
      {0xFF, 0x1F, 0x00, 0xE8},
  };
  // The bytes a sync word may start with, looked up rather than compared
  // one by one: the scan reads 128 KB of every WAV file opened.
  static const auto kFirst = [] {
    std::array<bool, 256> first{};
    for (const auto& sync : kBurstSyncs) first[sync[0]] = true;
    for (const auto& sync : kDtsSyncs) first[sync[0]] = true;
    return first;
  }();
  for (size_t i = 0; i + 4 <= data.size(); ++i) {
    if (!kFirst[data[i]]) continue;
    for (const auto& sync : kBurstSyncs) {
      if (std::memcmp(&data[i], sync, 4) == 0) return true;
    }
    if (i % 2 != 0) continue;
    for (const auto& sync : kDtsSyncs) {
      if (std::memcmp(&data[i], sync, 4) == 0) return true;
    }
  }
  return false;
}

}  // namespace

bool ReadPlainWav(int fd, int64_t size, WavSound* sound) {
  *sound = WavSound{};
  std::vector<uint8_t> bytes;
  if (size <= 44 || !ReadAt(fd, 0, 12, &bytes)) return false;
  if (!Is(&bytes[0], "RIFF") || !Is(&bytes[8], "WAVE")) return false;
  bool gotFormat = false, gotData = false;
  int64_t dataSize = 0;
  int64_t at = 12;
  for (int chunks = 0; at + 8 <= size; ++chunks) {
    if (chunks == kMaxChunks || !ReadAt(fd, at, 8, &bytes)) return false;
    const uint8_t tag[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
    const uint32_t chunkSize = U32(&bytes[4]);
    const int64_t body = at + 8;
    const int64_t next = body + chunkSize;
    if (Is(tag, "fmt ")) {
      if (gotFormat || next > size || chunkSize > kMaxFmtBytes) return false;
      if (!ReadAt(fd, body, chunkSize, &bytes) || !ReadFormat(bytes, sound)) return false;
      gotFormat = true;
    } else if (Is(tag, "data")) {
      // No length (0 or 2^32 - 1), or one past the end of the file: FFmpeg
      // reads such a file to its end and gauges its length otherwise.
      if (gotData || chunkSize == 0 || chunkSize == 0xFFFFFFFF || next > size) return false;
      sound->dataOffset = body;
      dataSize = chunkSize;
      gotData = true;
    } else if (Is(tag, "LIST")) {
      if (chunkSize < 4 || next > size || chunkSize > kMaxInfoBytes) return false;
      if (!ReadAt(fd, body, chunkSize, &bytes)) return false;
      if (Is(&bytes[0], "INFO")) {
        bytes.erase(bytes.begin(), bytes.begin() + 4);
        if (!ReadInfo(bytes, sound)) return false;
      }
    } else if (Is(tag, "bext")) {
      // FFmpeg reads its fixed 602 bytes whatever its size says.
      if (body + std::max<int64_t>(chunkSize, 602) > size) return false;
    } else if (Is(tag, "ID3 ") || Is(tag, "id3 ") || Is(tag, "SMV0") || Is(tag, "XMA2")) {
      return false;
    }
    if (next >= size) break;
    at = next + (next & 1);  // chunks start at even offsets
  }
  if (!gotFormat || !gotData) return false;
  sound->frames = dataSize / sound->blockAlign;
  if (sound->frames == 0) return false;
  sound->chunkFrames = std::max(kPacketBytes / sound->blockAlign, 1);
  if (!sound->isFloat &&
      (!ReadAt(fd, sound->dataOffset, static_cast<size_t>(std::min(dataSize, kCarriedAudioScan)),
               &bytes) ||
       CarriesCompressedAudio(bytes))) {
    return false;
  }
  return true;
}

void UnpackWav(const WavSound& sound, const uint8_t* in, int64_t frames, uint8_t* out) {
  const int64_t samples = frames * sound.channels;
  switch (sound.decodedFormat) {
    case AV_SAMPLE_FMT_U8:
      std::memcpy(out, in, static_cast<size_t>(samples));
      break;
    case AV_SAMPLE_FMT_S16:
      for (int64_t i = 0; i < samples; ++i) {
        const auto v = static_cast<int16_t>(U16(in + 2 * i));
        std::memcpy(out + 2 * i, &v, 2);
      }
      break;
    case AV_SAMPLE_FMT_S32:
      for (int64_t i = 0; i < samples; ++i) {
        // 24-bit samples fill the top of 32 bits, as FFmpeg's decoder does.
        const uint32_t bits = sound.sampleBytes == 3
                                  ? static_cast<uint32_t>(in[3 * i]) << 8 |
                                        static_cast<uint32_t>(in[3 * i + 1]) << 16 |
                                        static_cast<uint32_t>(in[3 * i + 2]) << 24
                                  : U32(in + 4 * i);
        std::memcpy(out + 4 * i, &bits, 4);
      }
      break;
    case AV_SAMPLE_FMT_FLT:
      for (int64_t i = 0; i < samples; ++i) {
        const uint32_t bits = U32(in + 4 * i);
        std::memcpy(out + 4 * i, &bits, 4);
      }
      break;
    case AV_SAMPLE_FMT_DBL:
      for (int64_t i = 0; i < samples; ++i) {
        const uint64_t bits = U64(in + 8 * i);
        std::memcpy(out + 8 * i, &bits, 8);
      }
      break;
    default:
      break;
  }
}

}  // namespace zv::decode
