// zv-tap's process lookup on the sim: target kinds, the waiting line, the
// once-a-second polling on the virtual clock, and the hour running out.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "tests/capture/capture_test_support.h"

namespace zv::testing {
namespace {

// A null argument leaves the key out, which makes that property unreadable. That differs from a
// key that is present with a null value, which stands for a read that succeeds but returns no
// string.
json Proc(int id, json pid, json bundle) {
  json p = {{"id", id}};
  if (!pid.is_null()) p["pid"] = pid;
  if (!bundle.is_null()) p["bundle"] = bundle;
  return p;
}

// The rest of the tap scenario stays in place, so a run that finds its target goes on to the ready
// line.
json WithProcesses(std::vector<json> processes) {
  json s = TapScenario();
  s["audio"]["processes"] = processes;
  return s;
}

std::vector<int> TappedProcesses(const SimScenario& sim) {
  // The first tap's process list shows what the lookup chose, in the order it was passed on.
  // Without a tap the result is empty.
  auto calls = sim.Calls("audio.create_tap");
  if (calls.empty()) return {};
  return calls[0]["args"]["processes"].get<std::vector<int>>();
}

int Reads(const SimScenario& sim, const std::string& selector) {
  int n = 0;
  for (const auto& e : sim.Calls("audio.read")) n += e["args"]["selector"] == selector;
  return n;
}

// A target that is wholly a decimal number from 0 to 2147483647, sign and leading zeros allowed,
// is a process ID. Anything else is a bundle ID prefix, compared without regard to case. So "731"
// takes both objects of process 731 but not the bundle "731.example", while 2147483648 is one too
// large and becomes a prefix. The empty prefix takes every process with a readable bundle ID,
// which leaves out 114 to 116.
TEST(ZvTapLookup, TargetKinds) {
  const std::vector<json> processes = {
      Proc(101, 99, "731.example"),
      Proc(102, 731, "com.a"),
      Proc(103, 42, "com.b"),
      Proc(104, 0, "zero"),
      Proc(105, 2147483647, "max"),
      Proc(106, 12, "2147483648.app"),
      Proc(107, 5, "12a.tool"),
      Proc(108, 6, "+.x"),
      Proc(109, 7, " 42 spaced"),
      Proc(110, 8, "media.player"),
      Proc(111, 9, "MEDIA.Player.Renderer"),
      Proc(112, 10, "other.media.player"),
      Proc(113, 11, "--device.helper"),
      Proc(114, nullptr, nullptr),         // nothing readable
      Proc(115, 731, nullptr),             // a second object of process 731
      {{"id", 116}, {"bundle", nullptr}},  // a null bundle reference
  };
  struct Case {
    std::string target;
    bool pidTarget;
    std::vector<int> procs;
  } cases[] = {
      {"731", true, {102, 115}},
      {"+42", true, {103}},
      {"0042", true, {103}},
      {"-0", true, {104}},
      {"2147483647", true, {105}},
      {"2147483648", false, {106}},
      {"12a", false, {107}},
      {"+", false, {108}},
      {" 42", false, {109}},
      {"", false, {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113}},
      {"Media.Player", false, {110, 111}},
      {"--DEVICE", false, {113}},
  };
  for (const auto& c : cases) {
    SimScenario sim(WithProcesses(processes));
    auto r = RunQuick(sim, {c.target});
    EXPECT_EQ(r.exit.status, 0) << "'" << c.target << "'";
    EXPECT_EQ(r.err, "ready 48000\n") << "'" << c.target << "'";
    EXPECT_EQ(TappedProcesses(sim), c.procs) << "'" << c.target << "'";
    // A process-ID target reads only process IDs, a prefix target only bundle IDs.
    EXPECT_EQ(Reads(sim, "ppid") > 0, c.pidTarget) << c.target;
    EXPECT_EQ(Reads(sim, "pbid") > 0, !c.pidTarget) << c.target;
    EXPECT_TRUE(sim.Calls("sleep").empty()) << "present at the first attempt: no pause";
  }
}

TEST(ZvTapLookup, TargetAppearingAtAttemptKAfterKPauses) {
  // The process is missing from attempts 0 to k - 1, so k = 3 means three pauses and four looks at
  // the list. The waiting line is still printed only once.
  for (int k : {1, 3}) {
    json p = Proc(120, 5, "com.example.player");
    p["from_attempt"] = k;
    SimScenario sim(WithProcesses({Proc(119, 4, "other.app"), p}));
    auto r = RunQuick(sim, {"Com.Example"});
    EXPECT_EQ(r.exit.status, 0);
    EXPECT_EQ(r.err, "waiting com.example\nready 48000\n") << k;
    auto sleeps = sim.Calls("sleep");
    ASSERT_EQ(sleeps.size(), static_cast<size_t>(k));
    for (const auto& s : sleeps) EXPECT_EQ(s["args"]["seconds"], 1.0);
    int listReads = 0;
    // Each attempt asks for the size of the process list once, so these entries count the
    // attempts.
    for (const auto& e : sim.Calls("audio.size")) listReads += e["args"]["selector"] == "prs#";
    EXPECT_EQ(listReads, k + 1);
    EXPECT_EQ(TappedProcesses(sim), std::vector<int>{120});
  }
}

TEST(ZvTapLookup, TargetAppearingOnTheVirtualClock) {
  json p = Proc(120, 5, "com.example.player");
  p["from_time"] = 1010.0;  // the clock starts at 1000
  SimScenario sim(WithProcesses({p}));
  auto r = RunQuick(sim, {"com.example.player"});
  EXPECT_EQ(r.err, "waiting com.example.player\nready 48000\n");
  // Attempts fall at 1000, 1001 and so on, and the one at 1010 finds the process after ten pauses.
  EXPECT_EQ(sim.Calls("sleep").size(), 10u);
}

TEST(ZvTapLookup, UnreadableProcessListKeepsPolling) {
  json s = WithProcesses({Proc(120, 5, "app")});
  s["audio"]["props"] = {{{"object", 1}, {"selector", "prs#"}, {"data_status", -1}}};
  // Getting as far as the third pause proves that a failed list read is tried again and doesn't
  // end the run. The process would match, so only the failing read keeps it from being found.
  s["runtime"] = {{"block_sleep_at", 3}};
  SimScenario sim(s);
  ChildProcess child(TapSim(), {"app"}, sim.Options());
  ASSERT_TRUE(WaitForCall(sim, "sleep.blocked"));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait().status, 0);
  EXPECT_EQ(child.stderrText(), "waiting app\n");
}

// 3600 fruitless attempts, each followed by a one-second pause on the
// virtual clock, then status 3. Runs in a moment of real time.
TEST(ZvTapLookup, TheHourRunsOut) {
  json s = WithProcesses({Proc(120, 5, "app")});
  // Thousands of attempts would otherwise fill the call log with property reads that this test
  // doesn't look at.
  s["audio"]["log_reads"] = false;
  SimScenario sim(s);
  const auto start = std::chrono::steady_clock::now();
  auto r = RunQuick(sim, {"-5"});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  // The real time is only recorded, not checked, so a slow machine can't fail the test.
  RecordProperty("real_ms", static_cast<int>(ms));
  EXPECT_EQ(r.exit.status, 3);
  EXPECT_EQ(r.err, "waiting -5\nerror -5 never made a sound\n");
  const auto log = sim.Log();
  std::vector<double> sleeps;
  for (const auto& e : log) {
    // An entry carries the virtual time at which its pause began, so the first is 1000 and the
    // last 4599. The final attempt is followed by a pause as well, which makes the wait a full
    // 3600 seconds.
    if (e["call"] == "sleep") sleeps.push_back(e["t"].get<double>());
    EXPECT_NE(e["call"], "audio.create_tap");
  }
  ASSERT_EQ(sleeps.size(), 3600u);
  EXPECT_EQ(sleeps.front(), 1000.0);
  EXPECT_EQ(sleeps.back(), 1000.0 + 3599);  // one pause per virtual second
}

TEST(ZvTapLookup, SignalsDuringTheWaitEndWithStatusZero) {
  for (int signo : {SIGTERM, SIGINT}) {
    SimScenario sim(json{{"runtime", {{"block_sleep_at", 2}}}});
    ChildProcess child(TapSim(), {"Media.Player"}, sim.Options());
    // Waiting for the held pause makes sure the signal arrives in the middle of the wait and not
    // during startup.
    ASSERT_TRUE(WaitForCall(sim, "sleep.blocked"));
    child.Signal(signo);
    auto exit = child.Wait();
    EXPECT_TRUE(exit.exited) << signo;
    EXPECT_EQ(exit.status, 0) << signo;
    EXPECT_EQ(child.stderrText(), "waiting media.player\n") << signo;
  }
}

// End of file on stdin goes unnoticed while the lookup waits: the tool
// finds its target later and only then ends, after the ready line.
TEST(ZvTapLookup, StdinEndDuringTheWaitIsNotWatched) {
  json p = Proc(120, 5, "app");
  p["from_attempt"] = 5;
  SimScenario sim(WithProcesses({p}));
  auto r = RunQuick(sim, {"app"});
  EXPECT_EQ(r.exit.status, 0);
  EXPECT_EQ(r.err, "waiting app\nready 48000\n");
  // RunQuick gives the tool a stdin that is already at its end, so all five pauses taking place
  // shows that the end didn't cut the lookup short.
  EXPECT_EQ(sim.Calls("sleep").size(), 5u);
  // Once the tap exists the end of stdin does count, and this way out removes the tap exactly
  // once.
  EXPECT_EQ(sim.Calls("audio.destroy_tap").size(), 1u);
}

}  // namespace
}  // namespace zv::testing
