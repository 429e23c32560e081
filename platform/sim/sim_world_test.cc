#include "platform/sim/sim_world.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zv::sim {
namespace {

// Events fire in virtual-time order, main-thread ones only inside run-loop
// slices, other-thread ones off the main thread, and the clock ends at the
// slice's limit.
TEST(SimWorldTest, EventsFireInOrderOnTheirThreads) {
  auto& world = SimWorld::Get();
  const double t0 = world.Now();
  const auto mainId = std::this_thread::get_id();
  std::vector<std::string> order;
  world.Schedule(t0 + 2.0, Where::kMainThread, [&] {
    order.push_back("main@2");
    EXPECT_EQ(std::this_thread::get_id(), mainId);
  });
  world.Schedule(t0 + 1.0, Where::kOtherThread, [&] {
    order.push_back("other@1");
    EXPECT_NE(std::this_thread::get_id(), mainId);
  });
  world.Schedule(t0 + 5.0, Where::kMainThread, [&] { order.push_back("main@5"); });

  world.Advance(3.0);  // fires other@1 only: main-thread events wait for the loop
  EXPECT_EQ(order, std::vector<std::string>({"other@1"}));
  EXPECT_DOUBLE_EQ(world.Now(), t0 + 3.0);

  world.RunMainLoopOnce(t0 + 4.0);  // main@2 is overdue and fires now
  EXPECT_EQ(order, std::vector<std::string>({"other@1", "main@2"}));
  EXPECT_DOUBLE_EQ(world.Now(), t0 + 4.0);

  world.RunMainLoopOnce(t0 + 4.5);
  EXPECT_EQ(order.size(), 2u);
  world.RunMainLoopOnce(t0 + 5.0);  // due exactly at the limit: fires
  EXPECT_EQ(order.back(), "main@5");
}

// A delivery (Wake from the event that delivered) ends the slice at the
// event's time, on either thread, leaving later events for later slices; one
// made outside a slice ends the next slice before anything fires.
TEST(SimWorldTest, DeliveryEndsTheSliceAtItsTime) {
  auto& world = SimWorld::Get();
  for (Where where : {Where::kMainThread, Where::kOtherThread}) {
    const double t0 = world.Now();
    std::vector<std::string> order;
    world.Schedule(t0 + 0.5, where, [&] { order.push_back("quiet@0.5"); });
    world.Schedule(t0 + 1.25, where, [&] {
      order.push_back("delivery@1.25");
      world.Wake();
    });
    world.Schedule(t0 + 2.0, where, [&] { order.push_back("later@2"); });

    world.RunMainLoopOnce(t0 + 5.0);
    EXPECT_EQ(order, std::vector<std::string>({"quiet@0.5", "delivery@1.25"}));
    EXPECT_DOUBLE_EQ(world.Now(), t0 + 1.25);

    world.Wake();
    world.RunMainLoopOnce(t0 + 5.0);  // the pending delivery: nothing fires, no time passes
    EXPECT_EQ(order.size(), 2u);
    EXPECT_DOUBLE_EQ(world.Now(), t0 + 1.25);

    world.RunMainLoopOnce(t0 + 5.0);  // no delivery: on to the limit
    EXPECT_EQ(order.back(), "later@2");
    EXPECT_DOUBLE_EQ(world.Now(), t0 + 5.0);
  }
}

}  // namespace
}  // namespace zv::sim
