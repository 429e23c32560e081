#include "catalogue/index_rows.h"

#include <algorithm>
#include <cstring>

#include "catalogue/varint.h"

namespace zv::catalogue {
namespace {

// Entries a row holds on average.
constexpr uint64_t kEntriesPerRow = 32;

}  // namespace

int RowShiftFor(uint64_t entries) {
  int rowBits = 0;
  while (rowBits < kHashBits && (kEntriesPerRow << rowBits) < entries) ++rowBits;
  return kHashBits - rowBits;
}

void PackRow(const Hit* begin, const Hit* end, uint32_t first, int64_t base, std::string* out) {
  uint32_t lastHash = first;
  for (const Hit* group = begin; group != end;) {
    const Hit* groupEnd = group;
    while (groupEnd != end && groupEnd->hash == group->hash) ++groupEnd;
    const auto n = static_cast<uint64_t>(groupEnd - group);
    PutVarint(uint64_t{group->hash - lastHash} << 1 | (n > 1 ? 1 : 0), out);
    if (n > 1) PutVarint(n - 2, out);
    lastHash = group->hash;
    int64_t lastTrack = base;
    int32_t lastFrame = 0;
    for (const Hit* h = group; h != groupEnd; ++h) {
      const bool sameTrack = h != group && h->track == lastTrack;
      PutVarint(static_cast<uint64_t>(h->track - lastTrack), out);
      PutVarint(sameTrack ? static_cast<uint64_t>(int64_t{h->frame} - lastFrame)
                          : static_cast<uint32_t>(h->frame),
                out);
      lastTrack = h->track;
      lastFrame = h->frame;
    }
    group = groupEnd;
  }
}

namespace {

// GetVarint with the one- and two-byte numbers, most of a row's, read
// inline.
inline bool Next(const uint8_t* data, size_t size, size_t* pos, uint64_t* value) {
  const size_t at = *pos;
  if (at < size && data[at] < 0x80) {
    *value = data[at];
    *pos = at + 1;
    return true;
  }
  if (at + 1 < size && data[at + 1] < 0x80) {
    *value = (data[at] & 0x7f) | uint64_t{data[at + 1]} << 7;
    *pos = at + 2;
    return true;
  }
  return GetVarint(data, size, pos, value);
}

// Moves *pos past `count` numbers without reading them: the entries of a
// hash below the range looked up. False when the row ends first.
inline bool Skip(const uint8_t* data, size_t size, size_t* pos, uint64_t count) {
  size_t at = *pos;
  // Eight bytes at a time while the numbers to skip end beyond them: a
  // number's last byte is one with the high bit clear.
  constexpr uint64_t kHighBits = 0x8080808080808080u;
  constexpr uint64_t kOnes = 0x0101010101010101u;
  while (at + sizeof(uint64_t) <= size) {
    uint64_t word;
    std::memcpy(&word, data + at, sizeof(word));
    // One bit per byte that ends a number, summed by a multiply (the
    // build targets processors without a popcount instruction).
    const uint64_t ends = ((~word & kHighBits) >> 7) * kOnes >> 56;
    if (ends >= count) break;
    count -= ends;
    at += sizeof(word);
  }
  for (; count > 0 && at < size; ++at) count -= data[at] < 0x80 ? 1 : 0;
  *pos = at;
  return count == 0;
}

}  // namespace

bool UnpackRow(const uint8_t* data, size_t size, uint32_t first, int64_t base,
               std::vector<Hit>* out) {
  return UnpackRow(data, size, first, base, 0, UINT32_MAX, out);
}

bool UnpackRow(const uint8_t* data, size_t size, uint32_t first, int64_t base, uint32_t lo,
               uint32_t hi, std::vector<Hit>* out) {
  size_t pos = 0;
  uint64_t hash = first;
  while (pos < size) {
    uint64_t head = 0, n = 1;
    if (!Next(data, size, &pos, &head)) return false;
    if ((head & 1) != 0) {
      if (!Next(data, size, &pos, &n) || n > size) return false;
      n += 2;
    }
    hash += head >> 1;
    // Each entry takes at least two bytes.
    if (hash >= (uint64_t{1} << kHashBits) || n > (size - pos) / 2) return false;
    if (hash > hi) return true;  // the rest lies above
    if (hash < lo) {
      if (!Skip(data, size, &pos, 2 * n)) return false;
      continue;
    }
    int64_t track = base;
    int64_t frame = 0;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t step = 0, f = 0;
      if (!Next(data, size, &pos, &step) || !Next(data, size, &pos, &f)) return false;
      if (step > (uint64_t{1} << 62)) return false;
      const bool sameTrack = i > 0 && step == 0;
      track += static_cast<int64_t>(step);
      if (sameTrack) {
        frame += static_cast<int64_t>(std::min<uint64_t>(f, UINT32_MAX));
      } else if (f <= UINT32_MAX) {
        frame = static_cast<int32_t>(static_cast<uint32_t>(f));
      } else {
        return false;
      }
      if (frame > INT32_MAX) return false;
      out->push_back({static_cast<uint32_t>(hash), static_cast<int32_t>(frame), track});
    }
  }
  return true;
}

void AppendToRecord(int64_t gap, const std::string& row, std::string* record) {
  PutVarint(static_cast<uint64_t>(gap), record);
  PutVarint(row.size(), record);
  record->append(row);
}

bool SplitRecord(const uint8_t* data, size_t size, int64_t first, std::vector<RowView>* rows) {
  size_t pos = 0;
  int64_t key = first;
  for (bool firstRow = true; pos < size; firstRow = false) {
    uint64_t gap = 0, bytes = 0;
    if (!GetVarint(data, size, &pos, &gap) || !GetVarint(data, size, &pos, &bytes)) return false;
    // Keys ascend from the record's key and stay within the hash space.
    if (firstRow ? gap != 0 : gap == 0 || gap > (uint64_t{1} << kHashBits)) return false;
    if (bytes > size - pos) return false;
    key += static_cast<int64_t>(gap);
    if (key < 0 || key >= (int64_t{1} << kHashBits)) return false;
    rows->push_back({key, data + pos, static_cast<size_t>(bytes)});
    pos += static_cast<size_t>(bytes);
  }
  return true;
}

}  // namespace zv::catalogue
