// End-to-end tests of the shipped zv-tap against a real, private audio server
// (PulseAudio, or PipeWire with ZV_AUDIO_SERVER=pipewire): each test starts
// its own server, players and tool processes, and
// waits for conditions (with generous limits), never for fixed times. One
// file, since every case shares the server, player and tool fixtures and
// the suite runs once per audio server as a whole.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tests/capture_linux/audio_server.h"
#include "tests/capture_linux/test_signal.h"
#include "tests/support/child_process.h"

namespace zv::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
constexpr double kRate = 48000;

bool WaitUntil(const std::function<bool()>& pred, milliseconds limit = seconds(15)) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return pred();
}

std::vector<float> Floats(const std::string& bytes, size_t fromByte = 0) {
  fromByte -= fromByte % 8;
  if (fromByte > bytes.size()) fromByte = bytes.size();
  std::vector<float> out((bytes.size() - fromByte) / 8 * 2);
  std::memcpy(out.data(), bytes.data() + fromByte, out.size() * sizeof(float));
  return out;
}

// A stereo float frame's bits, as one number.
uint64_t FrameKey(const float* f) {
  uint64_t k;
  std::memcpy(&k, f, sizeof(k));
  return k;
}

// The frames of `capture` that equal a frame of `ref` bit for bit (both
// interleaved stereo; silence is not counted). Every noise frame occurs
// once, so a frame found is a frame played, not a coincidence; on PipeWire
// a cycle missed under load comes as zeros, so the capture is counted whole
// rather than by its longest unbroken stretch.
size_t FramesFound(const std::vector<float>& capture, const std::vector<float>& ref) {
  std::unordered_set<uint64_t> frames;
  frames.reserve(ref.size() / 2);
  for (size_t r = 0; r + 1 < ref.size(); r += 2) frames.insert(FrameKey(&ref[r]));
  size_t found = 0;
  for (size_t i = 0; i + 1 < capture.size(); i += 2) {
    const uint64_t k = FrameKey(&capture[i]);
    found += k != 0 && frames.count(k) != 0;
  }
  return found;
}

// The same against `noiseFrames` frames of the seeded noise.
size_t NoiseFramesFound(const std::vector<float>& capture, uint32_t seed, size_t noiseFrames) {
  return FramesFound(capture, NoiseSignal(seed).Frames(noiseFrames));
}

// Power of `hz` in one channel (0 left, 1 right), normalised so a full-scale
// sine of amplitude A gives about A*A/4.
double TonePower(const std::vector<float>& s, double hz, int channel = 0) {
  const size_t frames = s.size() / 2;
  if (frames == 0) return 0;
  const double w = 2 * M_PI * hz / kRate;
  double re = 0, im = 0;
  for (size_t j = 0; j < frames; ++j) {
    re += s[2 * j + channel] * std::cos(w * j);
    im += s[2 * j + channel] * std::sin(w * j);
  }
  return (re * re + im * im) / (double(frames) * frames);
}

// The highest TonePower over the 0.1 s stretches of `s`: a loaded machine
// leaves gaps in a player's tone that break its phase over longer spans.
double PeakTonePower(const std::vector<float>& s, double hz, int channel = 0) {
  constexpr size_t kWindow = 4800;
  double best = 0;
  for (size_t from = 0; from + kWindow * 2 <= s.size(); from += kWindow * 2) {
    const std::vector<float> w(s.begin() + from, s.begin() + from + kWindow * 2);
    best = std::max(best, TonePower(w, hz, channel));
  }
  return best;
}

