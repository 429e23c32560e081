// The Linux main run loop's slices: a delivery from another thread ends the
// slice it falls in, or the next one when it came between slices; without a
// delivery a slice lasts until its limit. The slices that wait for a
// delivery have a limit far beyond the delivery's time, so a lost wake-up
// fails the test instead of passing late.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"

namespace zv::platform {
namespace {

constexpr double kFarLimit = 30.0;  // seconds

// What happened in which order, across threads.
class Events {
 public:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A delivery while the main thread waits: the slice returns after it, long
// before its limit. Many rounds, the deliverer starting at different moments
// around the slice's start, so both the in-slice and the just-before-slice
// order are met.
TEST(LinuxRuntimeTest, DeliveryEndsTheSlice) {
  Runtime& runtime = GetRuntime();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    Events events;
    std::atomic<bool> answered{false};
    std::thread deliverer([&] {
      for (int i = 0; i < round % 7; ++i) std::this_thread::yield();
      if (round % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      answered.store(true);
      events.Add("delivered");
      runtime.WakeMainLoop();
    });
    const double limit = runtime.Now() + kFarLimit;
    runtime.RunMainLoopOnce(limit);  // one slice: only the delivery ends it early
    events.Add("returned");
    EXPECT_TRUE(answered.load());
    EXPECT_LT(runtime.Now(), limit);
    deliverer.join();
    EXPECT_EQ(events.Get(), std::vector<std::string>({"delivered", "returned"}));
  }
}

// A wake between slices ends the next slice at once, and only that one: the
// slice after it runs to its limit.
TEST(LinuxRuntimeTest, WakeBetweenSlicesEndsOnlyTheNextSlice) {
  Runtime& runtime = GetRuntime();
  std::thread([&] { runtime.WakeMainLoop(); }).join();
  runtime.RunMainLoopOnce(runtime.Now() + kFarLimit);  // returns: the wake is pending
  const double limit = runtime.Now() + 0.02;
  runtime.RunMainLoopOnce(limit);
  EXPECT_GE(runtime.Now(), limit);
}

// A task queued from another thread is served on the main thread and ends
// the slice.
TEST(LinuxRuntimeTest, QueuedTaskRunsOnTheMainThreadAndEndsTheSlice) {
  Runtime& runtime = GetRuntime();
  const auto mainId = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread([&] {
    runtime.PerformOnMainThread([&] { ranOn = std::this_thread::get_id(); });
  }).join();
  const double limit = runtime.Now() + kFarLimit;
  runtime.RunMainLoopOnce(limit);
  EXPECT_EQ(ranOn, mainId);
  EXPECT_LT(runtime.Now(), limit);
}

// UUIDs: the 36-character upper-case form of a random (version 4, RFC 4122
// variant) UUID, none repeated among many, and every random bit used: over
// the UUIDs made, each of the 122 random bits is seen both set and clear.
TEST(LinuxRuntimeTest, NewUuidIsRandomVersionFourInUpperCase) {
  Runtime& runtime = GetRuntime();
  std::set<std::string> seen;
  std::vector<int> ones(128, 0);
  constexpr int kCount = 200;
  for (int n = 0; n < kCount; ++n) {
    const std::string id = runtime.NewUUID();
    ASSERT_EQ(id.size(), 36u) << id;
    std::string hex;
    for (size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        ASSERT_EQ(id[i], '-') << id;
      } else {
        ASSERT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'F')) << id;
        hex += id[i];
      }
    }
    EXPECT_EQ(hex[12], '4') << id;                                          // version
    EXPECT_NE(std::string("89AB").find(hex[16]), std::string::npos) << id;  // variant
    for (int bit = 0; bit < 128; ++bit) {
      const char c = hex[static_cast<size_t>(bit / 4)];
      const int digit = c <= '9' ? c - '0' : c - 'A' + 10;
      ones[static_cast<size_t>(bit)] += (digit >> (3 - bit % 4)) & 1;
    }
    EXPECT_TRUE(seen.insert(id).second) << "repeated: " << id;
  }
  for (int bit = 0; bit < 128; ++bit) {
    const bool fixed = (bit >= 48 && bit < 52) || bit == 64 || bit == 65;
    if (fixed) continue;
    EXPECT_GT(ones[static_cast<size_t>(bit)], 0) << "bit " << bit << " never set";
    EXPECT_LT(ones[static_cast<size_t>(bit)], kCount) << "bit " << bit << " always set";
  }
}

}  // namespace
}  // namespace zv::platform
