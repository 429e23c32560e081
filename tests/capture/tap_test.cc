// zv-tap tap mode on the sim: the tap description, the aggregate
// dictionary, failures 4 to 9 with what is destroyed and in which order,
// the conversion of every tap format, and the ends of a running capture.
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/capture/capture_test_support.h"

namespace zv::testing {
namespace {

// The object calls of a run that got as far as starting the IO: four that build, then four that
// undo them in reverse order. Tests compare it exactly with HardwareObjectCalls, so an extra,
// missing or swapped call fails. A refused start expects the whole list too, audio.stop included.
const std::vector<std::string> kFullTeardown = {
    "audio.create_tap", "audio.create_aggregate", "audio.create_ioproc",     "audio.start",
    "audio.stop",       "audio.destroy_ioproc",   "audio.destroy_aggregate", "audio.destroy_tap"};

// Each case breaks one step of start-up and compares the exit status, the whole stderr text and
// the exact object calls. How much is undone depends on the step: a refused aggregate still
// destroys the tap, an unreadable tap format or a refused IO registration is expected to destroy
// nothing, and a refused start goes through the full teardown.
TEST(ZvTapTap, FailuresAndWhatIsDestroyed) {
  const std::string perm =
      "): allow Spinvale under System Settings \u203a Privacy & Security \u203a Screen & System "
      "Audio Recording\n";
  struct Case {
    const char* what;
    json patch;  // merged into the "audio" section
    int status;
    std::string line;
    std::vector<std::string> calls;
  } cases[] = {
      {"tap refused",
       {{"tap", {{"create_status", -1}}}},
       4,
       "error no permission to capture other apps' sound (-1" + perm,
       {"audio.create_tap"}},
      {"tap refused, four-char status",
       {{"tap", {{"create_status", 560492391}}}},
       4,
       "error no permission to capture other apps' sound (560492391" + perm,
       {"audio.create_tap"}},
      {"no default output",
       {{"default_output", nullptr}},
       5,
       "error no output device\n",
       {"audio.create_tap"}},
      {"output UID unreadable",
       {{"default_output", {{"id", 90}}}},
       5,
       "error no output device\n",
       {"audio.create_tap"}},
      {"output UID null",
       {{"default_output", {{"id", 90}, {"uid", nullptr}}}},
       5,
       "error no output device\n",
       {"audio.create_tap"}},
      {"aggregate refused",
       {{"aggregate", {{"create_status", 1}}}},
       6,
       "error could not set up the capture\n",
       {"audio.create_tap", "audio.create_aggregate", "audio.destroy_tap"}},
      {"tap format unreadable",
       {{"tap", {{"id", 400}}}},
       7,
       "error tap format unknown\n",
       {"audio.create_tap", "audio.create_aggregate"}},
      {"io registration refused",
       {{"aggregate", {{"io_status", -4}}}},
       8,
       "error could not start the capture (-4)\n",
       {"audio.create_tap", "audio.create_aggregate", "audio.create_ioproc"}},
      {"start refused",
       {{"aggregate", {{"start_status", 5}}}},
       9,
       "error could not start the capture\n",
       kFullTeardown},
  };
  for (const auto& c : cases) {
    json s = TapScenario();
    // The patch goes one level deep: a null value removes the key, and any other value replaces
    // the old one whole. So {"tap", {{"id", 400}}} leaves a tap with an id and no format, which is
    // how that case makes the format unreadable. A null further down, as in the uid of
    // default_output, is kept and reaches the sim.
    for (auto& [k, v] : c.patch.items()) {
      if (v.is_null()) {
        s["audio"].erase(k);
      } else {
        s["audio"][k] = v;
      }
    }
    SimScenario sim(s);
    auto r = RunQuick(sim, {"com.example"});
    EXPECT_TRUE(r.exit.exited) << c.what;
    EXPECT_EQ(r.exit.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.line) << c.what;
    EXPECT_EQ(HardwareObjectCalls(sim), c.calls) << c.what;
    // Every destroy names the objects made, and succeeds.
    for (const auto& e : sim.Calls("audio.destroy_tap")) EXPECT_EQ(e["args"]["tap"], 400);
    for (const auto& e : sim.Calls("audio.destroy_aggregate")) EXPECT_EQ(e["args"]["device"], 500);
    for (const auto& e : sim.Calls("audio.stop")) {
      EXPECT_EQ(e["args"]["device"], 500);
      EXPECT_EQ(e["args"]["proc"], sim.Calls("audio.create_ioproc")[0]["args"]["proc"]);
    }
    for (const auto& e : sim.Log()) {
      if (e["call"].get<std::string>().rfind("audio.destroy", 0) == 0) {
        EXPECT_EQ(e["args"]["status"], 0) << c.what;
      }
    }
  }
}

// Muting needs the exact text 1: a trailing space, a leading zero, true and the empty text all
// leave the sound on. nullopt stands for the variable not being set.
TEST(ZvTapTap, MuteBehaviour) {
  struct Case {
    std::optional<std::string> value;
    std::string mute;
  } cases[] = {{"1", "muted"},    {"0", "unmuted"}, {"true", "unmuted"},      {"01", "unmuted"},
               {"1 ", "unmuted"}, {"", "unmuted"},  {std::nullopt, "unmuted"}};
  for (const auto& c : cases) {
    SimScenario sim(TapScenario());
    ChildOptions o;
    o.env["ZV_TAP_MUTE"] = c.value;
    auto r = RunQuick(sim, {"com.example"}, o);
    EXPECT_EQ(r.exit.status, 0);
    auto taps = sim.Calls("audio.create_tap");
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0]["args"]["mute"], c.mute) << c.value.value_or("(unset)");
    EXPECT_EQ(taps[0]["args"]["private"], true);
    EXPECT_EQ(taps[0]["args"]["processes"], json::array({100}));
  }
}

