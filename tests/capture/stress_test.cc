// Ending zv-tap while IO cycles are flowing, many times over, by stdin end,
// SIGTERM and SIGINT, in both modes. Built and run under ASan and TSan: a
// sanitizer report shows up as a non-zero status or extra stderr text.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/capture/capture_test_support.h"

namespace zv::testing {
namespace {

constexpr int kRounds = 8;

enum class End { kStdin, kTerm, kInt };

json FlowingTap() {
  json s = TapScenario({{"rate", 48000}, {"flags", 0}, {"channels", 6}},
                       {Cycle({Buf(6, 512 * 24)}), Cycle({Buf(6, 4097 * 24)})});
  s["audio"]["aggregate"]["repeat"] = -1;
  return s;
}

json FlowingDevice() {
  json d = Device(10, "Mic", {8}, {Cycle({Buf(8, 512 * 32)})});
  d["repeat"] = -1;
  return DeviceScenario({d});
}

void EndWhileFlowing(const json& scenario, const std::vector<std::string>& args, End end) {
  SimScenario sim(scenario);
  ChildProcess child(TapSim(), args, sim.Options());
  ASSERT_TRUE(child.WaitForStderrLine("ready 48000"));
  ASSERT_TRUE(child.WaitForStdoutBytes(64 * 1024));
  switch (end) {
    case End::kStdin:
      child.CloseStdin();
      break;
    case End::kTerm:
      child.Signal(SIGTERM);
      break;
    case End::kInt:
      child.Signal(SIGINT);
      break;
  }
  auto exit = child.Wait(std::chrono::seconds(60));
  EXPECT_FALSE(exit.timedOut);
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(child.stderrText(), "ready 48000\n");
}

TEST(ZvTapStress, TapModeEndsCleanlyWhileCyclesFlow) {
  for (int i = 0; i < kRounds; ++i) {
    for (End end : {End::kStdin, End::kTerm, End::kInt}) {
      SCOPED_TRACE(::testing::Message() << "round " << i << " end " << static_cast<int>(end));
      EndWhileFlowing(FlowingTap(), {"com.example"}, end);
    }
  }
}

TEST(ZvTapStress, DeviceModeEndsCleanlyWhileCyclesFlow) {
  for (int i = 0; i < kRounds; ++i) {
    for (End end : {End::kStdin, End::kTerm, End::kInt}) {
      SCOPED_TRACE(::testing::Message() << "round " << i << " end " << static_cast<int>(end));
      EndWhileFlowing(FlowingDevice(), {"--device", "Mic", "3"}, end);
    }
  }
}

// Stdin end and a signal at the same moment: one exit, run once.
TEST(ZvTapStress, StdinEndRacingASignal) {
  for (int i = 0; i < kRounds; ++i) {
    SimScenario sim(FlowingTap());
    ChildProcess child(TapSim(), {"com.example"}, sim.Options());
    ASSERT_TRUE(child.WaitForStderrLine("ready 48000"));
    ASSERT_TRUE(child.WaitForStdoutBytes(64 * 1024));
    child.CloseStdin();
    child.Signal(SIGTERM);
    auto exit = child.Wait(std::chrono::seconds(60));
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(child.stderrText(), "ready 48000\n");
    EXPECT_EQ(sim.Calls("audio.destroy_tap").size(), 1u) << "the teardown runs once";
  }
}

}  // namespace
}  // namespace zv::testing
