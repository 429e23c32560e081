#include "platform/sim/sim_workspace.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zv::sim {
namespace {

using nlohmann::json;

// Lookups follow the tables exactly: extensions are case-sensitive, several
// types share a default only when all have the same one, and the three kinds
// of unusable bundle all give no identifier.
TEST(SimWorkspaceTest, TablesAnswerLookups) {
  SimWorkspace ws(json::parse(R"({
    "types": {"mp3": "public.mp3", "ogg": ["public.ogg", "public.ogv"], "none": []},
    "defaults": {"public.mp3": "/Apps/Player.app", "public.ogg": "/Apps/Player.app",
                 "public.ogv": "/Apps/Player.app", "public.oga": "/Apps/Other.app"},
    "bundles": {"/Apps/Player.app": "com.example.Player",
                "/Apps/Obj.app": {"identifier": "com.example.Obj"},
                "/Apps/NoId.app": {},
                "/Apps/Broken.app": {"unreadable": true, "identifier": "x"}}
  })"),
                  SimWorld::Get());
  using Types = std::vector<std::string>;
  EXPECT_EQ(ws.ContentTypesForExtension("mp3"), Types{"public.mp3"});
  EXPECT_EQ(ws.ContentTypesForExtension("ogg"), (Types{"public.ogg", "public.ogv"}));
  EXPECT_EQ(ws.ContentTypesForExtension("MP3"), Types{});
  EXPECT_EQ(ws.ContentTypesForExtension("none"), Types{});
  EXPECT_EQ(ws.DefaultApplicationForTypes({"public.mp3"}), "/Apps/Player.app");
  EXPECT_EQ(ws.DefaultApplicationForTypes({"public.ogg", "public.ogv"}), "/Apps/Player.app");
  EXPECT_EQ(ws.DefaultApplicationForTypes({"public.ogg", "public.oga"}), std::nullopt);
  EXPECT_EQ(ws.DefaultApplicationForTypes({"public.ogg", "public.flac"}), std::nullopt);
  EXPECT_EQ(ws.DefaultApplicationForTypes({"public.flac", "public.ogg"}), std::nullopt);
  EXPECT_EQ(ws.DefaultApplicationForTypes({"public.flac"}), std::nullopt);
  EXPECT_EQ(ws.ApplicationIdentifier("/Apps/Player.app"), "com.example.Player");
  EXPECT_EQ(ws.ApplicationIdentifier("/Apps/Obj.app"), "com.example.Obj");
  EXPECT_EQ(ws.ApplicationIdentifier("/Apps/NoId.app"), std::nullopt);
  EXPECT_EQ(ws.ApplicationIdentifier("/Apps/Broken.app"), std::nullopt);
  EXPECT_EQ(ws.ApplicationIdentifier("/Apps/Unknown.app"), std::nullopt);

  SimWorkspace empty(json(), SimWorld::Get());
  EXPECT_EQ(empty.ContentTypesForExtension("mp3"), Types{});
}

// Completions come in request order, at their virtual time, on their thread,
// with their error; "never" ones never come and unscripted ones succeed.
TEST(SimWorkspaceTest, CompletionsFollowTheScript) {
  auto& world = SimWorld::Get();
  SimWorkspace ws(json::parse(R"({"completions": [
    {"error": "no way", "code": 7, "after": 3, "thread": "other"},
    {"never": true},
    {"after": 1},
    {"thread": "inline", "error": "at once"}
  ]})"),
                  world);
  const auto mainId = std::this_thread::get_id();
  std::vector<std::string> seen;  // written on the main thread or a joined one
  auto record = [&](const std::string& name) {
    return [&, name](std::optional<platform::Error> error) {
      seen.push_back(name + (std::this_thread::get_id() == mainId ? "@main" : "@other") +
                     (error ? ":" + error->description + "/" + std::to_string(error->code) : ""));
    };
  };
  const double t0 = world.Now();
  ws.SetDefaultApplication("/A.app", {"t1"}, record("1"));
  ws.SetDefaultApplication("/A.app", {"t2"}, record("2"));
  ws.SetDefaultApplication("/A.app", {"t3"}, record("3"));
  EXPECT_TRUE(seen.empty());
  ws.SetDefaultApplication("/A.app", {"t4"}, record("4"));
  EXPECT_EQ(seen, std::vector<std::string>({"4@main:at once/-1"}));
  ws.SetDefaultApplication("/A.app", {"t5"}, record("5"));

  // Each completion is a delivery: it ends the slice at its own time, and one
  // that came outside a slice ends the next one at once.
  world.RunMainLoopOnce(t0 + 0.5);  // 4 came inline: returns before anything fires
  EXPECT_EQ(seen.size(), 1u);
  world.RunMainLoopOnce(t0 + 0.5);  // 5 (unscripted, at once)
  EXPECT_DOUBLE_EQ(world.Now(), t0);
  world.RunMainLoopOnce(t0 + 2.0);  // 3
  EXPECT_DOUBLE_EQ(world.Now(), t0 + 1.0);
  world.Advance(2.0);  // 1, on another thread, outside a slice
  world.RunMainLoopOnce(t0 + 1000.0);
  EXPECT_DOUBLE_EQ(world.Now(), t0 + 3.0);
  EXPECT_EQ(seen, std::vector<std::string>(
                      {"4@main:at once/-1", "5@main", "3@main", "1@other:no way/7"}));
}

}  // namespace
}  // namespace zv::sim