double Rms(const std::vector<float>& s) {
  double sum = 0;
  for (float v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

// How `capture` lines up with `ref` (what was played, or a recording of the
// output made in the same run), frame by frame. The capture is followed at
// one offset into `ref` while its frames equal those there; a frame that
// does not is looked up in `ref` (every noise frame occurs once), and where
// it is found the capture goes on at that offset: a shift.
//
// Under load on PipeWire every client of the graph misses cycles: zv-tap
// and the output's recorder give zeros in their place or just lack them,
// and a player that starves leaves silence in the output and goes on later.
// So a shift back by no more than the frames since the last equal one
// (sound `ref` lacks, or silence), and sound where `ref` has silence, are
// what the two recordings lost; any other shift is frames the capture lost
// or repeated, and other sound unequal to `ref` where it lies is wrong. (A
// loaded graph also lets a late producer's cycle reach the output and a
// recorder differently now and then: a cycle of it is wrong.)
struct Alignment {
  size_t frames = 0;       // capture frames compared
  size_t exact = 0;        // of those, bit for bit equal to `ref` where they lie
  size_t wrong = 0;        // sound not in `ref` where it lies, not explained by a loss
  size_t earlyWrong = 0;   // of those, among the first `early` frames
  size_t shifts = 0;       // times the capture went on at another offset
  size_t unexplained = 0;  // shifts no loss of `ref` or silence accounts for
};

Alignment Align(const std::vector<float>& capture, const std::vector<float>& ref, size_t early) {
  std::unordered_map<uint64_t, size_t> where;
  for (size_t i = 0; i + 1 < ref.size(); i += 2) {
    if (FrameKey(&ref[i]) != 0) where.emplace(FrameKey(&ref[i]), i / 2);
  }
  const size_t refFrames = ref.size() / 2;
  Alignment a;
  a.frames = capture.size() / 2;
  std::optional<int64_t> offset;
  // Since the last frame equal to `ref`: sound not found there (with how
  // many of it among the first `early` frames), and silence.
  size_t sound = 0, earlySound = 0, silence = 0, overSilence = 0;
  // The run ends where the capture equals `ref` again, `shift` frames further
  // on in `ref` than before; `lacked` of its sound are what `ref` lost.
  auto endRun = [&](int64_t shift) {
    size_t lacked = overSilence;
    if (shift != 0) {
      ++a.shifts;
      if (shift < 0 && size_t(-shift) <= sound + silence) {
        lacked += size_t(-shift);
      } else {
        ++a.unexplained;
      }
    }
    lacked = std::min(lacked, sound);
    a.wrong += sound - lacked;
    a.earlyWrong += std::min(earlySound, sound - lacked);
    sound = earlySound = silence = overSilence = 0;
  };
  for (size_t j = 0; j < a.frames; ++j) {
    const uint64_t k = FrameKey(&capture[2 * j]);
    bool same = false;
    if (offset) {
      const int64_t o = int64_t(j) + *offset;
      same = o >= 0 && size_t(o) < refFrames && k == FrameKey(&ref[2 * size_t(o)]);
      overSilence += !same && k != 0 &&
                     (o < 0 || size_t(o) >= refFrames || FrameKey(&ref[2 * size_t(o)]) == 0);
      if (same) endRun(0);
    }
    if (!same && k != 0) {
      if (auto it = where.find(k); it != where.end()) {
        const int64_t next = int64_t(it->second) - int64_t(j);
        if (offset) {
          endRun(next - *offset);
        } else {
          sound = earlySound = silence = overSilence = 0;  // before the first sound found
        }
        offset = next;
        same = true;
      }
    }
    if (same) {
      ++a.exact;
    } else if (k == 0) {
      ++silence;
    } else {
      ++sound;
      earlySound += j < early;
    }
  }
  endRun(0);
  return a;
}

// The capture follows `ref` without losing or inventing frames: losses
// without zeros in their place and repeated cycles make unexplained shifts
// (a tool doing either as a habit makes one nearly every cycle, about 190 a
// second at PipeWire's 256-frame quantum). A loaded graph makes a few
// itself, the capture not repeating any cycle: up to 4 in 4.5 s were seen
// on 2 cores under 4 busy loops and disk writes, so two are allowed for the
// ends of the recordings and one per second. Sound unlike `ref` stays
// within the cycles a loaded graph gets wrong (up to about 1.6 % of a
// capture seen there).
void ExpectFollows(const Alignment& a) {
  EXPECT_LE(a.unexplained, 2 + a.frames / 48000)
      << "frames lost or invented, " << a.shifts << " shifts in all";
  EXPECT_LE(a.wrong, a.frames / 20) << "frames unlike the output";
}

// The longest run of silent frames.
size_t LongestSilence(const std::vector<float>& s) {
  size_t best = 0, run = 0;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    run = s[i] == 0.0f && s[i + 1] == 0.0f ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// A case of the comparison with the output's monitor: the streams the
// application plays, what happens during the capture, and the share of
// frames that must equal the output bit for bit.
enum class Then { kNothing, kOpenSecond, kCloseAndReopen };
struct OutputCase {
  const char* what;
  bool twoAtStart;
  Then then;
  double share;
};

class CaptureLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<ServerKind> kind = ServerKindFromEnv();
    ASSERT_TRUE(kind) << "ZV_AUDIO_SERVER is neither pulseaudio nor pipewire";
    server_ = std::make_unique<AudioServer>(dir_.path(), *kind);
    ASSERT_TRUE(server_->Start()) << server_->LogText();
  }

  ChildOptions Options(std::map<std::string, std::optional<std::string>> extra = {}) {
    ChildOptions o;
    o.env = server_->Env();
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  // The test player with application identifier `id`.
  std::unique_ptr<ChildProcess> Player(const std::string& id = "org.example.player") {
    return std::make_unique<ChildProcess>(Tool("zv-test-player"), std::vector<std::string>{},
                                          Options({{"PULSE_PROP", "application.id=" + id}}));
  }
  static void Open(ChildProcess& player, const std::string& name, const std::string& kind,
                   double param) {
    player.WriteStdin("open " + name + " " + kind + " " + std::to_string(param) + "\n");
    ASSERT_TRUE(WaitUntil([&] {
      return player.stdoutBytes().find("opened " + name + "\n") != std::string::npos;
    })) << player.stdoutBytes()
        << player.stderrText();
  }
  static void Close(ChildProcess& player, const std::string& name) {
    player.WriteStdin("close " + name + "\n");
    ASSERT_TRUE(WaitUntil(
        [&] { return player.stdoutBytes().find("closed " + name + "\n") != std::string::npos; }));
  }

  // Another application: pacat playing a 1 kHz tone as org.example.other.
  std::unique_ptr<ChildProcess> OtherApp() {
    const std::string file = dir_.File("tone.raw");
    std::vector<float> tone = ToneSignal(1000, 0.5).Frames(48000 * 60);
    dir_.Write("tone.raw", std::string(reinterpret_cast<const char*>(tone.data()),
                                       tone.size() * sizeof(float)));
    return std::make_unique<ChildProcess>(
        FindProgram("pacat"),
        std::vector<std::string>{"--playback", "--raw", "--rate=48000", "--channels=2",
                                 "--format=float32le", "--latency-msec=20",
                                 "--property=application.id=org.example.other", file},
        Options());
  }

  // The shipped zv-tap, or the test-only `tool` (zv-tap-faults).
  std::unique_ptr<ChildProcess> Tap(const std::vector<std::string>& args,
                                    std::map<std::string, std::optional<std::string>> env = {},
                                    const std::string& tool = "zv-tap") {
    return std::make_unique<ChildProcess>(Tool(tool), args, Options(std::move(env)));
  }

  std::string Pactl(const std::vector<std::string>& args) {
    return server_->Pactl(args).value_or("<pactl failed>");
  }
  int PlaybackCount() {
    std::istringstream in(Pactl({"list", "sink-inputs", "short"}));
    int n = 0;
    for (std::string line; std::getline(in, line);) n += !line.empty();
    return n;
  }
  // The index of sink `name` ("" when it is not listed).
  std::string SinkIndex(const std::string& name) {
    std::istringstream in(Pactl({"list", "sinks", "short"}));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string index, sink;
      f >> index >> sink;
      if (sink == name) return index;
    }
    return "";
  }
  // True when nothing of the tool is left on the server and every playback
  // stream plays on the default output.
  bool ServerClean() {
    const std::string out = SinkIndex("test_out");
    const std::string sinks = Pactl({"list", "sinks", "short"});
    const std::string modules = Pactl({"list", "modules", "short"});
    if (sinks.find("zvtap_") != std::string::npos) return false;
    if (modules.find("zvtap_") != std::string::npos) return false;
    std::istringstream in(Pactl({"list", "sink-inputs", "short"}));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string index, sink;
      f >> index >> sink;
      if (out.empty() || sink != out) return false;
    }
    return true;
  }
  bool PrivateSinkExists() {
    return Pactl({"list", "sinks", "short"}).find("zvtap_") != std::string::npos;
  }
  // True when the tool talks to PipeWire through PipeWire's own API (its
  // choice on PipeWire unless ZV_AUDIO_API=pulseaudio sends it through
  // PipeWire's PulseAudio server).
  bool NativePipeWire() const {
    const char* api = std::getenv("ZV_AUDIO_API");
    return server_->kind() == ServerKind::kPipeWire &&
           !(api != nullptr && std::string(api) == "pulseaudio");
  }
  // On PipeWire (either API), once the tool ended: no node of ours is left in
  // the graph (capture nodes, private sinks) and no routing entry names one.
  // Objects owned by the tool's connection go when the daemon has handled
  // its end, so their absence is waited for.
  bool GraphClean() {
    if (server_->kind() != ServerKind::kPipeWire) return true;
    const bool nodesGone = WaitUntil([&] {
      const RunResult r = RunTool(FindProgram("pw-cli"), {"ls"}, Options());
      return r.exit.exited && r.exit.status == 0 && r.out.find("zvtap_") == std::string::npos;
    });
    return nodesGone && !MetadataNamesPrivateSink();
  }
  // True when the session's routing metadata still names a private sink.
  bool MetadataNamesPrivateSink() {
    const RunResult r = RunTool(FindProgram("pw-metadata"), {}, Options());
    EXPECT_TRUE(r.exit.exited && r.exit.status == 0) << r.err;
    return r.out.find("zvtap_") != std::string::npos;
  }

  // Records `seconds` of the default output's monitor with parec.
  std::vector<float> RecordOutput(double secs) {
    ChildProcess rec(FindProgram("parec"),
                     {"--raw", "--rate=48000", "--channels=2", "--format=float32le",
                      "--latency-msec=10", "--device=test_out.monitor"},
                     Options());
    const size_t bytes = static_cast<size_t>(secs * kRate) * 8;
    EXPECT_TRUE(rec.WaitForStdoutBytes(bytes, seconds(15)));
    rec.Signal(SIGTERM);
    rec.Wait();
    return Floats(rec.stdoutBytes().substr(0, bytes));
  }

  // Plays `c` with noise of the two seeds, captures it unmuted beside parec
  // of the output's monitor, and compares the two.
  void ExpectCaptureEqualsOutput(const OutputCase& c, uint32_t seedA, uint32_t seedB);

  TempDir dir_;
  std::unique_ptr<AudioServer> server_;
};

