/*
 * Takes a left and a right channel, possibly from different buffers with different channel counts,
 * into float pairs in the caller's scratch, or returns nullopt when either is absent.
 */
#include "capture/device_io.h"

#include <algorithm>

namespace zv::capture {

std::optional<Frames> DeviceFrames(const platform::AudioBufferList* input, const ChannelEntry& left,
                                   const ChannelEntry& right, std::vector<float>& scratch) {
  if (input == nullptr || left.buf < 0 || right.buf < 0 || left.ch < 0 || right.ch < 0) {
    return std::nullopt;
  }
  if (std::max(left.buf, right.buf) >= static_cast<int64_t>(input->mNumberBuffers)) {
    return std::nullopt;
  }
  const platform::AudioBuffer& lb = input->mBuffers[left.buf];
  const platform::AudioBuffer& rb = input->mBuffers[right.buf];
  if (lb.mData == nullptr || rb.mData == nullptr) return std::nullopt;

  const uint64_t ls = lb.mNumberChannels;
  const uint64_t rs = rb.mNumberChannels;
  const uint64_t lch = static_cast<uint64_t>(left.ch);
  const uint64_t rch = static_cast<uint64_t>(right.ch);
  if (lch >= ls || rch >= rs) return std::nullopt;  // dropped: the channel isn't there

  uint64_t frames = (lb.mDataByteSize / 4u) / std::max<uint32_t>(lb.mNumberChannels, 1u);
  const uint64_t rightSamples = rb.mDataByteSize / 4u;
  // Counts frames whose right sample is present, even in a partial last frame: 10 samples, 4
  // channels, channel 1 give (10-1-1)/4+1 = 3 (samples 1, 5, 9). The comparison keeps the unsigned
  // subtraction from wrapping.
  const uint64_t rightFrames = rightSamples > rch ? (rightSamples - 1 - rch) / rs + 1 : 0;
  frames = std::min(frames, rightFrames);  // shortened to what the right buffer holds

  GrowScratch(scratch, 2 * frames);
  PickPairs(scratch.data(), lb.mData, ls, lch, rb.mData, rs, rch, frames);
  // Size in bytes, 8 per pair; the pointer is into scratch, so it dies when scratch reallocates.
  return Frames{scratch.data(), static_cast<size_t>(frames) * 8};
}

}  // namespace zv::capture
