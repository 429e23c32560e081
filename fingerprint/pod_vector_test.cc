// PodVector: values kept as it grows (on the heap, from the heap into a
// huge block, within the block), room kept by clear and assign, and moved
// whole.
#include "fingerprint/pod_vector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zv::fingerprint {
namespace {

struct Pair {
  int64_t a;
  int32_t b;
};

TEST(PodVectorTest, KeepsValuesAsItGrows) {
  PodVector<Pair> v;
  EXPECT_TRUE(v.empty());
  for (int i = 0; i < 100000; ++i) v.push_back({i, -i});
  ASSERT_EQ(v.size(), 100000u);
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(v[i].a, i);
    ASSERT_EQ(v[i].b, -i);
  }
  v.reserve(300000);  // growing keeps them too
  EXPECT_GE(v.capacity(), 300000u);
  EXPECT_EQ(v[99999].a, 99999);
  int64_t sum = 0;
  for (const Pair& p : v) sum += p.a;
  EXPECT_EQ(sum, int64_t{99999} * 100000 / 2);
}

TEST(PodVectorTest, ClearAndAssignKeepTheRoom) {
  PodVector<uint64_t> v;
  v.assign(5000, 7);
  const size_t room = v.capacity();
  ASSERT_GE(room, 5000u);
  for (uint64_t x : v) ASSERT_EQ(x, 7u);
  v.clear();
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), room);
  v.assign(100, ~uint64_t{0});
  EXPECT_EQ(v.size(), 100u);
  EXPECT_EQ(v.capacity(), room);
  for (uint64_t x : v) ASSERT_EQ(x, ~uint64_t{0});
  PodVector<uint64_t> w;
  w.push_back(3);
  v.swap(w);
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], 3u);
  EXPECT_EQ(w.size(), 100u);
  EXPECT_EQ(w.capacity(), room);
}

// Appended runs of bytes as the catalogue appends records: the array goes
// from the heap into a huge block and grows within it, each time keeping
// what was there; a moved array takes its block along.
TEST(PodVectorTest, AppendsAcrossTheHeapAndItsBlockAndMoves) {
  PodVector<uint8_t> v;
  std::vector<uint8_t> record(900);
  size_t expected = 0;
  const size_t total = 3 * kHugePageBytes + 12345;
  for (uint32_t n = 0; expected < total; ++n) {
    const size_t size = 1 + n % record.size();
    for (size_t i = 0; i < size; ++i) record[i] = static_cast<uint8_t>(n + i);
    v.append(record.data(), size);
    expected += size;
  }
  ASSERT_EQ(v.size(), expected);
  EXPECT_GE(v.capacity(), expected);
  EXPECT_EQ(v.capacity() % kHugePageBytes, 0u);  // a block of whole huge pages
  auto check = [](const PodVector<uint8_t>& w, size_t size) {
    size_t at = 0;
    for (uint32_t n = 0; at < size; ++n) {
      const size_t length = 1 + n % 900;
      for (size_t i = 0; i < length; ++i) {
        if (w[at + i] != static_cast<uint8_t>(n + i)) return false;
      }
      at += length;
    }
    return at == size;
  };
  EXPECT_TRUE(check(v, expected));
  v.append(nullptr, 0);  // nothing to append
  EXPECT_EQ(v.size(), expected);

  const uint8_t* data = v.data();
  PodVector<uint8_t> moved(std::move(v));
  EXPECT_EQ(moved.data(), data);
  EXPECT_EQ(moved.size(), expected);
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.capacity(), 0u);
  PodVector<uint8_t> other;
  other.push_back(1);
  other = std::move(moved);
  EXPECT_EQ(other.data(), data);
  EXPECT_TRUE(check(other, expected));
  v.push_back(42);  // the emptied array works as a new one
  EXPECT_EQ(v[0], 42);
}

}  // namespace
}  // namespace zv::fingerprint