// Device mode on a 4-channel input: channels F and F+1 come out as left and
// right, bit for bit as played (seeded noise, different in every channel)
// and as a recording of the input made in the same run has them (on
// PipeWire the input is a loopback, which under load loses or adds cycles
// of its own).
TEST_F(CaptureLinuxTest, FourChannelInputAdjacentChannelsComeOutBitForBit) {
  const size_t frames = 48000 * 15;
  const std::vector<float> quad = NoiseSignal(31).Frames(frames * 2);  // 4 floats a frame
  const std::string file = dir_.Write(
      "quad.raw", std::string(reinterpret_cast<const char*>(quad.data()), quad.size() * 4));
  auto pairOf = [](const std::vector<float>& four, int first) {
    std::vector<float> pair(four.size() / 4 * 2);
    for (size_t j = 0; j < four.size() / 4; ++j) {
      pair[2 * j] = four[4 * j + first - 1];
      pair[2 * j + 1] = four[4 * j + first];
    }
    return pair;
  };
  for (int first : {1, 2, 3}) {
    SCOPED_TRACE("channels " + std::to_string(first) + " and " + std::to_string(first + 1));
    ChildProcess quadApp(
        FindProgram("pacat"),
        {"--playback", "--raw", "--rate=48000", "--channels=4", "--channel-map=aux0,aux1,aux2,aux3",
         "--format=float32le", "--latency-msec=20", "--device=test_quad", file},
        Options());
    ChildProcess input(
        FindProgram("parec"),
        {"--raw", "--rate=48000", "--channels=4", "--channel-map=aux0,aux1,aux2,aux3",
         "--format=float32le", "--latency-msec=10", "--device=test_quad_in"},
        Options());
    ASSERT_TRUE(input.WaitForStdoutBytes(48000 * 16 / 2, seconds(15)));
    auto tap = Tap({"--device", "Test Quad", std::to_string(first)});
    ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
    ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8, seconds(15)));
    tap->CloseStdin();
    const ExitResult r = tap->Wait();
    EXPECT_TRUE(r.exited && r.status == 0);
    ASSERT_TRUE(input.WaitForStdoutBytes(input.stdoutSize() + 48000 * 16 / 2, seconds(15)));
    input.Signal(SIGTERM);
    input.Wait();
    std::string recorded = input.stdoutBytes();
    recorded.resize(recorded.size() - recorded.size() % 16);
    std::vector<float> four(recorded.size() / 4);
    std::memcpy(four.data(), recorded.data(), recorded.size());
    const std::vector<float> capture = Floats(tap->stdoutBytes());
    EXPECT_GT(FramesFound(capture, pairOf(quad, first)), 24000u);
    const Alignment a = Align(capture, pairOf(four, first), 0);
    EXPECT_GT(a.exact, 24000u);
    ExpectFollows(a);
  }
  RunResult r = RunTool(Tool("zv-tap"), {"--device", "Test Quad", "4"}, Options());
  EXPECT_EQ(r.exit.status, 5);
  EXPECT_EQ(r.err, "error \"Test Quad\" has 4 input channels, so 4/5 don't exist\n");
}

