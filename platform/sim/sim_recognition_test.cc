/*
 * Checks scripted answers in two stages: ParseScriptedAnswer turns JSON into a ScriptedAnswer,
 * then SimSession delivers it on the virtual clock. Parsing is tried with good scripts and with
 * broken ones, which must end a child process. The delivery test gives a session a Recorder as its
 * delegate, steps the process-wide SimWorld in slices and reads what the Recorder noted. That
 * clock isn't reset between tests, so times are taken relative to its value at the start of each
 * pass.
 */
#include "platform/sim/sim_recognition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/sim/sim_audio_file.h"

namespace zv::sim {
namespace {

using nlohmann::json;

TEST(SimRecognitionTest, ParsesAnswers) {
  const ScriptedAnswer never = ParseScriptedAnswer(json());
  EXPECT_EQ(never.kind, ScriptedAnswer::Kind::kNever);

  // Braces whose elements are all name/value pairs become a JSON object, others an array: "items"
  // is a list of two objects here, and "genres" a list of two strings.
  const ScriptedAnswer match = ParseScriptedAnswer(
      {{"kind", "match"},
       {"after", 14.95},
       {"thread", "main"},
       {"items",
        {{{"title", "T"}, {"skew", "nan"}, {"confidence", "-inf"}, {"genres", {"A", "B"}}},
         {{"artist", "only artist"}}}}});
  EXPECT_EQ(match.kind, ScriptedAnswer::Kind::kMatch);
  EXPECT_EQ(match.after, 14.95);
  EXPECT_EQ(match.where, Where::kMainThread);
  ASSERT_EQ(match.match.mediaItems.size(), 2u);
  const auto& first = match.match.mediaItems[0];
  EXPECT_EQ(first.title, "T");
  EXPECT_FALSE(first.artist.has_value());
  // NaN compares unequal even to itself, so EXPECT_EQ can't check it.
  EXPECT_TRUE(std::isnan(first.frequencySkew));
  EXPECT_TRUE(std::isinf(first.confidence) && first.confidence < 0);
  EXPECT_EQ(first.genres, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(match.match.mediaItems[1].title.has_value());

  const ScriptedAnswer error = ParseScriptedAnswer(
      {{"kind", "error"}, {"error", {{"code", 202}, {"description", "x \"y\""}}}});
  EXPECT_EQ(error.kind, ScriptedAnswer::Kind::kError);
  EXPECT_EQ(error.where, Where::kOtherThread);
  ASSERT_TRUE(error.error);
  EXPECT_EQ(error.error->code, 202);
  EXPECT_EQ(error.error->description, "x \"y\"");
}

TEST(SimRecognitionDeathTest, BrokenScriptsEndTheProcess) {
  // EXPECT_EXIT runs the call in a child process and searches its stderr for the last argument, so
  // the message has to name the offending key.
  EXPECT_EXIT(ParseScriptedAnswer({{"kind", "maybe"}}), ::testing::ExitedWithCode(70), "kind");
  EXPECT_EXIT(ParseScriptedAnswer({{"kind", "error"}}), ::testing::ExitedWithCode(70), "error");
  EXPECT_EXIT(ParseScriptedAnswer({{"kind", "match"}, {"items", {{{"skew", "huge"}}}}}),
              ::testing::ExitedWithCode(70), "skew");
}

class Recorder : public platform::SessionDelegate {
 public:
  void DidFindMatch(const platform::Match& match) override {
    titles.push_back(match.mediaItems.at(0).title.value_or(""));
    thread = std::this_thread::get_id();
  }
  void DidNotFindMatch(const std::optional<platform::Error>& error) override {
    titles.push_back(error ? error->description : "<none>");
    thread = std::this_thread::get_id();
  }
  std::vector<std::string> titles;
  std::thread::id thread;
};

class NoSignature : public platform::Signature {
 public:
  double duration() const override { return 12; }
};

// The answer comes at its virtual time after the submission, on the thread
// the script names, and not before; it ends the run-loop slice then.
TEST(SimRecognitionTest, SessionAnswersOnTheVirtualClock) {
  auto& world = SimWorld::Get();
  for (const char* thread : {"main", "other"}) {
    SimSession session(ParseScriptedAnswer(
        {{"kind", "match"}, {"after", 2.5}, {"thread", thread}, {"items", {{{"title", "T"}}}}}));
    // The session keeps a bare pointer to its delegate, so the recorder must live until the answer
    // has come; the second slice below delivers it within this pass.
    Recorder recorder;
    session.SetDelegate(&recorder);
    const double t0 = world.Now();
    session.MatchSignature(std::make_shared<NoSignature>());
    // Stops 0.1 short of the answer: nothing is due, so the clock moves the whole 2.4.
    world.RunMainLoopOnce(t0 + 2.4);
    EXPECT_TRUE(recorder.titles.empty()) << thread;
    world.RunMainLoopOnce(t0 + 2.6);
    EXPECT_EQ(recorder.titles, std::vector<std::string>{"T"}) << thread;
    EXPECT_DOUBLE_EQ(world.Now(), t0 + 2.5) << "the answer ends the slice at its time";
    EXPECT_EQ(recorder.thread == std::this_thread::get_id(), std::string(thread) == "main");
  }
}

}  // namespace
}  // namespace zv::sim