// The platform's UUID text form: 8-4-4-4-12 upper-case hexadecimal digits.
bool IsUUIDText(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+1+4 = 13, 18 and 23, and the last
    // 12 digits at 24 to 35.
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

TEST(ZvTapTap, TheAggregateDictionaryAndItsTwoFreshUUIDs) {
  std::vector<std::string> seen;
  for (int run = 0; run < 2; ++run) {
    SimScenario sim(TapScenario());
    auto r = RunQuick(sim, {"com.example"});
    ASSERT_EQ(r.exit.status, 0);
    const std::string tapUUID = sim.Calls("audio.create_tap")[0]["args"]["uuid"];
    auto agg = sim.Calls("audio.create_aggregate")[0]["args"];
    const std::string aggUID = agg["description"]["uid"];
    EXPECT_TRUE(IsUUIDText(tapUUID)) << tapUUID;
    EXPECT_TRUE(IsUUIDText(aggUID)) << aggUID;
    EXPECT_NE(tapUUID, aggUID);
    // The aggregate's uid is new in each run, so it is copied from the call itself; the taps entry
    // must carry the UUID the tap was created with, which ties the two objects together.
    const json want = {{"name", "Zentrova Spinvale tap"},
                       {"uid", aggUID},
                       {"master", "speakers"},
                       {"private", true},
                       {"stacked", false},
                       {"tapautostart", true},
                       {"subdevices", {{{"uid", "speakers"}}}},
                       {"taps", {{{"drift", true}, {"uid", tapUUID}}}}};
    EXPECT_EQ(agg["description"], want);
    // Arrays compare by position, so this also fixes the order of the keys.
    EXPECT_EQ(agg["keys"], json::array({"name", "uid", "master", "private", "stacked",
                                        "tapautostart", "subdevices", "taps"}));
    seen.push_back(tapUUID);
    seen.push_back(aggUID);
  }
  EXPECT_NE(seen[0], seen[2]) << "each run makes fresh UUIDs";
  EXPECT_NE(seen[1], seen[3]);
}

TEST(ZvTapTap, ReadyLineHasTheTapFormatsRateAndTheTeardownRunsAtStdinEnd) {
  // 44100.9 must show as 44100: the fraction is cut off, as rounding would give 44101.
  SimScenario sim(TapScenario({{"rate", 44100.9}, {"channels", 2}}));
  auto r = RunQuick(sim, {"com.example"});  // stdin at end of file from the start
  EXPECT_EQ(r.exit.status, 0);
  EXPECT_EQ(r.err, "ready 44100\n");
  EXPECT_EQ(HardwareObjectCalls(sim), kFullTeardown);
  // The tap format is read from the tap, not from the aggregate device.
  int tfmt = 0;
  for (const auto& e : sim.Calls("audio.read")) {
    if (e["args"]["selector"] == "tfmt") {
      EXPECT_EQ(e["args"]["object"], 400);
      ++tfmt;
    }
  }
  // Exactly one read; with none, the check inside the loop would never have run.
  EXPECT_EQ(tfmt, 1);
}

using Frames = std::vector<std::pair<float, float>>;

// Builds the expected frames: frame j takes its left value from buffer lb at sample j * ls and its
// right value from buffer rb at j * rs + rk. With Pairs(256, 0, 6, 0, 6, 1), one buffer of 6
// channels, frame 2 is samples 12 and 13 of buffer 0.
Frames Pairs(int frames, int lb, int ls, int rb, int rs, int rk) {
  Frames f;
  for (int j = 0; j < frames; ++j) f.push_back({Sample(lb, j * ls), Sample(rb, j * rs + rk)});
  return f;
}

// The two flag values differ in bit 0x20 alone, the bit that marks one buffer per channel.
json Format(bool interleaved, int channels) {
  return {{"rate", 48000}, {"flags", interleaved ? 0x9 : 0x29}, {"channels", channels}};
}

// Samples are 4-byte floats. One buffer gives left and right from its first two channels, or the
// same sample twice if it is mono; with two or more, the right side comes from the second buffer,
// at its second channel unless the buffers are mono. Interleaved stereo is the exception and
// passes buffer 0 through as raw bytes. A cycle that yields nothing is often followed by a good
// one, to show that the capture goes on.
TEST(ZvTapTap, ConversionTable) {
  struct Case {
    const char* what;
    json format;
    std::vector<json> cycles;
    // The output ends where either side runs out of samples. For 3 channels, 100 bytes are 25
    // samples, so 8 whole frames. With a right buffer of 32 bytes, 8 samples, the right side reads
    // 1, 4 and 7 and gives 3 frames; with 28 bytes, sample 7 is gone and 2 frames remain, though
    // the left buffer holds 10.
    std::string out;
  } cases[] = {
      {"interleaved 2: buffer 0 unchanged",
       Format(true, 2),
       {Cycle({Buf(2, 4096)})},
       RawBuffer(0, 4096)},
      {"interleaved 2: later buffers ignored, odd sizes kept",
       Format(true, 2),
       {Cycle({Buf(2, 4098), Buf(2, 64)})},
       RawBuffer(0, 4098)},
      {"interleaved 2: null data writes nothing",
       Format(true, 2),
       {Cycle({NullBuf(2, 4096)}), Cycle({Buf(2, 16)})},
       RawBuffer(0, 16)},
      {"interleaved 1, one buffer: both sides",
       Format(true, 1),
       {Cycle({Buf(1, 1024)})},
       Stereo(Pairs(256, 0, 1, 0, 1, 0))},
      {"interleaved 1, two buffers",
       Format(true, 1),
       {Cycle({Buf(1, 1024), Buf(1, 1024)})},
       Stereo(Pairs(256, 0, 1, 1, 1, 0))},
      {"interleaved 6, one buffer",
       Format(true, 6),
       {Cycle({Buf(6, 6144)})},
       Stereo(Pairs(256, 0, 6, 0, 6, 1))},
      {"interleaved 3, 100 bytes: 8 frames",
       Format(true, 3),
       {Cycle({Buf(3, 100)})},
       Stereo(Pairs(8, 0, 3, 0, 3, 1))},
      {"interleaved 4, two buffers",
       Format(true, 4),
       {Cycle({Buf(4, 64), Buf(4, 64)})},
       Stereo(Pairs(4, 0, 4, 1, 4, 1))},
      {"non-interleaved 2, two buffers of 2048",
       Format(false, 2),
       {Cycle({Buf(1, 2048), Buf(1, 2048)})},
       Stereo(Pairs(512, 0, 1, 1, 1, 0))},
      {"non-interleaved, one buffer",
       Format(false, 2),
       {Cycle({Buf(1, 64)})},
       Stereo(Pairs(16, 0, 1, 0, 1, 0))},
      {"non-interleaved 6, three buffers",
       Format(false, 6),
       {Cycle({Buf(1, 64), Buf(1, 64), Buf(1, 64)})},
       Stereo(Pairs(16, 0, 1, 1, 1, 0))},
      {"empty buffer list",
       Format(false, 2),
       {Cycle({}), Cycle({Buf(1, 8)})},
       Stereo(Pairs(2, 0, 1, 0, 1, 0))},
      {"fewer bytes than one frame",
       Format(true, 6),
       {Cycle({Buf(6, 20)}), Cycle({Buf(6, 24)})},
       Stereo(Pairs(1, 0, 6, 0, 6, 1))},
      {"null right source",
       Format(false, 2),
       {Cycle({Buf(1, 64), NullBuf(1, 64)}), Cycle({NullBuf(1, 64), Buf(1, 64)})},
       ""},
      {"interleaved 0 channels: dropped", Format(true, 0), {Cycle({Buf(0, 64)})}, ""},
      {"non-interleaved 0 channels: as any count",
       Format(false, 0),
       {Cycle({Buf(0, 16), Buf(0, 16)})},
       Stereo(Pairs(4, 0, 1, 1, 1, 0))},
      {"right source shorter: shortened",
       Format(false, 2),
       {Cycle({Buf(1, 64), Buf(1, 24)})},
       Stereo(Pairs(6, 0, 1, 1, 1, 0))},
      {"interleaved right source shorter: shortened",
       Format(true, 3),
       {Cycle({Buf(3, 120), Buf(3, 32)}), Cycle({Buf(3, 120), Buf(3, 28)})},
       Stereo(Pairs(3, 0, 3, 1, 3, 1)) + Stereo(Pairs(2, 0, 3, 1, 3, 1))},
      {"scratch grows for 4097 frames and serves 512 after",
       Format(false, 2),
       {Cycle({Buf(1, 4096 * 4)}), Cycle({Buf(1, 4097 * 4)}), Cycle({Buf(1, 512 * 4)})},
       Stereo(Pairs(4096, 0, 1, 0, 1, 0)) + Stereo(Pairs(4097, 0, 1, 0, 1, 0)) +
           Stereo(Pairs(512, 0, 1, 0, 1, 0))},
  };
  for (const auto& c : cases) {
    SimScenario sim(TapScenario(c.format, c.cycles));
    auto r = RunCapture(sim, {"com.example"});
    EXPECT_EQ(r.exit.status, 0) << c.what;
    EXPECT_EQ(r.err, "ready 48000\n") << c.what;
    EXPECT_EQ(r.out.size(), c.out.size()) << c.what;
    EXPECT_TRUE(r.out == c.out) << c.what;
  }
}

// Cycles that keep flowing until the tool ends.
json Flowing(json format = Format(true, 2)) {
  // Interleaved stereo passes unchanged, so with the default format one cycle is 4096 bytes on
  // stdout; the whole-cycle check and the byte counts of the tests below rely on that.
  json s = TapScenario(format, {Cycle({Buf(2, 4096)})});
  s["audio"]["aggregate"]["repeat"] = -1;
  s["audio"]["aggregate"]["interval_us"] = 500;
  return s;
}

TEST(ZvTapTap, SignalsWhileRunningEndWithStatusZeroAndTheTeardown) {
  for (int signo : {SIGTERM, SIGINT}) {
    SimScenario sim(Flowing());
    ChildProcess child(TapSim(), {"com.example"}, sim.Options());
    ASSERT_TRUE(child.WaitForStderrLine("ready 48000"));
    // Four cycles' worth of output proves that IO is running when the signal arrives, not just
    // that start-up ended.
    ASSERT_TRUE(child.WaitForStdoutBytes(4 * 4096));
    child.Signal(signo);
    auto exit = child.Wait();
    EXPECT_TRUE(exit.exited) << signo;
    EXPECT_EQ(exit.status, 0) << signo;
    EXPECT_EQ(child.stderrText(), "ready 48000\n") << signo;
    EXPECT_EQ(HardwareObjectCalls(sim), kFullTeardown) << signo;
    // The IO stops before anything is destroyed: whole cycles only.
    EXPECT_EQ(child.stdoutBytes().size() % 4096, 0u);
  }
}

TEST(ZvTapTap, BytesOnStdinAreIgnored) {
  SimScenario sim(Flowing());
  ChildProcess child(TapSim(), {"com.example"}, sim.Options());
  ASSERT_TRUE(child.WaitForStderrLine("ready 48000"));
  child.WriteStdin("q\n");
  // More than a pipe commonly holds (64 KiB), so the text gets through whole only if the tool
  // keeps reading stdin.
  child.WriteStdin(std::string(100000, 'x'));
  // Counted after the writes, so the wait below needs 32768 bytes, eight cycles, beyond what had
  // arrived by then.
  const size_t before = child.stdoutBytes().size();
  EXPECT_TRUE(child.WaitForStdoutBytes(before + 8 * 4096)) << "still capturing";
  child.CloseStdin();
  auto exit = child.Wait();
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(child.stderrText(), "ready 48000\n");
  EXPECT_EQ(HardwareObjectCalls(sim), kFullTeardown);
}

TEST(ZvTapTap, AReaderThatClosedStdoutDoesNotKillTheTool) {
  json s = TapScenario(Format(true, 2), std::vector<json>(20, Cycle({Buf(2, 4096)})));
  SimScenario sim(s);
  ChildOptions o;
  o.readStdout = false;
  ChildProcess child(TapSim(), {"com.example"}, sim.Options(o));
  ASSERT_TRUE(child.WaitForStderrLine("ready 48000"));
  ASSERT_TRUE(WaitForCall(sim, "audio.cycles_done"));  // 20 writes into a closed pipe
  child.CloseStdin();
  auto exit = child.Wait();
  EXPECT_TRUE(exit.exited);
  // A write to a pipe without a reader raises SIGPIPE, which by default ends the process; signal 0
  // shows that it did not.
  EXPECT_EQ(exit.signal, 0);
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(HardwareObjectCalls(sim), kFullTeardown);
}

// A signal while start-up is held inside a hardware call, before the
// teardown is registered: status 0, no error line, nothing destroyed.
TEST(ZvTapTap, SignalsDuringStartUpBeforeTheTeardownIsRegistered) {
  // The expected list ends with the call being held, and no destroy follows even for objects
  // already made.
  struct Case {
    std::string call;
    std::vector<std::string> calls;
  } cases[] = {
      {"audio.create_tap", {"audio.create_tap"}},
      {"audio.create_aggregate", {"audio.create_tap", "audio.create_aggregate"}},
      {"audio.create_ioproc",
       {"audio.create_tap", "audio.create_aggregate", "audio.create_ioproc"}},
  };
  for (const auto& c : cases) {
    for (int signo : {SIGTERM, SIGINT}) {
      json s = TapScenario();
      s["audio"]["block_call"] = c.call;
      SimScenario sim(s);
      ChildProcess child(TapSim(), {"com.example"}, sim.Options());
      // Signalling before this entry shows up could hit the tool before it reached the call, and
      // the list of calls would be shorter.
      ASSERT_TRUE(WaitForCall(sim, "audio.blocked")) << c.call;
      child.Signal(signo);
      auto exit = child.Wait();
      EXPECT_TRUE(exit.exited) << c.call;
      EXPECT_EQ(exit.status, 0) << c.call;
      EXPECT_EQ(child.stderrText(), "") << c.call;
      EXPECT_EQ(HardwareObjectCalls(sim), c.calls) << c.call << " " << signo;
    }
  }
}

// Once the teardown is registered, a signal during the start runs it.
TEST(ZvTapTap, SignalAfterTheTeardownIsRegisteredRunsIt) {
  json s = TapScenario();
  // The hold is in the start itself, so the ready line has not been written and stderr stays
  // empty, yet the teardown is expected to include audio.stop.
  s["audio"]["block_call"] = "audio.start";
  SimScenario sim(s);
  ChildProcess child(TapSim(), {"com.example"}, sim.Options());
  ASSERT_TRUE(WaitForCall(sim, "audio.blocked"));
  child.Signal(SIGTERM);
  auto exit = child.Wait();
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(child.stderrText(), "");
  EXPECT_EQ(HardwareObjectCalls(sim), kFullTeardown);
}

}  // namespace
}  // namespace zv::testing