TEST_F(CaptureLinuxTest, UnknownDeviceIsNotPluggedIn) {
  RunResult r = RunTool(Tool("zv-tap"), {"--device", "No Such Input", "1"}, Options());
  EXPECT_EQ(r.exit.status, 3);
  EXPECT_EQ(r.err, "error \"No Such Input\" isn't plugged in\n");
}

// Captured by identifier prefix or by PID: the player's seeded noise comes out
// bit for bit, and the other application's tone is absent.
TEST_F(CaptureLinuxTest, ApplicationByPrefixAndByPidMatchesWhatItPlayed) {
  auto player = Player();
  Open(*player, "a", "noise", 11);
  auto other = OtherApp();
  ASSERT_TRUE(WaitUntil([&] { return PlaybackCount() == 2; }));
  for (const std::string& target : {std::string("ORG.Example.Pl"), std::to_string(player->pid())}) {
    SCOPED_TRACE(target);
    auto tap = Tap({target});
    ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
    ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8 * 2, seconds(15)));
    tap->CloseStdin();
    const ExitResult r = tap->Wait();
    EXPECT_TRUE(r.exited && r.status == 0);
    EXPECT_EQ(tap->stderrLines(), std::vector<std::string>{"ready 48000"});
    const std::vector<float> s = Floats(tap->stdoutBytes());
    EXPECT_GT(NoiseFramesFound(s, 11, 48000 * 30), 24000u);  // at least half a second exact
    // The tone would give about 0.06; the noise alone leaves about 2e-7 in any bin.
    EXPECT_LT(TonePower(s, 1000), 1e-4);
  }
  EXPECT_TRUE(ServerClean());
  EXPECT_TRUE(GraphClean());
}

// Muted: the output no longer carries the application while the capture does;
// afterwards everything is back, whether stdin ended or SIGTERM came.
TEST_F(CaptureLinuxTest, MutedCaptureReroutesAndRestores) {
  auto player = Player();
  Open(*player, "a", "noise", 12);
  ASSERT_GT(Rms(RecordOutput(0.3)), 0.05);
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "stdin end");
    auto tap = Tap({"org.example.player"}, {{"ZV_TAP_MUTE", "1"}});
    ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
    EXPECT_TRUE(PrivateSinkExists());
    EXPECT_LT(Rms(RecordOutput(0.5)), 1e-6);
    ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8 * 2, seconds(15)));
    if (bySignal) {
      tap->Signal(SIGTERM);
    } else {
      tap->CloseStdin();
    }
    const ExitResult r = tap->Wait();
    EXPECT_TRUE(r.exited && r.status == 0);
    EXPECT_GT(NoiseFramesFound(Floats(tap->stdoutBytes()), 12, 48000 * 60), 24000u);
    EXPECT_TRUE(ServerClean()) << Pactl({"list", "sink-inputs", "short"});
    EXPECT_TRUE(GraphClean());
    EXPECT_GT(Rms(RecordOutput(0.3)), 0.05);
  }
}

// A muted capture killed with SIGKILL: whatever it left (PulseAudio: the
// private sink, the application silent in it; native PipeWire: the routing
// entry naming its vanished sink) is cleared by the next run.
TEST_F(CaptureLinuxTest, KilledMutedCaptureIsClearedByTheNextRun) {
  auto player = Player();
  Open(*player, "a", "noise", 13);
  {
    auto tap = Tap({"org.example.player"}, {{"ZV_TAP_MUTE", "1"}});
    ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
    tap->Signal(SIGKILL);
    tap->Wait();
  }
  if (NativePipeWire()) {
    // The private sink belonged to the killed tool's connection and went
    // with it. The routing entry naming it stays: the session manager either
    // sends the application back at once or keeps it unlinked, waiting for
    // that sink (both seen), until the next run removes the entry.
    EXPECT_TRUE(WaitUntil([&] { return !PrivateSinkExists(); }));
    EXPECT_TRUE(MetadataNamesPrivateSink());
  } else {
    EXPECT_TRUE(PrivateSinkExists());  // what a SIGKILL leaves
    EXPECT_LT(Rms(RecordOutput(0.3)), 1e-6);
  }
  auto tap = Tap({"org.example.player"});
  ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
  if (NativePipeWire()) {
    // Removed before the ready line; the session manager then links the
    // application again on its own time.
    EXPECT_FALSE(MetadataNamesPrivateSink());
    EXPECT_TRUE(WaitUntil([&] { return ServerClean(); }))
        << Pactl({"list", "sink-inputs", "short"}) << Pactl({"list", "sinks", "short"});
  } else {
    EXPECT_TRUE(ServerClean());
  }
  ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8 * 2, seconds(15)));
  tap->CloseStdin();
  EXPECT_EQ(tap->Wait().status, 0);
  EXPECT_GT(NoiseFramesFound(Floats(tap->stdoutBytes()), 13, 48000 * 60), 24000u);
  EXPECT_GT(Rms(RecordOutput(0.3)), 0.05);
  EXPECT_TRUE(GraphClean());
}

