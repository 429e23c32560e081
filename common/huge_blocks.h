// Large blocks of memory for the arrays a short-lived process fills once
// (the matcher's votes, the catalogue's runs held in memory): anonymous
// mappings in whole huge pages (2 MB), aligned to them and advised to the
// kernel as transparent huge pages. Where the kernel gives them (its
// transparent huge pages "always" or "madvise"), the first touch of 2 MB is
// one fault that clears one page rather than 512 faults, each of which
// allocates, charges and clears a page: about a tenth of the time. Where it
// doesn't, the blocks are ordinary pages, as the heap's are. Memory a block
// never touches costs nothing either way; a block touched at all costs
// whole huge pages of memory.
//
// Threads: any; no state of their own.
#ifndef ZV_COMMON_HUGE_BLOCKS_H_
#define ZV_COMMON_HUGE_BLOCKS_H_

#include <cstddef>

namespace zv {

// The unit the blocks come in.
constexpr size_t kHugePageBytes = size_t{2} << 20;
// Arrays of at least this many bytes are worth a block of their own (a
// block of 512 kB faulted in page by page takes about 128 faults, more than
// clearing a huge page costs).
constexpr size_t kHugeBlockFrom = size_t{512} << 10;

// A block of at least `bytes` bytes (more than 0), aligned to a huge page;
// *room gets its size (`bytes` rounded up to whole huge pages). Its bytes
// read as zero until written. nullptr when there is no memory (*room
// untouched).
void* MapHugeBlock(size_t bytes, size_t* room);

// The block `block` of `room` bytes (from MapHugeBlock or GrowHugeBlock)
// grown to at least `bytes` bytes, its contents kept: its pages are moved
// (or the block extended where it lies), never copied; *grown gets the new
// room. nullptr when there is no memory, the block left as it was.
void* GrowHugeBlock(void* block, size_t room, size_t bytes, size_t* grown);

// Gives the block back (nullptr: nothing).
void UnmapHugeBlock(void* block, size_t room);

}  // namespace zv

#endif  // ZV_COMMON_HUGE_BLOCKS_H_
