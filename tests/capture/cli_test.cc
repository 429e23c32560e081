// zv-tap's command line: usage failures, the first-channel syntax, mode
// choice and the ready line's rate.
#include <gtest/gtest.h>

#include "tests/capture/capture_test_support.h"

namespace zv::testing {
namespace {

// One device of 8 channels in one buffer, 4 frames per cycle.
json EightChannelMic() {
  // The {8} is the channel layout that setup reads, while the buffer gives the IO cycle 8 channels
  // of 4-byte samples for 4 frames, 128 bytes.
  return DeviceScenario({Device(10, "Mic", {8}, {Cycle({Buf(8, 8 * 4 * 4)})})});
}

TEST(ZvTapCli, NoArgumentIsTheGeneralUsageBeforeAnySignalSetup) {
  SimScenario sim;
  auto r = RunQuick(sim, {});
  EXPECT_TRUE(r.exit.exited);
  EXPECT_EQ(r.exit.status, 2);
  EXPECT_EQ(r.err, kUsageLine);
  EXPECT_EQ(r.out, "");
}

TEST(ZvTapCli, DeviceModeWithTooFewArgumentsIsTheDeviceUsage) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--device"}, {"--device", "Mic"}}) {
    SimScenario sim(EightChannelMic());
    auto r = RunQuick(sim, args);
    EXPECT_EQ(r.exit.status, 2) << args.size();
    EXPECT_EQ(r.err, kDeviceUsageLine);
    // Finding a device starts with a size read of the device list, so an empty log shows that the
    // arguments are checked first.
    EXPECT_TRUE(sim.Calls("audio.size").empty()) << "no hardware read before the check";
  }
}

TEST(ZvTapCli, FirstChannelsThatAreNotIntegersOfAtLeastOneAreUsageFailures) {
  // The two 19-digit values sit at the edges of a signed 64-bit integer: 9223372036854775808 is
  // one past the largest, and -9223372036854775808 fits but is below one. Text such as "1.5" or "1
  // " must fail as a whole instead of being read up to the last good digit.
  for (const std::string bad : {"0", "-1", "1.5", " 1", "1 ", "", "abc", "0x2", "+", "-",
                                "9223372036854775808", "-9223372036854775808", "1e3"}) {
    SimScenario sim(EightChannelMic());
    auto r = RunQuick(sim, {"--device", "Mic", bad});
    EXPECT_TRUE(r.exit.exited) << "'" << bad << "'";
    EXPECT_EQ(r.exit.status, 2) << "'" << bad << "'";
    EXPECT_EQ(r.err, kDeviceUsageLine) << "'" << bad << "'";
  }
}

// Accepted first channels pick channels F and F + 1 (1-based) of the buffer.
TEST(ZvTapCli, AcceptedFirstChannelsPickTheirPair) {
  struct Case {
    std::string text;
    int first;
  } cases[] = {{"1", 1}, {"+2", 2}, {"007", 7}, {"01", 1}, {"+01", 1}, {"3", 3}};
  for (const auto& c : cases) {
    SimScenario sim(EightChannelMic());
    // RunCapture holds stdin open until the scripted cycle has been delivered, which the output
    // check needs. The two extra arguments show that what follows the first channel is ignored.
    auto r = RunCapture(sim, {"--device", "Mic", c.text, "ignored", "args"});
    EXPECT_EQ(r.exit.status, 0) << c.text;
    EXPECT_EQ(r.err, "ready 48000\n") << c.text;
    std::vector<std::pair<float, float>> frames;
    // Samples are interleaved with stride 8 and Sample(0, i) is i, so for "007" frame 1 has 8 + 6
    // = 14 on the left and 15 on the right.
    for (int j = 0; j < 4; ++j)
      frames.push_back({Sample(0, j * 8 + c.first - 1), Sample(0, j * 8 + c.first)});
    EXPECT_EQ(r.out, Stereo(frames)) << c.text;
  }
}

TEST(ZvTapCli, TheLargestFirstChannelEndsWithStatusFiveNotAbnormally) {
  SimScenario sim(EightChannelMic());
  // The right channel of this pair is one more than a signed 64-bit integer can hold, yet the
  // message must show it unwrapped.
  auto r = RunQuick(sim, {"--device", "Mic", "9223372036854775807"});
  EXPECT_TRUE(r.exit.exited);
  EXPECT_EQ(r.exit.status, 5);
  EXPECT_EQ(r.err,
            "error \"Mic\" has 8 input channels, so 9223372036854775807/9223372036854775808 "
            "don't exist\n");
}

TEST(ZvTapCli, OnlyTheExactSwitchChoosesDeviceMode) {
  // --DEVICE, -d and --device= are tap targets: lower-cased, looked up, waited for.
  for (const auto& [arg, want] : std::vector<std::pair<std::string, std::string>>{
           {"--DEVICE", "--device"}, {"-d", "-d"}, {"--device=", "--device="}}) {
    // No process is scripted, so the lookup has to wait. Its first pause is held, since the
    // virtual clock could otherwise run through the whole hour before the signal arrives.
    SimScenario sim(json{{"runtime", {{"block_sleep_at", 1}}}});
    ChildProcess child(TapSim(), {arg, "mic", "1"}, sim.Options());
    EXPECT_TRUE(child.WaitForStderrLine("waiting " + want)) << arg;
    child.Signal(SIGTERM);
    auto exit = child.Wait();
    EXPECT_EQ(exit.status, 0) << arg;
    EXPECT_EQ(child.stderrText(), "waiting " + want + "\n");
  }
}

// The ready line truncates toward zero; an unreadable rate is 48000;
// rates beyond the 64-bit range saturate and NaN gives 0.
TEST(ZvTapCli, ReadyLineRates) {
  // Infinities and NaN are written as strings because JSON has no numbers for them.
  struct Case {
    json rate;  // null: the "nsrt" read fails
    std::string line;
  } cases[] = {{48000, "ready 48000"},
               {48000.9, "ready 48000"},
               {44100.0, "ready 44100"},
               {nullptr, "ready 48000"},
               {0.5, "ready 0"},
               {-1.5, "ready -1"},
               {1e300, "ready 9223372036854775807"},
               {"inf", "ready 9223372036854775807"},
               {"-inf", "ready -9223372036854775808"},
               {"nan", "ready 0"}};
  for (const auto& c : cases) {
    json dev = Device(10, "Mic", {2});
    dev["rate"] = c.rate;
    SimScenario sim(DeviceScenario({dev}));
    auto r = RunQuick(sim, {"--device", "Mic", "1"});
    EXPECT_EQ(r.exit.status, 0) << c.rate;
    EXPECT_EQ(r.err, c.line + "\n") << c.rate;
  }
}

}  // namespace
}  // namespace zv::testing