// A muted start-up that ends after the tap exists leaves nothing behind
// (faults made by zv-tap-faults).
TEST_F(CaptureLinuxTest, MutedStartupEndingEarlyLeavesNothing) {
  auto player = Player();
  Open(*player, "a", "noise", 14);
  struct Case {
    const char* fault;
    int status;
    const char* line;
  } cases[] = {
      {"no-output", 5, "error no output device"},
      {"no-tap-format", 7, "error tap format unknown"},
      {"hold-output", 0, nullptr},  // ended by SIGTERM before the ready line
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    auto tap = Tap({"org.example.player"}, {{"ZV_TAP_MUTE", "1"}, {"ZV_AUDIO_FAULT", c.fault}},
                   "zv-tap-faults");
    if (c.line == nullptr) {
      ASSERT_TRUE(WaitUntil([&] { return PrivateSinkExists(); }));
      tap->Signal(SIGTERM);
    }
    const ExitResult r = tap->Wait();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(tap->stderrText(), c.line ? std::string(c.line) + "\n" : "");
    EXPECT_TRUE(ServerClean()) << Pactl({"list", "sink-inputs", "short"});
    EXPECT_TRUE(GraphClean());
  }
  // The shipped zv-tap has no fault switches.
  auto tap = Tap({"org.example.player"}, {{"ZV_TAP_MUTE", "1"}, {"ZV_AUDIO_FAULT", "no-output"}});
  EXPECT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
  tap->CloseStdin();
  EXPECT_EQ(tap->Wait().status, 0);
  EXPECT_TRUE(ServerClean()) << Pactl({"list", "sink-inputs", "short"});
}

// Two streams are both in the mixdown, and a stream opened after the start
// joins it.
TEST_F(CaptureLinuxTest, AllStreamsOfTheApplicationAreMixed) {
  auto player = Player();
  Open(*player, "a", "tone", 440);
  Open(*player, "b", "tone", 660);
  auto tap = Tap({"org.example.player"});
  ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
  auto lastHalfSecond = [&] {
    const std::string bytes = tap->stdoutBytes();
    return Floats(bytes.substr(bytes.size() - std::min(bytes.size(), size_t(24000 * 8))));
  };
  // A new stream can take about 2 s to reach the output (longer under load):
  // the capture goes on, half a second at a time, until `hz` are all in its
  // last half second (at most 15 s).
  auto captureUntil = [&](const std::vector<double>& hz) {
    const size_t from = tap->stdoutSize();
    for (size_t want = from + 24000 * 8; want < from + 48000 * 8 * 15; want += 24000 * 8) {
      if (!tap->WaitForStdoutBytes(want, seconds(15))) return false;
      const std::vector<float> last = lastHalfSecond();
      bool all = true;
      for (double f : hz) all &= PeakTonePower(last, f) > 0.01;
      if (all) return true;
    }
    return false;
  };
  ASSERT_TRUE(captureUntil({440, 660}));
  EXPECT_LT(TonePower(lastHalfSecond(), 880), 1e-4);
  Open(*player, "c", "tone", 880);
  EXPECT_TRUE(captureUntil({440, 660, 880}));
  tap->CloseStdin();
  EXPECT_EQ(tap->Wait().status, 0);
}

// The application's streams as they play, captured unmuted and compared with
// a recording of the output's monitor made in the same run (nothing else
// plays): the capture equals the output bit for bit from its first frame on
// and follows it without losing or inventing frames (Align). A stream placed
// a render cycle late or early against another makes every frame after its
// start unequal; a paused stream must come as zeros.
void CaptureLinuxTest::ExpectCaptureEqualsOutput(const OutputCase& c, uint32_t seedA,
                                                 uint32_t seedB) {
  SCOPED_TRACE(c.what);
  auto player = Player();
  Open(*player, "a", "noise", seedA);
  if (c.twoAtStart) Open(*player, "b", "noise", seedB);
  ChildProcess monitor(FindProgram("parec"),
                       {"--raw", "--rate=48000", "--channels=2", "--format=float32le",
                        "--latency-msec=10", "--device=test_out.monitor"},
                       Options());
  // The player's streams reach the output a moment after they open.
  ASSERT_TRUE(monitor.WaitForStdoutBytes(48000 * 8 * 3 / 2, seconds(15)));
  auto tap = Tap({"org.example.player"});
  ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
  ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8, seconds(15)));
  if (c.then == Then::kOpenSecond) Open(*player, "b", "noise", seedB);
  if (c.then == Then::kCloseAndReopen) {
    Close(*player, "a");
    ASSERT_TRUE(tap->WaitForStdoutBytes(tap->stdoutSize() + 48000 * 8 / 2, seconds(15)));
    Open(*player, "a", "noise", seedB);
  }
  // A new stream can take up to about 2 s to reach the output.
  const size_t total = tap->stdoutSize() + 48000 * 8 * (c.then == Then::kNothing ? 1 : 3);
  ASSERT_TRUE(tap->WaitForStdoutBytes(total, seconds(20)));
  tap->CloseStdin();
  EXPECT_EQ(tap->Wait().status, 0);
  const size_t more = monitor.stdoutSize() + 48000 * 8 / 2;
  ASSERT_TRUE(monitor.WaitForStdoutBytes(more, seconds(15)));
  monitor.Signal(SIGTERM);
  monitor.Wait();
  player->CloseStdin();
  player->Wait();
  const std::vector<float> output = Floats(monitor.stdoutBytes());
  const std::vector<float> capture = Floats(tap->stdoutBytes().substr(0, total));
  const Alignment a = Align(capture, output, 24000);
  ASSERT_GT(a.frames, 48000u);
  EXPECT_GE(a.exact, a.frames * c.share) << a.exact << " of " << a.frames;
  // A stream placed a cycle off against another is wrong from its first
  // frame on.
  EXPECT_LE(a.earlyWrong, 2400u) << "frames of the first half second unlike the output";
  ExpectFollows(a);
  const std::vector<float> tail(capture.end() - 96000, capture.end());
  if (c.then == Then::kOpenSecond) {
    // The last second has both streams (a alone is not most of it) and
    // equals the output.
    EXPECT_LT(NoiseFramesFound(tail, seedA, 48000 * 30), 24000u);
    const Alignment t = Align(tail, output, 0);
    EXPECT_GE(t.exact, t.frames / 3) << t.exact << " of " << t.frames;
  }
  if (c.then == Then::kCloseAndReopen) {
    EXPECT_GT(LongestSilence(capture), 12000u);                    // the pause, compared above
    EXPECT_GT(NoiseFramesFound(tail, seedB, 48000 * 30), 12000u);  // played again
  }
}

