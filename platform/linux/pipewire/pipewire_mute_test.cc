// The PipeWire mute route against a private PipeWire stack (pipewire,
// WirePlumber, pipewire-pulse), started for this suite: the moves it makes
// must be followed by the session manager, and undone.
#include "platform/linux/pipewire/pipewire_mute.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/audio/audio_private_name.h"
#include "tests/capture_linux/audio_server.h"
#include "tests/support/child_process.h"

namespace zv::platform {
namespace {

using testing::AudioServer;
using testing::ChildProcess;
using testing::FindProgram;
using testing::ServerKind;
using testing::TempDir;

constexpr const char* kApp = "org.example.muted";

class PwMuteRouteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_ = new AudioServer(dir_->path(), ServerKind::kPipeWire);
    ASSERT_TRUE(server_->Start()) << server_->LogText();
    server_->ExportEnv();  // before the graph's first connection
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }

  // The process's one graph (it lives until the process ends).
  static PwGraph& Graph() {
    static PwGraph* graph = new PwGraph();
    return *graph;
  }

  // A playback stream of kApp, as a PulseAudio client (silence).
  static std::unique_ptr<ChildProcess> Play() {
    testing::ChildOptions options;
    options.env = server_->Env();
    options.stdinPipe = false;
    return std::make_unique<ChildProcess>(
        FindProgram("pacat"),
        std::vector<std::string>{"--playback", "--raw", "--rate=48000", "--channels=2",
                                 "--format=float32le", "--latency-msec=20",
                                 std::string("--property=application.id=") + kApp, "/dev/zero"},
        options);
  }

  static bool IsApp(const PwGraph& g, const PwNode& n) {
    if (!n.info || n.Prop(PW_KEY_MEDIA_CLASS) != "Stream/Output/Audio") return false;
    const PwProps props = g.MergedProps(n);
    auto it = props.find("application.id");
    return it != props.end() && it->second == kApp;
  }

  // The app's stream nodes, once there are `count` of them (lock held).
  static std::vector<uint32_t> AppNodes(size_t count) {
    PwGraph& g = Graph();
    std::vector<uint32_t> ids;
    g.WaitFor(
        [&] {
          ids.clear();
          for (const auto& [id, n] : g.nodes()) {
            if (IsApp(g, n)) ids.push_back(id);
          }
          return ids.size() >= count;
        },
        15.0);
    return ids;
  }

  // The name of the sink each of the app's playback streams plays on, as
  // the PulseAudio side of the server reports it.
  static std::vector<std::string> SinksPlayedOn() {
    std::map<std::string, std::string> sinkByIndex;
    std::istringstream sinks(server_->Pactl({"list", "sinks", "short"}).value_or(""));
    for (std::string line; std::getline(sinks, line);) {
      std::istringstream f(line);
      std::string index, name;
      f >> index >> name;
      sinkByIndex[index] = name;
    }
    std::vector<std::string> out;
    std::istringstream inputs(server_->Pactl({"list", "sink-inputs", "short"}).value_or(""));
    for (std::string line; std::getline(inputs, line);) {
      std::istringstream f(line);
      std::string index, sink;
      f >> index >> sink;
      if (!sink.empty()) out.push_back(sinkByIndex[sink]);
    }
    return out;
  }

  // Polls `pred` for up to 15 s (the session manager follows a move on its
  // own time).
  static bool Eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      ::usleep(20000);
    }
    return pred();
  }

  static TempDir* dir_;
  static AudioServer* server_;
};

TempDir* PwMuteRouteTest::dir_ = nullptr;
AudioServer* PwMuteRouteTest::server_ = nullptr;

