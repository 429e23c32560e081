// PodVector: values kept as it grows, room kept by clear and assign.
#include "fingerprint/pod_vector.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zv::fingerprint {
namespace {

// With the usual 8-byte alignment a Pair takes 16 bytes, so the first push_back makes room for 256
// values and nine doublings reach 131072.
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
  // The sum is 4999950000, too large for 32 bits, hence the 64-bit operands.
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
  // All-ones differs from the earlier 7, so a value left over from the first fill would show.
  v.assign(100, ~uint64_t{0});
  EXPECT_EQ(v.size(), 100u);
  EXPECT_EQ(v.capacity(), room);
  for (uint64_t x : v) ASSERT_EQ(x, ~uint64_t{0});
  PodVector<uint64_t> w;
  w.push_back(3);
  // Swapping trades the blocks with their sizes and capacities, so the large room moves to w.
  v.swap(w);
  EXPECT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0], 3u);
  EXPECT_EQ(w.size(), 100u);
  EXPECT_EQ(w.capacity(), room);
}

}  // namespace
}  // namespace zv::fingerprint
