// WAV files written byte by byte, for tests that need exact sound, a
// channel count no tool writes easily, or a header that lies (a sample rate
// no sound uses, a length past the end of the file).
//
// Pure functions; any thread.
#ifndef ZV_TESTS_SUPPORT_WAV_BYTES_H_
#define ZV_TESTS_SUPPORT_WAV_BYTES_H_

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zv::testing {

// A 16-bit PCM WAV of the interleaved `samples` at `rate` with `channels`
// channels; with a "fact" chunk of `factFrames` frames when given, and a
// data chunk whose header claims `dataSize` bytes when given (else the
// samples' real size).
inline std::string WavBytes(uint32_t rate, uint16_t channels, const std::vector<int16_t>& samples,
                            std::optional<uint32_t> factFrames = std::nullopt,
                            std::optional<uint32_t> dataSize = std::nullopt) {
  struct {
    uint32_t rate;
    uint16_t channels;
    std::optional<uint32_t> factFrames, dataSize;
  } header{rate, channels, factFrames, dataSize};
  std::string out;
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  const uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
  const uint16_t block = static_cast<uint16_t>(header.channels * 2);
  out += "RIFF";
  u32(4 + 24 + (header.factFrames ? 12 : 0) + 8 + bytes);
  out += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(header.channels);
  u32(header.rate);
  u32(header.rate * block);
  u16(block);
  u16(16);
  if (header.factFrames) {
    out += "fact";
    u32(4);
    u32(*header.factFrames);
  }
  out += "data";
  u32(header.dataSize.value_or(bytes));
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  return out;
}

// `frames` frames of `channels` channels at `rate`: channel c a tone of
// 300 + 50 c hertz over a little seeded noise, so every channel differs.
inline std::vector<int16_t> ToneSamples(int64_t frames, int channels, double rate) {
  std::vector<int16_t> samples(static_cast<size_t>(frames * channels));
  uint32_t noise = 1;
  for (int64_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const double tone = 0.3 * std::sin(2 * M_PI * (300.0 + 50.0 * c) * i / rate);
      const double hiss = ((noise >> 16) / 65535.0 - 0.5) * 0.05;
      samples[i * channels + c] = static_cast<int16_t>(std::lrint((tone + hiss) * 32767));
    }
  }
  return samples;
}

}  // namespace zv::testing

#endif  // ZV_TESTS_SUPPORT_WAV_BYTES_H_