TEST_F(PwMuteRouteTest, MovesTheAppsNodesIntoItsSinkAlsoLaterOnesAndBack) {
  auto first = Play();
  PwGraph& g = Graph();
  std::unique_ptr<PwMuteRoute> route;
  {
    PwLock lock(g);
    ASSERT_NE(g.Ready(), nullptr);
    ASSERT_EQ(AppNodes(1).size(), 1u);
    route = std::make_unique<PwMuteRoute>(g, IsApp, 48000);
    ASSERT_TRUE(route->Create().ok());
    EXPECT_TRUE(route->Current());
    EXPECT_EQ(PrivateNameOwner(route->sinkName()), getpid());
    ASSERT_NE(g.NodeByName(route->sinkName()), nullptr);
  }
  const std::string sink = route->sinkName();
  EXPECT_TRUE(Eventually([&] { return SinksPlayedOn() == std::vector<std::string>{sink}; }))
      << "playing on " << ::testing::PrintToString(SinksPlayedOn());

  // A stream the application opens later follows it there.
  auto second = Play();
  std::vector<uint32_t> nodes;
  {
    PwLock lock(g);
    nodes = AppNodes(2);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_TRUE(g.WaitFor(
        [&] {
          for (uint32_t id : nodes) {
            if (g.Metadata(id, kPwTargetKey) != sink) return false;
          }
          return true;
        },
        15.0));
  }
  EXPECT_TRUE(Eventually([&] { return SinksPlayedOn() == std::vector<std::string>{sink, sink}; }));

  {
    PwLock lock(g);
    route->Undo();
    route->Undo();  // idempotent
    EXPECT_FALSE(route->Current());
    for (uint32_t id : nodes) EXPECT_EQ(g.Metadata(id, kPwTargetKey), std::nullopt) << id;
    EXPECT_TRUE(g.WaitFor([&] { return g.NodeByName(sink) == nullptr; }, 15.0));
  }
  EXPECT_TRUE(Eventually([&] {
    return SinksPlayedOn() == std::vector<std::string>{"test_out", "test_out"};
  })) << "playing on "
      << ::testing::PrintToString(SinksPlayedOn());
}

TEST_F(PwMuteRouteTest, StaleMovesOfDeadToolsAreRemovedOthersKept) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  const std::string stale = std::string(kPrivateNamePrefix) + std::to_string(dead) + "_00ff";
  const std::string live = NewPrivateName();
  auto a = Play();
  auto b = Play();
  auto c = Play();
  PwGraph& g = Graph();
  PwLock lock(g);
  ASSERT_NE(g.Ready(), nullptr);
  const std::vector<uint32_t> nodes = AppNodes(3);
  ASSERT_EQ(nodes.size(), 3u);
  // The session manager owns the metadata: a change shows here once it has
  // applied it and sent it back, which a round trip with the server alone
  // doesn't wait for. Its changes come back in the order they were asked
  // for, so a marker set after the others shows once they all have.
  const std::string marker = "zv.test.marker";
  auto settled = [&](const char* value) {
    return g.SetMetadata(nodes[0], marker, "Spa:String", value) &&
           g.WaitFor([&] { return g.Metadata(nodes[0], marker) == value; }, 15.0);
  };
  ASSERT_TRUE(g.SetMetadata(nodes[0], kPwTargetKey, "Spa:String", stale.c_str()));
  ASSERT_TRUE(g.SetMetadata(nodes[1], kPwTargetKey, "Spa:String", live.c_str()));
  ASSERT_TRUE(g.SetMetadata(nodes[2], kPwTargetKey, "Spa:String", "test_out"));
  ASSERT_TRUE(settled("set"));
  ASSERT_EQ(g.Metadata(nodes[0], kPwTargetKey), stale);

  PwRemoveStaleMoves(g);
  ASSERT_TRUE(settled("removed"));
  EXPECT_EQ(g.Metadata(nodes[0], kPwTargetKey), std::nullopt);
  EXPECT_EQ(g.Metadata(nodes[1], kPwTargetKey), live);
  EXPECT_EQ(g.Metadata(nodes[2], kPwTargetKey), "test_out");
  for (uint32_t id : {nodes[1], nodes[2]}) g.SetMetadata(id, kPwTargetKey, nullptr, nullptr);
  g.SetMetadata(nodes[0], marker, nullptr, nullptr);
  g.Sync();
}

}  // namespace
}  // namespace zv::platform
