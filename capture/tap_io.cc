/*
 * Converts one cycle of tap input to stereo float frames. Interleaved stereo passes straight
 * through without a copy; other layouts are picked into `scratch` by PickPairs, with the frame
 * count limited by both sources.
 */
#include "capture/tap_io.h"

#include <algorithm>

namespace zv::capture {

TapFormat TapFormatOf(const platform::AudioStreamBasicDescription& fmt) {
  TapFormat f;
  f.interleaved = (fmt.mFormatFlags & platform::kAudioFormatFlagIsNonInterleaved) == 0;
  f.channels = static_cast<int64_t>(fmt.mChannelsPerFrame);
  return f;
}

std::optional<Frames> TapFrames(const platform::AudioBufferList* input, const TapFormat& format,
                                std::vector<float>& scratch) {
  if (input == nullptr || input->mNumberBuffers == 0) return std::nullopt;
  const platform::AudioBuffer& b0 = input->mBuffers[0];
  if (format.interleaved && format.channels == 2) {
    if (b0.mData == nullptr) return std::nullopt;
    // Points into the input buffer itself, so the result is usable only as long as that data is.
    return Frames{b0.mData, b0.mDataByteSize};
  }
  if (format.interleaved && format.channels <= 0) return std::nullopt;  // dropped

  const uint64_t stride =
      format.interleaved && format.channels >= 2 ? static_cast<uint64_t>(format.channels) : 1;
  uint64_t frames = (b0.mDataByteSize / 4u) / stride;
  GrowScratch(scratch, 2 * frames);

  // With a single buffer the right side reads from it too, so mono is doubled.
  const platform::AudioBuffer& rb = input->mNumberBuffers >= 2 ? input->mBuffers[1] : b0;
  if (b0.mData == nullptr || rb.mData == nullptr) return std::nullopt;

  // Interleaved data is read with the format's stride, right channel 1 (0
  // for mono); non-interleaved buffers hold one channel each.
  const uint64_t step = format.interleaved ? static_cast<uint64_t>(format.channels) : 1;
  const uint64_t k = format.interleaved && format.channels >= 2 ? 1 : 0;
  const uint64_t rightSamples = rb.mDataByteSize / 4u;
  // Counts the right samples k, k + step, ... that fit: 7 samples with k = 1 and step = 3 give (7
  // - 1 - 1) / 3 + 1 = 2, elements 1 and 4. The guard keeps the unsigned subtraction from
  // wrapping.
  const uint64_t rightFrames = rightSamples > k ? (rightSamples - 1 - k) / step + 1 : 0;
  frames = std::min(frames, rightFrames);  // shortened to what the right source holds

  PickPairs(scratch.data(), b0.mData, step, 0, rb.mData, step, k, frames);
  return Frames{scratch.data(), static_cast<size_t>(frames) * 8};
}

}  // namespace zv::capture
