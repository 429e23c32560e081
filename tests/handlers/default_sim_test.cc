// zv-default on the scripted workspace, run as a child process: the command
// line, the status lines, the set pass with its waits on the virtual clock,
// and what the tool asked of the workspace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sim_scenario.h"

namespace zv::testing {
namespace {

using nlohmann::json;

struct ToolRun {
  SimScenario scenario;
  RunResult result;
  ToolRun(const json& script, const std::vector<std::string>& args)
      : scenario(json{{"workspace", script}}) {
    ChildOptions options;
    options.stdinPipe = false;
    result = RunTool(Tool("zv-default-sim"), args, scenario.Options(options));
  }
  std::vector<json> Calls(const std::string& name) const { return scenario.Calls(name); }
  std::vector<std::string> WorkspaceCalls() const {
    return scenario.CallNames({"workspace.type", "workspace.default", "workspace.identifier",
                               "workspace.set", "workspace.set.done"});
  }
};

const json kWorld = json::parse(R"({
  "types": {"mp3": "public.mp3", "MP3": "public.mp3", "flac": "public.flac",
            "wav": "public.wav", "aiff": "public.aiff", "m4a": "public.m4a", "ogg": "public.ogg",
            "opus": ["public.opus", "public.ogg-audio"], "oga": ["public.oga", "public.ogg-audio"]},
  "defaults": {"public.mp3": "/Apps/Player.app", "public.flac": "/Apps/Other.app",
               "public.wav": "/Apps/Broken.app", "public.aiff": "/Apps/NoId.app",
               "public.m4a": "/Apps/LowerCase.app", "public.opus": "/Apps/Player.app",
               "public.ogg-audio": "/Apps/Player.app", "public.oga": "/Apps/Other.app"},
  "bundles": {"/Apps/Player.app": "com.example.Player", "/Apps/Other.app": "com.example.Other",
              "/Apps/Broken.app": {"unreadable": true}, "/Apps/NoId.app": {},
              "/Apps/LowerCase.app": "com.example.player"}
})");

// A bad command line ends with status 2 before any work: nothing printed,
// nothing asked of the workspace.
TEST(DefaultSimTest, BadCommandLineIsStatus2AndSilent) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"status"},
      {"status", "com.example.Player"},
      {"set", "/Apps/Player.app"},
      {"Status", "com.example.Player", "mp3"},
      {"SET", "/Apps/Player.app", "mp3"},
      {"statu", "com.example.Player", "mp3"},
      {"", "com.example.Player", "mp3"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ToolRun run(kWorld, args);
    EXPECT_TRUE(run.result.exit.exited);
    EXPECT_EQ(run.result.exit.status, 2);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "");
    EXPECT_TRUE(run.WorkspaceCalls().empty());
  }
}

// One line per extension, in order, spelled as passed; 1 only for an exact
// identifier match, 0 for every other case; status 0; nothing on stderr.
TEST(DefaultSimTest, StatusAnswersEachExtensionAsPassed) {
  ToolRun run(kWorld, {"status", "com.example.Player", "MP3", "mp3", "flac", "wav", "aiff", "m4a",
                       "ogg", "xyz", "Mp3", "mp3"});
  EXPECT_EQ(run.result.exit.status, 0);
  EXPECT_EQ(run.result.out,
            "MP3 1\n"
            "mp3 1\n"
            "flac 0\n"  // another application
            "wav 0\n"   // its application can't be read
            "aiff 0\n"  // its application has no identifier
            "m4a 0\n"   // identifier differs only in case
            "ogg 0\n"   // a type without a default opener
            "xyz 0\n"   // no type
            "Mp3 0\n"   // no type: lookups are not case-folded by the tool
            "mp3 1\n");
  EXPECT_EQ(run.result.err, "");

  std::vector<std::string> looked;
  for (const auto& call : run.Calls("workspace.type")) looked.push_back(call["args"]["ext"]);
  EXPECT_EQ(looked, std::vector<std::string>(
                        {"MP3", "mp3", "flac", "wav", "aiff", "m4a", "ogg", "xyz", "Mp3", "mp3"}));
  // No type: no default asked; no default: no identifier asked.
  EXPECT_EQ(run.Calls("workspace.default").size(), 8u);
  EXPECT_EQ(run.Calls("workspace.identifier").size(), 7u);
  EXPECT_TRUE(run.Calls("workspace.set").empty());
}

