// libFuzzer target over both frame converters: random buffer lists (0 to 4
// buffers, any channel counts, byte sizes that need not be whole samples,
// null data), random tap formats and random channel entries. Each buffer's
// samples sit in an allocation of exactly its mDataByteSize bytes, so
// AddressSanitizer reports any read past a buffer's end. The output is read
// back in full and checked against the size rules.
//
// Input: [flags][tap channels][left buf][left ch][right buf][right ch]
//        [buffer count] then 4 bytes per buffer [channels][size lo][size hi]
//        [null], then sample bytes used to fill the buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/device_io.h"
#include "capture/tap_io.h"

namespace {

using zv::platform::AudioBufferList;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

uint32_t Sum(const void* data, size_t bytes) {
  uint32_t sum = 0;
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < bytes; ++i) sum += p[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 7) return 0;
  const uint8_t flags = in[0];
  zv::capture::TapFormat format{(flags & 2) == 0, static_cast<int64_t>(in[1] % 9)};
  if (flags & 4) format.channels = static_cast<int64_t>(in[1]) * 16777259;  // huge strides
  const zv::capture::ChannelEntry left{in[2] % 5, in[3] % 9, 0};
  const zv::capture::ChannelEntry right{in[4] % 5, in[5] % 9, 0};
  const uint32_t count = in[6] % 5;
  size_t pos = 7;
  if (size < pos + 4 * count) return 0;

  std::vector<uint64_t> listStorage(zv::platform::AudioBufferListSize(count) / 8 + 1, 0);
  auto* list = reinterpret_cast<AudioBufferList*>(listStorage.data());
  list->mNumberBuffers = count;
  std::vector<std::unique_ptr<uint8_t[]>> data(count);
  std::vector<uint32_t> sizes(count);
  for (uint32_t b = 0; b < count; ++b, pos += 4) {
    sizes[b] = (static_cast<uint32_t>(in[pos + 2]) << 8 | in[pos + 1]) % 8300;
    data[b].reset(new uint8_t[sizes[b]]);  // exactly the buffer's bytes
    list->mBuffers[b].mNumberChannels = in[pos] % 9;
    list->mBuffers[b].mDataByteSize = sizes[b];
    list->mBuffers[b].mData = (in[pos + 3] & 1) ? nullptr : data[b].get();
  }
  const size_t pool = size - pos;
  for (uint32_t b = 0; b < count; ++b) {
    for (uint32_t i = 0; i < sizes[b]; ++i) data[b][i] = pool ? in[pos + (i + b) % pool] : 0;
  }

  static auto* scratch = new std::vector<float>(zv::capture::kScratchFloats, 0.0f);
  const size_t before = scratch->size();
  if (auto out = zv::capture::DeviceFrames(list, left, right, *scratch)) {
    Check(count > 0);
    const auto& lb = list->mBuffers[left.buf];
    Check(out->bytes % 8 == 0);
    Check(out->bytes / 8 <= lb.mDataByteSize / 4);
    Check(out->bytes / 4 <= scratch->size());
    Sum(out->data, out->bytes);
  }
  Check(scratch->size() >= before);
  if (auto out = zv::capture::TapFrames(list, format, *scratch)) {
    Check(count > 0);
    const auto& b0 = list->mBuffers[0];
    if (format.interleaved && format.channels == 2) {
      Check(out->data == b0.mData && out->bytes == b0.mDataByteSize);
    } else {
      Check(out->bytes % 8 == 0);
      Check(out->bytes / 8 <= b0.mDataByteSize / 4);
      Check(out->bytes / 4 <= scratch->size());
    }
    Sum(out->data, out->bytes);
  }
  return 0;
}
