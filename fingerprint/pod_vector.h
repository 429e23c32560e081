// A growable array of trivially copyable values for large scratch (the
// matcher's votes and vote-cell tables, the catalogue's runs held in
// memory): like std::vector, but grown in place or by moving pages rather
// than copying values, and never shrunk: clear and assign keep the room.
// Small arrays live on the heap (realloc); from kHugeBlockFrom bytes on an
// array has a block of huge pages of its own (common/huge_blocks.h), so
// faulting it in takes a fault per 2 MB rather than per 4 kB page where
// the kernel gives huge pages, and a doubling moves its pages. Memory
// filled stage after stage is so faulted in once per search, whatever
// doublings and stages it takes.
//
// Threads: one thread at a time.
#ifndef ZV_FINGERPRINT_POD_VECTOR_H_
#define ZV_FINGERPRINT_POD_VECTOR_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "common/huge_blocks.h"

namespace zv::fingerprint {

template <typename T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T>, "values are moved as bytes");

 public:
  PodVector() = default;
  ~PodVector() { Release(); }
  PodVector(const PodVector&) = delete;
  PodVector& operator=(const PodVector&) = delete;
  PodVector(PodVector&& other) noexcept { swap(other); }
  PodVector& operator=(PodVector&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = nullptr;
      size_ = capacity_ = block_ = 0;
      swap(other);
    }
    return *this;
  }

  // Empties it, keeping its room.
  void clear() { size_ = 0; }
  // Room for `n` values (std::bad_alloc when there is no memory).
  void reserve(size_t n) {
    if (n > capacity_) Grow(n);
  }
  // `n` copies of `value`, in the room there is when it is enough.
  void assign(size_t n, const T& value) {
    reserve(n);
    std::fill_n(data_, n, value);
    size_ = n;
  }
  // Appends `n` values left as the memory holds them (the caller writes
  // them before reading) and returns the first.
  T* extend(size_t n) {
    if (n > capacity_ - size_) {
      if (n > SIZE_MAX - size_) throw std::bad_alloc();
      Grow(std::max(size_ + n, 2 * capacity_));
    }
    T* first = data_ + size_;
    size_ += n;
    return first;
  }
  // Appends the `n` values at `values` (which must not lie in it).
  void append(const T* values, size_t n) {
    if (n > 0) std::copy_n(values, n, extend(n));
  }
  void push_back(const T& v) {
    if (size_ == capacity_) Grow(std::max<size_t>(2 * capacity_, kFirstRoom));
    data_[size_++] = v;
  }
  void swap(PodVector& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(block_, other.block_);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  static constexpr size_t kFirstRoom = 4096 / sizeof(T) > 0 ? 4096 / sizeof(T) : 1;

  void Grow(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = n * sizeof(T);
    if (block_ == 0 && bytes < kHugeBlockFrom) {
      // The values are kept; realloc copies them only when it can't remap.
      void* grown = std::realloc(data_, bytes);
      if (!grown) throw std::bad_alloc();
      data_ = static_cast<T*>(grown);
      capacity_ = n;
      return;
    }
    size_t room = 0;
    void* grown =
        block_ > 0 ? GrowHugeBlock(data_, block_, bytes, &room) : MapHugeBlock(bytes, &room);
    if (!grown) throw std::bad_alloc();
    if (block_ == 0) {
      // From the heap into the block: the one copy of the values.
      if (size_ > 0) std::copy_n(data_, size_, static_cast<T*>(grown));
      std::free(data_);
    }
    data_ = static_cast<T*>(grown);
    block_ = room;
    capacity_ = room / sizeof(T);
  }

  void Release() {
    if (block_ > 0) {
      UnmapHugeBlock(data_, block_);
    } else {
      std::free(data_);
    }
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t block_ = 0;  // bytes of its huge block (0: on the heap)
};

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_POD_VECTOR_H_