TEST(DefaultSimTest, StatusWithACaseVariantOfTheIdentifierIsZero) {
  ToolRun run(kWorld, {"status", "COM.EXAMPLE.PLAYER", "mp3"});
  EXPECT_EQ(run.result.exit.status, 0);
  EXPECT_EQ(run.result.out, "mp3 0\n");
}

// Extensions without a type are skipped: no request, no line, status 0.
TEST(DefaultSimTest, SetWithNoTypedExtensionMakesNoRequest) {
  ToolRun run(kWorld, {"set", "/Apps/Player.app", "xyz", "Mp3", "abc"});
  EXPECT_EQ(run.result.exit.status, 0);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.Calls("workspace.type").size(), 3u);
  EXPECT_TRUE(run.Calls("workspace.set").empty());
}

// Every completion succeeds: status 0, no output, one request per typed
// extension with the application path unchanged, in order; the tool moves on
// as soon as a completion came, not after the whole wait.
TEST(DefaultSimTest, SetSucceedsAndMovesOnAfterEachCompletion) {
  json script = kWorld;
  script["completions"] = json::parse(R"([{"after": 30}, {"after": 0.2, "thread": "other"}])");
  ToolRun run(script, {"set", "/Apps/My Player.app", "mp3", "xyz", "flac"});
  EXPECT_EQ(run.result.exit.status, 0);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, "");
  const auto sets = run.Calls("workspace.set");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]["args"]["application"], "/Apps/My Player.app");
  EXPECT_EQ(sets[0]["args"]["types"], json::array({"public.mp3"}));
  EXPECT_EQ(sets[1]["args"]["types"], json::array({"public.flac"}));
  const double gap = sets[1]["t"].get<double>() - sets[0]["t"].get<double>();
  EXPECT_GE(gap, 30.0);
  EXPECT_LE(gap, 30.0 + 0.051);
}

// Each wait ends when its completion is delivered, at the completion's own
// virtual time (not at the end of a 0.05 s slice), on every thread.
TEST(DefaultSimTest, SetMovesOnAtTheCompletionsTime) {
  json script = kWorld;
  script["completions"] =
      json::parse(R"([{"after": 0.23}, {"after": 1.017, "thread": "other"}, {"after": 0.01}, {}])");
  ToolRun run(script, {"set", "/Apps/Player.app", "mp3", "flac", "wav", "aiff"});
  EXPECT_EQ(run.result.exit.status, 0);
  const auto sets = run.Calls("workspace.set");
  const auto done = run.Calls("workspace.set.done");
  ASSERT_EQ(sets.size(), 4u);
  ASSERT_EQ(done.size(), 4u);
  const double after[] = {0.23, 1.017, 0.01};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(done[i]["t"].get<double>() - sets[i]["t"].get<double>(), after[i], 1e-9);
    EXPECT_NEAR(sets[i + 1]["t"].get<double>(), done[i]["t"].get<double>(), 1e-9);
  }
}

// An error on the second of three extensions: one stderr line for it, the
// third is still asked for, status 1. Same on every completion thread.
TEST(DefaultSimTest, SetErrorOnSecondOfThree) {
  for (const std::string thread : {"main", "other", "inline"}) {
    SCOPED_TRACE(thread);
    json script = kWorld;
    script["completions"] = json::array({json::object(),
                                         {{"error", "The application \"Player\" can't be set."},
                                          {"code", -50},
                                          {"after", 1},
                                          {"thread", thread}},
                                         json::object()});
    ToolRun run(script, {"set", "/Apps/Player.app", "mp3", "flac", "wav"});
    EXPECT_EQ(run.result.exit.status, 1);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "flac: The application \"Player\" can't be set.\n");
    EXPECT_EQ(run.WorkspaceCalls(),
              std::vector<std::string>({"workspace.type", "workspace.set", "workspace.set.done",
                                        "workspace.type", "workspace.set", "workspace.set.done",
                                        "workspace.type", "workspace.set", "workspace.set.done"}));
  }
}

