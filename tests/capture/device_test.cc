// zv-tap device mode on the sim: which device a name chooses, the channel
// map, failures 3 to 7 and what each IO cycle writes.
#include <gtest/gtest.h>

#include "tests/capture/capture_test_support.h"

namespace zv::testing {
namespace {

// Two input channels by default let first channel 1 pass the channel check, so a test of the name
// fails only over the name.
json Named(int id, json name, std::vector<int> streams = {2}) { return Device(id, name, streams); }
json Unreadable(int id) {
  json d = Device(id, "", {2});
  d.erase("name");  // the "lnam" read fails
  return d;
}

// The device the tool registered its IO block on, or 0.
int ChosenDevice(const SimScenario& sim) {
  // A run that fails before registration leaves no such call in the log. The scripted devices have
  // nonzero IDs, so 0 can't be mistaken for one of them.
  auto calls = sim.Calls("audio.create_ioproc");
  return calls.empty() ? 0 : calls[0]["args"]["device"].get<int>();
}

// An exact match anywhere in the list wins, and only without one does the first device whose name
// starts with the argument count. Both sides are compared in NFC and with case kept. An empty
// argument is a prefix of every name, so it takes the first device, readable or not, unless some
// device's name is itself empty.
TEST(ZvTapDevice, DeviceChoice) {
  struct Case {
    const char* what;
    std::vector<json> devices;
    std::string name;
    int chosen;  // 0: failure 3
  } cases[] = {
      {"exact match beats an earlier prefix", {Named(11, "Mic Pro"), Named(12, "Mic")}, "Mic", 12},
      {"first of two prefixes", {Named(11, "Studio A"), Named(12, "Studio B")}, "Studio", 11},
      {"case matters", {Named(11, "Studio Interface")}, "studio", 0},
      {"NFC: decomposed name, precomposed device",
       {Named(11, "X"), Named(12, "Caf\u00e9")},
       "Cafe\u0301",
       12},
      {"NFC: precomposed name, decomposed device", {Named(11, "Cafe\u0301")}, "Caf\u00e9", 11},
      {"NFC prefix", {Named(11, "Cafe\u0301 Mic")}, "Caf\u00e9", 11},
      {"empty name prefers an empty device name", {Named(11, "A"), Named(12, "")}, "", 12},
      {"empty name takes the first device", {Named(11, "A"), Named(12, "B")}, "", 11},
      {"empty name takes an unreadable first device", {Unreadable(11), Named(12, "Mic")}, "", 11},
      {"null name reference counts as unreadable", {Named(11, nullptr), Named(12, "B")}, "", 11},
      {"unreadable names are passed over", {Unreadable(11), Named(12, "Mic")}, "Mic", 12},
      {"unreadable names are chosen by no other name", {Unreadable(11)}, "M", 0},
      {"empty list", {}, "Mic", 0},
      {"empty list, empty name", {}, "", 0},
      {"longer name than the device's", {Named(11, "Mic")}, "Mic 2", 0},
  };
  for (const auto& c : cases) {
    SimScenario sim(DeviceScenario(c.devices));
    auto r = RunQuick(sim, {"--device", c.name, "1"});
    if (c.chosen == 0) {
      EXPECT_EQ(r.exit.status, 3) << c.what;
      // The message repeats the argument as it was typed, so a decomposed name isn't shown in its
      // NFC form.
      EXPECT_EQ(r.err, "error \"" + c.name + "\" isn't plugged in\n") << c.what;
    } else {
      EXPECT_EQ(r.exit.status, 0) << c.what;
      EXPECT_EQ(r.err, "ready 48000\n") << c.what;
      EXPECT_EQ(ChosenDevice(sim), c.chosen) << c.what;
    }
  }
}

TEST(ZvTapDevice, UnreadableDeviceListIsNotPluggedIn) {
  // The first round fails the size read, the second lets it pass and fails the read of the list
  // itself. Both must end like an empty list. The empty name would accept any device, so status 3
  // can only come from the list.
  for (const char* which : {"size_status", "data_status"}) {
    json s = DeviceScenario({Named(11, "Mic")});
    s["audio"]["props"] = {{{"object", 1}, {"selector", "dev#"}, {which, -1}}};
    SimScenario sim(s);
    auto r = RunQuick(sim, {"--device", "", "1"});
    EXPECT_EQ(r.exit.status, 3) << which;
    EXPECT_EQ(r.err, "error \"\" isn't plugged in\n");
  }
  // Three bytes hold no whole 4-byte device ID, so the list counts as empty although the read
  // itself succeeds.
  json s = DeviceScenario({Named(11, "Mic")});
  s["audio"]["props"] = {{{"object", 1}, {"selector", "dev#"}, {"size", 3}}};  // below 4 bytes
  SimScenario sim(s);
  EXPECT_EQ(RunQuick(sim, {"--device", "Mic", "1"}).exit.status, 3);
}

TEST(ZvTapDevice, ChannelCountFailures) {
  // The pair needs channels F and F + 1, so the streams must add up to at least F + 1: three mono
  // streams have 3 channels and can't serve 3/4. The line quotes the typed "Mi" and not the
  // device's full name, and prints "+03" as plain 3.
  struct Case {
    std::vector<int> streams;
    std::string first;
    std::string line;
  } cases[] = {
      {{}, "1", "error \"Mi\" has 0 input channels, so 1/2 don't exist\n"},
      {{0, 0}, "1", "error \"Mi\" has 0 input channels, so 1/2 don't exist\n"},
      {{2}, "2", "error \"Mi\" has 2 input channels, so 2/3 don't exist\n"},
      {{1, 1, 1}, "+03", "error \"Mi\" has 3 input channels, so 3/4 don't exist\n"},
  };
  for (const auto& c : cases) {
    SimScenario sim(DeviceScenario({Named(11, "Mic", c.streams)}));
    auto r = RunQuick(sim, {"--device", "Mi", c.first});
    EXPECT_EQ(r.exit.status, 5) << c.line;
    EXPECT_EQ(r.err, c.line);
    // The channel check comes before registration, so a refused pair never opens the device.
    EXPECT_TRUE(sim.Calls("audio.create_ioproc").empty());
  }
}

// A configuration reply shorter than the buffer records it announces is
// read as far as whole records go.
TEST(ZvTapDevice, ShortConfigurationReplyCountsOnlyWholeRecords) {
  // The reply is an 8-byte head (the count and padding) followed by 16-byte records. 2 bytes don't
  // even hold the count, 12 end inside the first record, 24 hold one record of 2 channels, and 40
  // hold both, 4 channels in all, which is just enough for the pair 3/4.
  struct Case {
    int size;
    std::string first;
    int status;
    std::string line;
  } cases[] = {
      {2, "1", 5, "error \"Mic\" has 0 input channels, so 1/2 don't exist\n"},
      {12, "1", 5, "error \"Mic\" has 0 input channels, so 1/2 don't exist\n"},
      {24, "2", 5, "error \"Mic\" has 2 input channels, so 2/3 don't exist\n"},
      {24, "1", 0, "ready 48000\n"},
      {40, "3", 0, "ready 48000\n"},
  };
  for (const auto& c : cases) {
    json s = DeviceScenario({Named(11, "Mic", {2, 2})});
    s["audio"]["props"] = {{{"object", 11}, {"selector", "slay"}, {"size", c.size}}};
    SimScenario sim(s);
    auto r = RunQuick(sim, {"--device", "Mic", c.first});
    EXPECT_EQ(r.exit.status, c.status) << c.size;
    EXPECT_EQ(r.err, c.line) << c.size;
  }
}

TEST(ZvTapDevice, HardwareFailures) {
  // Only a failed registration points to the microphone permission. The status before this tail is
  // printed as a signed decimal number, even when it is a four-character code.
  const std::string mic =
      "): allow Spinvale under System Settings \u203a Privacy & Security \u203a Microphone\n";
  struct Case {
    const char* what;
    json props;  // overrides on device 1
    json io;     // keys merged into the device
    int status;
    std::string line;
  } cases[] = {
      {"config size", {{"size_status", -1}}, json::object(), 4, "error can't read Mi's channels\n"},
      {"config data",
       {{"data_status", 1852797029}},
       json::object(),
       4,
       "error can't read Mi's channels\n"},
      {"io registration", nullptr, {{"io_status", -50}}, 6, "error can't open Mi (-50" + mic},
      {"io registration, four-char status",
       nullptr,
       {{"io_status", 560492391}},
       6,
       "error can't open Mi (560492391" + mic},
      {"start", nullptr, {{"start_status", 1970171760}}, 7, "error can't start Mi\n"},
  };
  for (const auto& c : cases) {
    json dev = Named(11, "Mic");
    // Merging replaces or adds just the case's keys, so the rest of the device still works and the
    // run gets as far as the step under test.
    dev.update(c.io);
    json s = DeviceScenario({dev});
    // A null props leaves the channel layout readable, which the registration and start cases need
    // to get past failure 4. Otherwise the override is aimed at the layout read of device 11.
    if (!c.props.is_null()) {
      json p = c.props;
      p["object"] = 11;
      p["selector"] = "slay";
      s["audio"]["props"] = {p};
    }
    SimScenario sim(s);
    auto r = RunQuick(sim, {"--device", "Mi", "1"});
    EXPECT_EQ(r.exit.status, c.status) << c.what;
    EXPECT_EQ(r.err, c.line) << c.what;
    // Device mode tears nothing down, whatever the way out.
    EXPECT_TRUE(sim.Calls("audio.stop").empty()) << c.what;
    EXPECT_TRUE(sim.Calls("audio.destroy_ioproc").empty()) << c.what;
  }
}

// Names are read one by one down the list, so device 11 is asked for its name only, while the
// layout and rate are read from device 17 alone. The layout is read in the input scope, which
// keeps output channels out of the count.
TEST(ZvTapDevice, SetupReadsInOrderOnTheChosenDevice) {
  SimScenario sim(DeviceScenario({Named(11, "Other"), Named(17, "Mic")}));
  auto r = RunQuick(sim, {"--device", "Mic", "1"});
  ASSERT_EQ(r.exit.status, 0);
  std::vector<std::string> reads;
  // Property reads are listed with object, selector and scope, other audio calls by name only. The
  // end of the cycles is logged from the IO thread and can fall anywhere among these entries, so
  // it is left out to keep the order fixed.
  for (const auto& e : sim.Log()) {
    const std::string call = e["call"];
    if (call == "audio.size" || call == "audio.read") {
      reads.push_back(call.substr(6) + " " + std::to_string(e["args"]["object"].get<int>()) + " " +
                      e["args"]["selector"].get<std::string>() + " " +
                      e["args"]["scope"].get<std::string>());
    } else if (call.rfind("audio.", 0) == 0 && call != "audio.cycles_done") {  // IO thread: racy
      reads.push_back(call.substr(6));
    }
  }
  EXPECT_EQ(reads,
            (std::vector<std::string>{"size 1 dev# glob", "read 1 dev# glob", "read 11 lnam glob",
                                      "read 17 lnam glob", "size 17 slay inpt", "read 17 slay inpt",
                                      "read 17 nsrt glob", "create_ioproc", "start"}));
}

using Frames = std::vector<std::pair<float, float>>;

// What a sequence of cycles writes, for a device of `streams` and first
// channel `first`.
struct CycleCase {
  const char* what;
  // Setup turns this layout into a buffer index and a channel index for left and right. The cycles
  // may then deliver buffers of another shape, and those fixed indexes are checked against them.
  std::vector<int> streams;
  std::string first;
  std::vector<json> cycles;
  std::string out;
};

// Each side is given as buffer, stride and channel within the buffer. Picks(4, 1, 2, 1, 2, 2, 0)
// ends with frame 3, whose left is Sample(1, 3 * 2 + 1) = 100007 and whose right is Sample(2, 3 *
// 2) = 200006.
Frames Picks(int frames, int lb, int ls, int lch, int rb, int rs, int rch) {
  Frames f;
  for (int j = 0; j < frames; ++j)
    f.push_back({Sample(lb, j * ls + lch), Sample(rb, j * rs + rch)});
  return f;
}

TEST(ZvTapDevice, CyclesWriteThePickedChannels) {
  // Most cases that drop a cycle follow it with a good one, so they also show that the stream goes
  // on afterwards. For the shortened case, 64 bytes give the left 8 frames, but 20 bytes are 5
  // samples on the right, and with stride 2 only samples 0, 2 and 4 exist, so 3 frames are
  // written.
  const CycleCase cases[] = {
      {"8192 bytes in 2 channels: 1024 frames",
       {2},
       "1",
       {Cycle({Buf(2, 8192)})},
       Stereo(Picks(1024, 0, 2, 0, 0, 2, 1))},
      {"buffers of 0/2/2 channels, first 2: left and right from different buffers",
       {0, 2, 2},
       "2",
       {Cycle({Buf(0, 64), Buf(2, 32), Buf(2, 32)})},
       Stereo(Picks(4, 1, 2, 1, 2, 2, 0))},
      {"mono streams: consecutive buffers, stride 1",
       {1, 1, 1},
       "2",
       {Cycle({Buf(1, 16), Buf(1, 16), Buf(1, 16)})},
       Stereo(Picks(4, 1, 1, 0, 2, 1, 0))},
      {"strides are the live buffers' own",
       {2, 4},
       "2",
       {Cycle({Buf(2, 32), Buf(4, 64)})},
       Stereo(Picks(4, 0, 2, 1, 1, 4, 0))},
      {"null data in the left buffer writes nothing",
       {1, 1},
       "1",
       {Cycle({NullBuf(1, 16), Buf(1, 16)}), Cycle({Buf(1, 8), Buf(1, 8)})},
       Stereo(Picks(2, 0, 1, 0, 1, 1, 0))},
      {"null data in the right buffer writes nothing",
       {1, 1},
       "1",
       {Cycle({Buf(1, 16), NullBuf(1, 16)}), Cycle({Buf(1, 8), Buf(1, 8)})},
       Stereo(Picks(2, 0, 1, 0, 1, 1, 0))},
      {"too few buffers for the entries write nothing",
       {1, 1},
       "1",
       {Cycle({Buf(1, 16)}), Cycle({}), Cycle({Buf(1, 4), Buf(1, 4)})},
       Stereo(Picks(1, 0, 1, 0, 1, 1, 0))},
      {"fewer bytes than 4 x channels: 0 frames",
       {4},
       "1",
       {Cycle({Buf(4, 12)}), Cycle({Buf(4, 16)})},
       Stereo(Picks(1, 0, 4, 0, 0, 4, 1))},
      {"bytes not a whole frame are left out",
       {2},
       "1",
       {Cycle({Buf(2, 27)})},
       Stereo(Picks(3, 0, 2, 0, 0, 2, 1))},
      {"live channel index not below the channel count: dropped",
       {2, 2},
       "2",
       {Cycle({Buf(1, 16), Buf(2, 16)}), Cycle({Buf(2, 16), Buf(0, 16)}),
        Cycle({Buf(2, 16), Buf(2, 16)})},
       Stereo(Picks(2, 0, 2, 1, 1, 2, 0))},
      {"right buffer shorter than the left: shortened",
       {2, 2},
       "2",
       {Cycle({Buf(2, 64), Buf(2, 20)})},
       Stereo(Picks(3, 0, 2, 1, 1, 2, 0))},
      {"right buffer without the channel at all: empty",
       {2, 2},
       "2",
       {Cycle({Buf(2, 64), Buf(2, 0)}), Cycle({Buf(2, 8), Buf(2, 8)})},
       Stereo(Picks(1, 0, 2, 1, 1, 2, 0))},
  };
  for (const auto& c : cases) {
    SimScenario sim(DeviceScenario({Device(11, "Mic", c.streams, c.cycles)}));
    auto r = RunCapture(sim, {"--device", "Mic", c.first});
    EXPECT_EQ(r.exit.status, 0) << c.what;
    EXPECT_EQ(r.err, "ready 48000\n") << c.what;
    // The sizes are compared on their own so that a failure gives two short numbers. The contents
    // go through a plain true/false check, because EXPECT_EQ would print thousands of binary
    // bytes.
    EXPECT_EQ(r.out.size(), c.out.size()) << c.what;
    EXPECT_TRUE(r.out == c.out) << c.what;
  }
}

// 4096 frames fit the first scratch; 4097 replace it; 512 after that are
// written from the larger array, exactly their own bytes.
TEST(ZvTapDevice, ScratchGrowsForALongCycleAndKeepsWorking) {
  SimScenario sim(DeviceScenario(
      {Device(11, "Mic", {2},
              {Cycle({Buf(2, 4096 * 8)}), Cycle({Buf(2, 4097 * 8)}), Cycle({Buf(2, 512 * 8)})})}));
  auto r = RunCapture(sim, {"--device", "Mic", "1"});
  EXPECT_EQ(r.exit.status, 0);
  // Sample values start over in each cycle, so the 512 frames look like the start of the earlier
  // ones. The total of (4096 + 4097 + 512) * 8 = 69640 bytes is what shows that nothing left in
  // the larger array was written along with them.
  const std::string want = Stereo(Picks(4096, 0, 2, 0, 0, 2, 1)) +
                           Stereo(Picks(4097, 0, 2, 0, 0, 2, 1)) +
                           Stereo(Picks(512, 0, 2, 0, 0, 2, 1));
  EXPECT_EQ(r.out.size(), want.size());
  EXPECT_TRUE(r.out == want);
}

}  // namespace
}  // namespace zv::testing
