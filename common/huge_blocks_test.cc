// Huge blocks: aligned, zero until written, contents kept as they grow
// (in place and moved), advised as huge pages wherever they end up, and
// sizes that can't be mapped refused.
#include "common/huge_blocks.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace zv {
namespace {

bool Aligned(const void* p) { return reinterpret_cast<uintptr_t>(p) % kHugePageBytes == 0; }

// Where the kernel has transparent huge pages, the mapping holding `p`
// is advised as huge pages ("hg" among its flags in smaps); true where it
// has none, as there is nothing to tell.
bool AdvisedHuge(const void* p) {
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  if (!thp) return true;
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.find(" hg") != std::string::npos;
    }
  }
  return false;
}

// Each byte of the block is `seed` plus its offset (mod 256), a page apart.
void Fill(void* block, size_t bytes, uint8_t seed) {
  auto* p = static_cast<uint8_t*>(block);
  for (size_t i = 0; i < bytes; i += 4093) p[i] = static_cast<uint8_t>(seed + i);
  p[bytes - 1] = static_cast<uint8_t>(seed + bytes - 1);
}
bool Holds(const void* block, size_t bytes, uint8_t seed) {
  const auto* p = static_cast<const uint8_t*>(block);
  for (size_t i = 0; i < bytes; i += 4093) {
    if (p[i] != static_cast<uint8_t>(seed + i)) return false;
  }
  return p[bytes - 1] == static_cast<uint8_t>(seed + bytes - 1);
}

TEST(HugeBlocks, MappedAlignedInWholeHugePagesAndZero) {
  struct Case {
    size_t bytes, room;
  };
  const Case cases[] = {
      {1, kHugePageBytes},
      {kHugeBlockFrom, kHugePageBytes},
      {kHugePageBytes, kHugePageBytes},
      {kHugePageBytes + 1, 2 * kHugePageBytes},
      {5 * kHugePageBytes - 4096, 5 * kHugePageBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    size_t room = 0;
    void* block = MapHugeBlock(c.bytes, &room);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(room, c.room);
    EXPECT_TRUE(Aligned(block));
    EXPECT_TRUE(AdvisedHuge(block));
    const auto* bytes = static_cast<const uint8_t*>(block);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[room / 2], 0);
    EXPECT_EQ(bytes[room - 1], 0);
    Fill(block, room, 7);
    EXPECT_TRUE(Holds(block, room, 7));
    UnmapHugeBlock(block, room);
  }
  UnmapHugeBlock(nullptr, 0);  // nothing to give back
}

TEST(HugeBlocks, GrowingKeepsTheContentsInPlaceOrMoved) {
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "the addresses after it taken: moved" : "free after it");
    // A block of two huge pages with free addresses after it: the first
    // two of five, the other three given back.
    size_t whole = 0;
    void* block = MapHugeBlock(5 * kHugePageBytes, &whole);
    ASSERT_NE(block, nullptr);
    const size_t room = 2 * kHugePageBytes;
    void* after = static_cast<uint8_t*>(block) + room;
    ASSERT_EQ(munmap(after, whole - room), 0);
    Fill(block, room, 3);
    void* fence = MAP_FAILED;
    if (blocked) {
      fence =
          mmap(after, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
      ASSERT_EQ(fence, after);
    }
    size_t same = 0;
    EXPECT_EQ(GrowHugeBlock(block, room, room - 5, &same), block);  // already large enough
    EXPECT_EQ(same, room);
    size_t grown = 0;
    void* bigger = GrowHugeBlock(block, room, 4 * kHugePageBytes + 1, &grown);
    ASSERT_NE(bigger, nullptr);
    EXPECT_EQ(grown, 5 * kHugePageBytes);
    EXPECT_EQ(bigger == block, !blocked);
    EXPECT_TRUE(Aligned(bigger));
    EXPECT_TRUE(AdvisedHuge(bigger));
    EXPECT_TRUE(AdvisedHuge(static_cast<uint8_t*>(bigger) + grown - 1));
    EXPECT_TRUE(Holds(bigger, room, 3));
    const auto* tail = static_cast<const uint8_t*>(bigger);
    EXPECT_EQ(tail[room], 0);  // the new part is fresh
    EXPECT_EQ(tail[grown - 1], 0);
    Fill(bigger, grown, 9);
    EXPECT_TRUE(Holds(bigger, grown, 9));
    UnmapHugeBlock(bigger, grown);
    if (fence != MAP_FAILED) munmap(fence, 4096);
  }
}

TEST(HugeBlocks, SizesThatCantBeMappedAreRefused) {
  for (size_t bytes : {size_t{0}, SIZE_MAX, SIZE_MAX / 2 + 1, size_t{1} << 60}) {
    SCOPED_TRACE(bytes);
    size_t room = 12345;
    EXPECT_EQ(MapHugeBlock(bytes, &room), nullptr);
    EXPECT_EQ(room, 12345u);
  }
  size_t room = 0;
  void* block = MapHugeBlock(100, &room);
  ASSERT_NE(block, nullptr);
  Fill(block, room, 5);
  for (size_t bytes : {SIZE_MAX, size_t{1} << 60}) {
    size_t grown = 777;
    EXPECT_EQ(GrowHugeBlock(block, room, bytes, &grown), nullptr);
    EXPECT_EQ(grown, 777u);
  }
  EXPECT_TRUE(Holds(block, room, 5));  // the block is as it was
  UnmapHugeBlock(block, room);
}

}  // namespace
}  // namespace zv