TEST_F(CaptureLinuxTest, CaptureEqualsTheOutputBitForBit) {
  // The shares leave room for what load takes from both recordings (on
  // PipeWire, cycles missed by each: up to about 6 % of a capture on 2
  // loaded cores); that the rest is neither lost nor invented is checked
  // frame by frame. A stream that plays again can also be late for the
  // tool's hold under heavy load on PulseAudio (zeros stand in for it).
  const OutputCase cases[] = {
      {"one stream", false, Then::kNothing, 0.6},
      {"two streams from the start", true, Then::kNothing, 0.6},
      {"a stream paused (closed) and played again", false, Then::kCloseAndReopen, 0.5},
  };
  uint32_t seed = 21;
  for (const auto& c : cases) {
    ExpectCaptureEqualsOutput(c, seed, seed + 1);
    seed += 2;
  }
}

// A second stream of the application that starts during the capture: the
// last two seconds, where both streams play, must equal the output. On
// PulseAudio the server's place for such a stream was one frame off in
// about 1 run of 17, which made every frame after its start unequal.
TEST_F(CaptureLinuxTest, SecondStreamOpenedDuringTheCaptureEqualsTheOutput) {
  ExpectCaptureEqualsOutput(
      {"a second stream opened during the capture", false, Then::kOpenSecond, 0.75}, 23, 24);
}

// Cycles keep coming, with zeros, while the application has no stream: the
// frames delivered follow the output's clock. Another application plays all
// the while and never shows up (PipeWire moves the recording of an ended
// stream to the output's monitor).
TEST_F(CaptureLinuxTest, PausedApplicationStillGetsCyclesAtTheOutputRate) {
  auto player = Player();
  Open(*player, "a", "tone", 440);
  auto other = OtherApp();
  ASSERT_TRUE(WaitUntil([&] { return PlaybackCount() == 2; }));
  auto tap = Tap({"org.example.player"});
  ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
  ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8 / 2, seconds(15)));
  // The delivery rate is the slope of a least-squares line through (time,
  // bytes so far) samples taken every 10 ms over ten seconds: a cycle that
  // reaches the pipe late under load moves one sample, not the result.
  std::vector<std::pair<double, double>> samples;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    const auto start = Clock::now();
    while (sampling.load()) {
      const double bytes = double(tap->stdoutSize());
      samples.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), bytes);
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  const auto t0 = Clock::now();
  std::this_thread::sleep_until(t0 + milliseconds(3000));
  Close(*player, "a");
  const size_t pauseStart = tap->stdoutSize();
  std::this_thread::sleep_until(Clock::now() + milliseconds(2000));
  const size_t pauseEnd = tap->stdoutSize();
  Open(*player, "a", "tone", 440);
  std::this_thread::sleep_until(t0 + milliseconds(10000));
  sampling = false;
  sampler.join();
  tap->CloseStdin();
  EXPECT_EQ(tap->Wait().status, 0);
  ASSERT_GT(samples.size(), 100u);
  double st = 0, sb = 0, stt = 0, stb = 0;
  for (const auto& [t, b] : samples) {
    st += t;
    sb += b;
    stt += t * t;
    stb += t * b;
  }
  const double n = double(samples.size());
  const double framesPerSecond = (n * stb - st * sb) / (n * stt - st * st) / 8;
  // A stream that stopped for the 2 s pause would come out at 0.8 of the
  // rate, one at another sample rate 8 % off or more. On PipeWire, one that
  // drops the cycles a loaded graph makes it miss instead of giving zeros
  // for them came out at about 0.94 (four busy loops and disk writes on 2
  // cores), one that took a late cycle for a missed one and added zeros for
  // it at about 1.04 (6.25 s of sound in 6 s); zv-tap gives 0.9999 to
  // 1.0013, idle and loaded.
  EXPECT_NEAR(framesPerSecond / kRate, 1.0, 0.005)
      << framesPerSecond << " frames/s over " << samples.back().first << " s";
  const std::string bytes = tap->stdoutBytes();
  // The pause itself came as zeros.
  const std::vector<float> pause =
      Floats(bytes.substr(pauseStart + 48000 * 8 / 5, (pauseEnd - pauseStart) / 2));
  EXPECT_GT(pause.size(), 48000u);
  EXPECT_EQ(Rms(pause), 0.0);
  const std::vector<float> last = Floats(bytes.substr(bytes.size() - 48000 * 8));
  EXPECT_GT(PeakTonePower(last, 440), 0.01);
  EXPECT_LT(PeakTonePower(last, 1000), 1e-4);
}

