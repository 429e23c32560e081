// A growable array of trivially copyable values for the matcher's large
// scratch (votes, vote-cell tables): like std::vector, but grown with
// realloc, which moves a large block's pages rather than copying them
// (glibc remaps a block it mapped), and never shrunk: clear and assign
// keep the room. Memory the matcher fills stage after stage is so faulted
// in once per search, whatever doublings and stages it takes, rather than
// once per stage and again at every doubling (a new block, the old one
// unmapped).
//
// Internal to the matcher. Threads: one thread at a time.
#ifndef ZV_FINGERPRINT_POD_VECTOR_H_
#define ZV_FINGERPRINT_POD_VECTOR_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace zv::fingerprint {

template <typename T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T>, "values are moved as bytes");

 public:
  PodVector() = default;
  ~PodVector() { std::free(data_); }
  PodVector(const PodVector&) = delete;
  PodVector& operator=(const PodVector&) = delete;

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
  void push_back(const T& v) {
    if (size_ == capacity_) Grow(std::max<size_t>(2 * capacity_, kFirstRoom));
    data_[size_++] = v;
  }
  void swap(PodVector& other) {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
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
    // The values are kept; realloc copies them only when it can't remap.
    void* grown = std::realloc(data_, n * sizeof(T));
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<T*>(grown);
    capacity_ = n;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_POD_VECTOR_H_