// An extension with several types is one line in status (1 only when the
// application opens all of them) and one request in set, for all its types.
TEST(DefaultSimTest, ExtensionWithSeveralTypes) {
  ToolRun status(kWorld, {"status", "com.example.Player", "opus", "oga"});
  EXPECT_EQ(status.result.exit.status, 0);
  EXPECT_EQ(status.result.out, "opus 1\noga 0\n");
  const auto defaults = status.Calls("workspace.default");
  ASSERT_EQ(defaults.size(), 2u);
  EXPECT_EQ(defaults[0]["args"]["types"], json::array({"public.opus", "public.ogg-audio"}));

  json script = kWorld;
  script["completions"] = json::parse(R"([{}, {"error": "no way"}])");
  ToolRun set(script, {"set", "/Apps/Player.app", "opus", "oga"});
  EXPECT_EQ(set.result.exit.status, 1);
  EXPECT_EQ(set.result.err, "oga: no way\n");
  const auto sets = set.Calls("workspace.set");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]["args"]["types"], json::array({"public.opus", "public.ogg-audio"}));
  EXPECT_EQ(sets[1]["args"]["types"], json::array({"public.oga", "public.ogg-audio"}));
}

// A completion that never comes: the tool waits 90 virtual seconds, writes
// nothing for it, goes on with the next extension and ends with status 1.
TEST(DefaultSimTest, SetCompletionThatNeverComes) {
  json script = kWorld;
  script["completions"] = json::parse(R"([{"never": true}, {}])");
  ToolRun run(script, {"set", "/Apps/Player.app", "mp3", "flac"});
  EXPECT_EQ(run.result.exit.status, 1);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, "");
  const auto sets = run.Calls("workspace.set");
  ASSERT_EQ(sets.size(), 2u);
  const double gap = sets[1]["t"].get<double>() - sets[0]["t"].get<double>();
  EXPECT_GE(gap, 90.0);
  EXPECT_LE(gap, 90.0 + 0.051);
  const auto done = run.Calls("workspace.set.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["args"]["n"], 2);
}

// A completion inside the wait but late in it still counts as in time.
TEST(DefaultSimTest, SetCompletionJustBeforeTheDeadlineCounts) {
  json script = kWorld;
  script["completions"] = json::parse(R"([{"after": 89.9}])");
  ToolRun run(script, {"set", "/Apps/Player.app", "mp3"});
  EXPECT_EQ(run.result.exit.status, 0);
  EXPECT_EQ(run.result.err, "");
}

// A completion that comes after its wait ran out, during a later
// extension's wait: its error line is still written, the run ends with
// status 1 (the wait ran out), and the later extension is unaffected.
TEST(DefaultSimTest, LateCompletionDuringALaterWait) {
  struct Case {
    const char* name;
    json first;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"late error, main thread",
       {{"after", 120}, {"error", "late failure"}},
       "mp3: late failure\n"},
      {"late error, other thread",
       {{"after", 120}, {"error", "late failure"}, {"thread", "other"}},
       "mp3: late failure\n"},
      {"late success", {{"after", 100}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json script = kWorld;
    script["completions"] = json::array({c.first, {{"after", 50}}});
    ToolRun run(script, {"set", "/Apps/Player.app", "mp3", "flac"});
    EXPECT_EQ(run.result.exit.status, 1);
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, c.err);
    const auto log = run.WorkspaceCalls();
    EXPECT_EQ(log, std::vector<std::string>({"workspace.type", "workspace.set", "workspace.type",
                                             "workspace.set", "workspace.set.done",
                                             "workspace.set.done"}));
    const auto done = run.Calls("workspace.set.done");
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0]["args"]["n"], 1);  // the late one, inside the second wait
    EXPECT_EQ(done[1]["args"]["n"], 2);
  }
}

// A late error on the last extension's request comes after the tool ended:
// it is lost, and the timeout alone makes the status 1.
TEST(DefaultSimTest, CompletionAfterTheLastWaitIsNotAwaited) {
  json script = kWorld;
  script["completions"] = json::parse(R"([{"after": 200, "error": "too late"}])");
  ToolRun run(script, {"set", "/Apps/Player.app", "mp3"});
  EXPECT_EQ(run.result.exit.status, 1);
  EXPECT_EQ(run.result.err, "");
  EXPECT_TRUE(run.Calls("workspace.set.done").empty());
}

}  // namespace
}  // namespace zv::testing