TEST_F(CaptureLinuxTest, WaitsForTheApplicationToAppear) {
  auto tap = Tap({"org.example.late"});
  ASSERT_TRUE(tap->WaitForStderrLine("waiting org.example.late", seconds(15)));
  auto player = Player("org.example.late");
  Open(*player, "a", "noise", 15);
  ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
  ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8, seconds(15)));
  tap->CloseStdin();
  EXPECT_EQ(tap->Wait().status, 0);
  EXPECT_GT(NoiseFramesFound(Floats(tap->stdoutBytes()), 15, 48000 * 60), 12000u);
}

// The server goes away during a capture: no crash, no spinning; the tool
// still ends at the end of stdin.
TEST_F(CaptureLinuxTest, ServerLossStopsTheStreamNotTheTool) {
  auto player = Player();
  Open(*player, "a", "noise", 16);
  auto tap = Tap({"org.example.player"}, {{"ZV_TAP_MUTE", "1"}});
  ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
  ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8 / 2, seconds(15)));
  server_->Stop();
  const size_t after = tap->stdoutBytes().size();
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_LE(tap->stdoutBytes().size(), after + 48000 * 8 / 5);  // at most what was in flight
  tap->CloseStdin();
  const ExitResult r = tap->Wait();
  EXPECT_TRUE(r.exited && r.status == 0) << r.signal;
}

// The server goes away and comes back during a capture: the tool connects
// again, finds the application (which plays again) and resumes, muted again
// when it was muted; nothing comes while the server is away, and the tool
// still ends at the end of stdin, leaving nothing behind.
TEST_F(CaptureLinuxTest, ServerRestartResumesTheCapture) {
  for (bool muted : {false, true}) {
    SCOPED_TRACE(muted ? "muted" : "unmuted");
    auto player = Player();
    Open(*player, "a", "noise", 17);
    std::map<std::string, std::optional<std::string>> env;
    if (muted) env["ZV_TAP_MUTE"] = "1";
    auto tap = Tap({"org.example.player"}, env);
    ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
    ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8 / 2, seconds(15)));
    server_->Stop();
    const size_t away = tap->stdoutSize();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_LE(tap->stdoutSize(), away + 48000 * 8 / 5);  // at most what was in flight
    const size_t before = tap->stdoutSize();
    ASSERT_TRUE(server_->Start()) << server_->LogText();
    ASSERT_TRUE(tap->WaitForStdoutBytes(before + 48000 * 8 * 2, seconds(20)));
    if (muted) {
      EXPECT_LT(Rms(RecordOutput(0.3)), 1e-6);
    }
    tap->CloseStdin();
    const ExitResult r = tap->Wait();
    EXPECT_TRUE(r.exited && r.status == 0) << r.signal;
    EXPECT_EQ(tap->stderrLines(), std::vector<std::string>{"ready 48000"});
    // After the restart the player's noise comes out bit for bit again.
    EXPECT_GT(NoiseFramesFound(Floats(tap->stdoutBytes(), before), 17, 48000 * 90), 24000u);
    EXPECT_TRUE(ServerClean()) << Pactl({"list", "sink-inputs", "short"});
    EXPECT_TRUE(GraphClean());
    player->CloseStdin();
    player->Wait();
  }
}

// A 16-bit stereo WAV file of a `hz` tone at a quarter of full scale.
std::string ToneWav(double hz, double secs) {
  const uint32_t frames = static_cast<uint32_t>(secs * kRate);
  std::vector<float> tone = ToneSignal(hz, 0.25).Frames(frames);
  auto le = [](std::string* out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string w = "RIFF";
  le(&w, 36 + frames * 4, 4);
  w += "WAVEfmt ";
  le(&w, 16, 4);
  le(&w, 1, 2);  // PCM
  le(&w, 2, 2);
  le(&w, 48000, 4);
  le(&w, 48000 * 4, 4);
  le(&w, 4, 2);
  le(&w, 16, 2);
  w += "data";
  le(&w, frames * 4, 4);
  for (float v : tone)
    le(&w, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v * 32767))), 2);
  return w;
}

// Players nobody here wrote, each named the ways users see it: the names
// `pactl list sink-inputs` or `pw-dump` show (application.id,
// application.name, application.process.binary), typed in any case, and its
// PID. "{wav}" stands for the file it plays.
struct RealPlayer {
  const char* label;
  std::vector<std::string> argv;
  bool pipeWireOnly;  // a native PipeWire client: no PulseAudio server serves it
  std::vector<std::string> names;
};

void PrintTo(const RealPlayer& p, std::ostream* os) { *os << p.label; }

const RealPlayer kRealPlayers[] = {
    {"paplay",
     {"paplay", "--property=application.id=org.example.paplay", "{wav}"},
     false,
     {"org.example.pap", "PAPLAY", "pacat"}},
    {"pw_play",
     {"pw-play", "-P", "{ application.id = \"org.example.pwplay\" }", "{wav}"},
     true,
     {"org.example.pw", "pw-play", "pw-cat"}},
    {"mpv",
     {"mpv", "--no-video", "--no-terminal", "--audio-client-name=Tape Deck", "{wav}"},
     false,
     {"Tape Deck", "mpv"}},
    {"gstreamer",
     {"gst-launch-1.0", "-q", "filesrc", "location={wav}", "!", "wavparse", "!", "audioconvert",
      "!", "pulsesink", "client-name=Loop Deck",
      "stream-properties=props,application.id=org.example.loopdeck"},
     false,
     {"org.example.loop", "loop deck", "gst-launch"}},
    {"aplay_pulse_plugin",
     {"aplay", "-q", "-D", "pulse", "{wav}"},
     false,
     {"ALSA plug-in", "aplay"}},
};

class RealPlayerTest : public CaptureLinuxTest, public ::testing::WithParamInterface<RealPlayer> {};

