#include "common/huge_blocks.h"

#include <sys/mman.h>

#include <cstdint>

namespace zv {
namespace {

constexpr uintptr_t kAlignMask = uintptr_t{kHugePageBytes} - 1;

// `bytes` rounded up to whole huge pages in *room; false when that can't
// be mapped (0, or too large to round and align).
bool RoundUp(size_t bytes, size_t* room) {
  if (bytes == 0 || bytes > SIZE_MAX / 2) return false;
  *room = (bytes + kAlignMask) & ~kAlignMask;
  return true;
}

// Fresh memory of `room` bytes (whole huge pages) starting at a huge page,
// advised as huge pages; nullptr when there is none. The mapping asked
// for is a huge page longer, and what lies outside the aligned range goes
// back at once.
void* MapAligned(size_t room) {
  const size_t span = room + kHugePageBytes;
  void* mapped = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t first = (at + kAlignMask) & ~kAlignMask;
  const size_t head = first - at, tail = span - head - room;
  if (head > 0) munmap(mapped, head);
  if (tail > 0) munmap(reinterpret_cast<void*>(first + room), tail);
  void* block = reinterpret_cast<void*>(first);
  // Advice only: a kernel without transparent huge pages refuses it, and
  // the block is ordinary pages.
  madvise(block, room, MADV_HUGEPAGE);
  return block;
}

}  // namespace

void* MapHugeBlock(size_t bytes, size_t* room) {
  size_t want;
  if (!RoundUp(bytes, &want)) return nullptr;
  void* block = MapAligned(want);
  if (block) *room = want;
  return block;
}

void* GrowHugeBlock(void* block, size_t room, size_t bytes, size_t* grown) {
  size_t want;
  if (!RoundUp(bytes, &want)) return nullptr;
  if (want <= room) {
    *grown = room;
    return block;
  }
  // Where the addresses after it are free, the block is extended there;
  // the extension is of the same mapping, so it has the same advice.
  if (mremap(block, room, want, 0) != MAP_FAILED) {
    *grown = want;
    return block;
  }
  // Else its pages move to an aligned range (which the move replaces), so
  // its huge pages stay whole.
  void* target = MapAligned(want);
  if (!target) return nullptr;
  void* moved = mremap(block, room, want, MREMAP_MAYMOVE | MREMAP_FIXED, target);
  if (moved == MAP_FAILED) {
    munmap(target, want);
    return nullptr;
  }
  *grown = want;
  return moved;
}

void UnmapHugeBlock(void* block, size_t room) {
  if (block) munmap(block, room);
}

}  // namespace zv