// Each of the player's names and its PID finds it, and what comes out is the
// player's tone, not the other application's.
TEST_P(RealPlayerTest, FoundByEveryNameAndHeard) {
  const RealPlayer& p = GetParam();
  if (p.pipeWireOnly && server_->kind() != ServerKind::kPipeWire) {
    GTEST_SKIP() << p.label << " plays through PipeWire only";
  }
  const std::string wav = dir_.Write("track.wav", ToneWav(550, 60));
  std::vector<std::string> argv;
  for (std::string a : p.argv) {
    if (const size_t at = a.find("{wav}"); at != std::string::npos) a.replace(at, 5, wav);
    argv.push_back(a);
  }
  const std::string program = FindProgram(argv[0]);
  ChildProcess player(program, std::vector<std::string>(argv.begin() + 1, argv.end()), Options());
  // Another application, none of whose names begins like the player's
  // (pacat, the usual other one, shares paplay's binary).
  auto other = Player("org.example.other");
  Open(*other, "o", "tone", 1000);
  ASSERT_TRUE(WaitUntil([&] { return PlaybackCount() == 2; }, seconds(30)))
      << Pactl({"list", "sink-inputs"}) << player.stderrText();
  std::vector<std::string> targets = p.names;
  targets.push_back(std::to_string(player.pid()));
  for (const std::string& target : targets) {
    SCOPED_TRACE(std::string(p.label) + " named " + target);
    auto tap = Tap({target});
    ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
    ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8 * 3 / 2, seconds(15)));
    tap->CloseStdin();
    const ExitResult r = tap->Wait();
    EXPECT_TRUE(r.exited && r.status == 0);
    EXPECT_EQ(tap->stderrLines(), std::vector<std::string>{"ready 48000"});
    const std::vector<float> s = Floats(tap->stdoutBytes());
    // The tone of amplitude 0.25 gives about 0.016; the other one's is absent.
    EXPECT_GT(PeakTonePower(s, 550), 0.008);
    EXPECT_LT(PeakTonePower(s, 1000), 1e-4);
  }
  EXPECT_TRUE(ServerClean());
  EXPECT_TRUE(GraphClean());
}

INSTANTIATE_TEST_SUITE_P(Players, RealPlayerTest, ::testing::ValuesIn(kRealPlayers),
                         [](const auto& info) { return std::string(info.param.label); });

// Whatever the environment asks of the audio libraries (debug output from
// libpipewire, libpulse or GLib, or a PipeWire client configuration
// that is missing), standard error holds nothing but the tool's own lines:
// the ready line, the waiting line, an error line.
TEST_F(CaptureLinuxTest, StandardErrorHoldsOnlyTheToolsLines) {
  const std::string noConfig = dir_.File("no-pipewire-config");
  using Env = std::map<std::string, std::optional<std::string>>;
  const struct {
    const char* what;
    Env env;
  } cases[] = {
      {"client configuration missing", {{"PIPEWIRE_CONFIG_DIR", noConfig}}},
      {"debug output asked for",
       {{"PIPEWIRE_DEBUG", "5"}, {"PULSE_LOG", "4"}, {"G_MESSAGES_DEBUG", "all"}}},
      {"both, through the PulseAudio API",
       {{"PIPEWIRE_CONFIG_DIR", noConfig},
        {"PIPEWIRE_DEBUG", "5"},
        {"PULSE_LOG", "4"},
        {"ZV_AUDIO_API", "pulseaudio"}}},
  };
  auto player = Player();
  Open(*player, "a", "noise", 18);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto tap = Tap({"org.example.player"}, c.env);
    ASSERT_TRUE(tap->WaitForStderrLine("ready 48000", seconds(15))) << tap->stderrText();
    ASSERT_TRUE(tap->WaitForStdoutBytes(48000 * 8 / 2, seconds(15)));
    tap->CloseStdin();
    EXPECT_EQ(tap->Wait().status, 0);
    EXPECT_EQ(tap->stderrText(), "ready 48000\n");

    auto waiting = Tap({"org.example.nobody"}, c.env);
    ASSERT_TRUE(waiting->WaitForStderrLine("waiting org.example.nobody", seconds(15)));
    std::this_thread::sleep_for(milliseconds(1500));  // a second attempt
    waiting->Signal(SIGTERM);
    EXPECT_EQ(waiting->Wait().status, 0);
    EXPECT_EQ(waiting->stderrText(), "waiting org.example.nobody\n");

    RunResult r = RunTool(Tool("zv-tap"), {"--device", "No Such Input", "1"}, Options(c.env));
    EXPECT_EQ(r.exit.status, 3);
    EXPECT_EQ(r.err, "error \"No Such Input\" isn't plugged in\n");
  }
}

TEST(CaptureLinuxNoServerTest, DeviceModeFindsNothingAndTapModeWaits) {
  TempDir dir;
  ChildOptions o;
  o.env = {{"PULSE_SERVER", "unix:" + dir.File("no-such-socket")},
           {"XDG_RUNTIME_DIR", dir.path()},
           {"HOME", dir.path()},
           {"PULSE_RUNTIME_PATH", dir.path()},
           {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  RunResult r = RunTool(Tool("zv-tap"), {"--device", "", "1"}, o);
  EXPECT_EQ(r.exit.status, 3);
  EXPECT_EQ(r.err, "error \"\" isn't plugged in\n");
  ChildProcess tap(Tool("zv-tap"), {"org.example.player"}, o);
  ASSERT_TRUE(tap.WaitForStderrLine("waiting org.example.player", seconds(15)));
  tap.CloseStdin();  // not watched while waiting
  std::this_thread::sleep_for(milliseconds(1500));
  tap.Signal(SIGTERM);
  const ExitResult e = tap.Wait();
  EXPECT_TRUE(e.exited);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(tap.stderrText(), "waiting org.example.player\n");
}

}  // namespace
}  // namespace zv::testing
