// zv-shazam-sim as a child process: the argument rule, the excerpt, every
// result line and exit status, and the wait on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sim_scenario.h"

namespace zv::testing {
namespace {

using nlohmann::json;

constexpr char kSong[] = "music/song.mp3";

struct ShazamRun {
  ExitResult exit;
  std::string out;
  std::vector<json> log;
  std::vector<std::string> calls;
};

ShazamRun Shazam(const json& scenario, const std::vector<std::string>& args = {kSong}) {
  SimScenario sim(scenario);
  RunResult result = RunTool(Tool("zv-shazam-sim"), args, sim.Options());
  EXPECT_TRUE(result.exit.exited) << "signal " << result.exit.signal;
  EXPECT_EQ(result.err, "") << "nothing goes to standard error";
  ShazamRun run{result.exit, result.out, sim.Log(), {}};
  for (const auto& entry : run.log) run.calls.push_back(entry.value("call", ""));
  return run;
}

// The one result line, parsed; fails the test unless stdout is exactly one
// line of one JSON object.
json Line(const ShazamRun& run) {
  EXPECT_FALSE(run.out.empty());
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_EQ(run.out.back(), '\n');
  json j = json::parse(run.out, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(j.is_object()) << run.out;
  return j;
}

const json* Find(const ShazamRun& run, const std::string& call) {
  for (const auto& entry : run.log) {
    if (entry.value("call", "") == call) return &entry;
  }
  return nullptr;
}

std::vector<const json*> All(const ShazamRun& run, const std::string& call) {
  std::vector<const json*> entries;
  for (const auto& entry : run.log) {
    if (entry.value("call", "") == call) entries.push_back(&entry);
  }
  return entries;
}

json AFile(json extra = json::object()) {
  json file = {{"rate", 44100}, {"channels", 2}, {"length", 44100 * 200}};
  file.update(extra);
  return file;
}

json Answering(json answer, json file = AFile(), json recognition = json::object()) {
  recognition["answer"] = std::move(answer);
  return {{"files", {{kSong, std::move(file)}}}, {"recognition", std::move(recognition)}};
}

json MatchAnswer(json items, double after = 2.0) {
  return {{"kind", "match"}, {"after", after}, {"items", std::move(items)}};
}

json FullItem() {
  return {{"title", "Song"},        {"artist", "Band"},
          {"isrc", "GBAYE0601498"}, {"link", "https://music.example.org/album/1?i=2"},
          {"skew", 0.0125},         {"genres", {"Rock", "Pop"}},
          {"confidence", 0.5}};
}

TEST(ShazamUsageTest, NotExactlyOneArgument) {
  for (const auto& args : {std::vector<std::string>{}, {kSong, "other.mp3"}}) {
    const ShazamRun run = Shazam(Answering(MatchAnswer({FullItem()})), args);
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_EQ(run.out, "{\"error\":\"usage: zv-shazam <audio file>\"}\n");
    EXPECT_TRUE(run.calls.empty()) << "the file is not touched";
  }
}

TEST(ShazamFailureTest, MissingFile) {
  const ShazamRun run = Shazam(json::object(), {"no/such.mp3"});
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(run.out, "{\"error\":\"can't open 'no/such.mp3': no such file\"}\n");
  EXPECT_EQ(run.calls, std::vector<std::string>{"audio_file.open"});
}

// Open, read and append failures print the failure-description object with
// status 1: double quotes become apostrophes, and a backslash or a line break
// still leaves one valid JSON line.
TEST(ShazamFailureTest, DescriptionsStayOneValidLine) {
  struct Case {
    const char* step;
    std::string description;
    std::string expected;  // under "error"
    const char* lastCall;
  } cases[] = {
      {"open_error", "The file \"song.mp3\" couldn't be opened.",
       "The file 'song.mp3' couldn't be opened.", "audio_file.open"},
      {"read_error", "can't read C:\\music\\song.mp3", "can't read C:\\music\\song.mp3",
       "audio_file.read"},
      {"append_error", "the signature\nrefused \"it\"\ttoday", "the signature\nrefused 'it'\ttoday",
       "signature.append"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    json scenario = Answering(MatchAnswer({FullItem()}));
    json error = {{"code", -43}, {"description", c.description}};
    if (std::string(c.step) == "append_error") {
      scenario["recognition"][c.step] = error;
    } else {
      scenario["files"][kSong][c.step] = error;
    }
    const ShazamRun run = Shazam(scenario);
    EXPECT_EQ(run.exit.status, 1);
    const json j = Line(run);
    EXPECT_EQ(j, json({{"error", c.expected}}));
    EXPECT_EQ(run.out.rfind("{\"error\":\"", 0), 0u) << run.out;
    ASSERT_FALSE(run.calls.empty());
    EXPECT_EQ(run.calls.back(), c.lastCall);
    EXPECT_EQ(Find(run, "session.match"), nullptr);
  }
}

// A read that fails after the first slices went to the signature: the
// failure line and status 1, and nothing submitted.
TEST(ShazamFailureTest, ReadFailingMidExcerpt) {
  json scenario = Answering(MatchAnswer({FullItem()}));
  scenario["files"][kSong]["read_error"] = {{"code", 5}, {"description", "can't read song.mp3"}};
  scenario["files"][kSong]["read_error_at"] = 20000;  // in the third slice of 8,192
  const ShazamRun run = Shazam(scenario);
  EXPECT_EQ(run.exit.status, 1);
  EXPECT_EQ(Line(run), json({{"error", "can't read song.mp3"}}));
  EXPECT_EQ(All(run, "audio_file.read").size(), 3u);
  EXPECT_EQ(All(run, "signature.append").size(), 2u);
  ASSERT_FALSE(run.calls.empty());
  EXPECT_EQ(run.calls.back(), "audio_file.read");
  EXPECT_EQ(Find(run, "session.match"), nullptr);
}

// The excerpt, read from the call log: twelve times the rate for a long
// file, the whole of a short one, 1 frame for an empty one, and a
// fractional product truncated after the multiplication. It goes from the
// file to the signature in slices of 8,192 frames through one buffer, each
// read appended before the next (an empty file's one empty read too).
TEST(ShazamExcerptTest, Capacity) {
  constexpr int64_t kSlice = 8192;
  struct Case {
    const char* name;
    json rate;
    int64_t length;
    int64_t capacity;
  } cases[] = {
      {"long", 44100, 44100 * 600, 529200},
      {"long 48k", 48000, 48000 * 13, 576000},
      {"short", 44100, 132300, 132300},
      {"one slice", 8000, kSlice, kSlice},
      {"empty", 44100, 0, 1},
      {"fractional", 44100.05, 44100 * 600, 529200},  // 529200.6
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShazamRun run =
        Shazam(Answering(MatchAnswer({FullItem()}),
                         AFile({{"rate", c.rate}, {"length", c.length}, {"channels", 1}})));
    EXPECT_EQ(run.exit.status, 0);
    const std::vector<const json*> buffers = All(run, "audio_file.buffer");
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0]->at("args").at("capacity"), std::min(c.capacity, kSlice));
    const int64_t frames = std::min(c.capacity, c.length);
    const std::vector<const json*> reads = All(run, "audio_file.read");
    ASSERT_EQ(reads.size(),
              static_cast<size_t>(std::max<int64_t>(1, (frames + kSlice - 1) / kSlice)));
    int64_t read = 0;
    for (const json* entry : reads) {
      EXPECT_EQ(entry->at("args").at("asked"), std::min(kSlice, c.capacity - read));
      read += entry->at("args").at("frames").get<int64_t>();
    }
    EXPECT_EQ(read, frames);
    int64_t appended = 0;
    for (const json* entry : All(run, "signature.append")) {
      appended += entry->at("args").at("frames").get<int64_t>();
    }
    EXPECT_EQ(appended, frames);
    std::vector<std::string> excerpt;  // the calls from the buffer to the signature
    for (size_t i = 2; i < run.calls.size() && run.calls[i] != "session.set_delegate"; ++i) {
      excerpt.push_back(run.calls[i]);
    }
    EXPECT_EQ(excerpt.size(), 2 * reads.size());
    for (size_t i = 0; i < excerpt.size(); ++i) {
      EXPECT_EQ(excerpt[i], i % 2 == 0 ? "audio_file.read" : "signature.append") << i;
    }
    EXPECT_EQ(Line(run)["title"], "Song");
  }
  const ShazamRun run = Shazam(Answering(MatchAnswer({FullItem()}), AFile({{"length", 1000}})));
  EXPECT_EQ(run.calls,
            (std::vector<std::string>{"audio_file.open", "audio_file.buffer", "audio_file.read",
                                      "signature.append", "session.set_delegate", "session.match",
                                      "session.answer", "system.confidence", "process.exit"}));
}

// No buffer, and the rates and lengths whose capacity has no 32-bit count:
// the no-room object and status 1, and nothing read.
TEST(ShazamExcerptTest, NoRoom) {
  struct Case {
    const char* name;
    json file;
  } cases[] = {
      {"no buffer", AFile({{"no_buffer", true}})},
      {"nan rate", AFile({{"rate", "nan"}})},
      {"infinite rate", AFile({{"rate", "inf"}})},
      {"negative rate", AFile({{"rate", -44100}})},
      {"product beyond 2^63", AFile({{"rate", 1e30}})},
      {"capacity beyond 2^32 - 1", AFile({{"rate", 4e8}, {"length", 5000000000LL}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ShazamRun run = Shazam(Answering(MatchAnswer({FullItem()}), c.file));
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.out, "{\"error\":\"no room for the sound\"}\n");
    EXPECT_EQ(Find(run, "audio_file.read"), nullptr);
  }
}

double Time(const ShazamRun& run, const std::string& call) {
  const json* entry = Find(run, call);
  EXPECT_NE(entry, nullptr) << call;
  return entry ? entry->at("t").get<double>() : -1;
}

// An answer during the last slice, even one that runs past the deadline, is
// printed and no time-out follows; so is one exactly at the deadline.
TEST(ShazamWaitTest, LateAnswersArePrintedAlone) {
  for (double after : {14.95, 15.0}) {
    for (const char* thread : {"main", "other"}) {
      SCOPED_TRACE(std::to_string(after) + " " + thread);
      json answer = MatchAnswer({FullItem()}, after);
      answer["thread"] = thread;
      const ShazamRun run = Shazam(Answering(answer));
      EXPECT_EQ(run.exit.status, 0);
      EXPECT_EQ(Line(run)["title"], "Song");
      EXPECT_NEAR(Time(run, "session.answer") - Time(run, "session.match"), after, 1e-6);
      EXPECT_EQ(Find(run, "session.answer")->at("args").at("thread"), thread);
      EXPECT_LE(Time(run, "process.exit") - Time(run, "session.match"), 15.1 + 1e-6);
    }
  }
}

TEST(ShazamWaitTest, NoAnswerTimesOut) {
  for (const json& answer :
       {json(), json({{"kind", "never"}}), json({{"kind", "no_match"}, {"after", 15.2}})}) {
    SCOPED_TRACE(answer.dump());
    const ShazamRun run = Shazam(Answering(answer));
    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.out, "{\"error\":\"no answer in 15 seconds\"}\n");
    const double waited = Time(run, "process.exit") - Time(run, "session.match");
    EXPECT_GE(waited, 15.0 - 1e-6);
    EXPECT_LE(waited, 15.1 + 1e-6);
  }
}

// An answer that came in while the signature was submitted ends the run at
// once.
TEST(ShazamWaitTest, ImmediateAnswerEndsAtOnce) {
  const ShazamRun run =
      Shazam(Answering({{"kind", "no_match"}, {"after", 0.0}, {"thread", "other"}}));
  EXPECT_EQ(run.out, "{\"match\":false}\n");
  EXPECT_LE(Time(run, "process.exit") - Time(run, "session.match"), 0.1 + 1e-6);
}

// The wait ends when the answer is delivered, not at the end of the slice
// it came in: the run exits at the answer's own virtual time, on either
// thread, wherever in a slice it falls.
TEST(ShazamWaitTest, AnswerEndsTheWaitAtItsTime) {
  for (double after : {0.03, 0.1, 2.537, 14.95}) {
    for (const char* thread : {"main", "other"}) {
      SCOPED_TRACE(std::to_string(after) + " " + thread);
      json answer = MatchAnswer({FullItem()}, after);
      answer["thread"] = thread;
      const ShazamRun run = Shazam(Answering(answer));
      EXPECT_EQ(Line(run)["title"], "Song");
      EXPECT_NEAR(Time(run, "process.exit") - Time(run, "session.match"), after, 1e-9);
    }
  }
}

// The match object's keys and JSON types, looked up by name; "confidence"
// only where the system reports it.
TEST(ShazamAnswerTest, MatchObject) {
  for (bool confidence : {true, false}) {
    SCOPED_TRACE(confidence ? "confidence reported" : "no confidence");
    const ShazamRun run = Shazam(Answering(MatchAnswer({FullItem(), {{"title", "Second"}}}),
                                           AFile(), {{"confidence", confidence}}));
    EXPECT_EQ(run.exit.status, 0);
    const json j = Line(run);
    EXPECT_EQ(j.size(), confidence ? 8u : 7u) << j;
    EXPECT_TRUE(j["match"].is_boolean() && j["match"].get<bool>());
    EXPECT_EQ(j["title"], "Song");
    EXPECT_EQ(j["artist"], "Band");
    EXPECT_EQ(j["isrc"], "GBAYE0601498");
    EXPECT_EQ(j["appleMusic"], "https://music.example.org/album/1?i=2");
    EXPECT_TRUE(j["skew"].is_number());
    EXPECT_FLOAT_EQ(j["skew"].get<float>(), 0.0125f);
    EXPECT_EQ(j["genres"], json({"Rock", "Pop"}));
    EXPECT_EQ(j.contains("confidence"), confidence);
    if (confidence) {
      EXPECT_TRUE(j["confidence"].is_number());
      EXPECT_FLOAT_EQ(j["confidence"].get<float>(), 0.5f);
    }
  }
}

TEST(ShazamAnswerTest, AbsentValuesAreEmptyText) {
  const ShazamRun run = Shazam(Answering(MatchAnswer({{{"title", "Bare"}}})));
  const json j = Line(run);
  EXPECT_EQ(j["artist"], "");
  EXPECT_EQ(j["isrc"], "");
  EXPECT_EQ(j["appleMusic"], "");
  EXPECT_EQ(j["genres"], json::array());
  EXPECT_TRUE(j["skew"].is_number());
}

// Matches without a usable first item, and no match without an error, print
// the no-match object with status 0.
TEST(ShazamAnswerTest, NoMatch) {
  const json answers[] = {
      MatchAnswer(json::array()),
      MatchAnswer({{{"title", ""}, {"artist", "A"}}, {{"title", "Titled"}}}),
      MatchAnswer({{{"artist", "A"}}, {{"title", "Titled"}}}),
      {{"kind", "no_match"}, {"thread", "main"}},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.dump());
    const ShazamRun run = Shazam(Answering(answer));
    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.out, "{\"match\":false}\n");
  }
}

// The service's error is an answer: its description keeps its double quotes,
// escaped by the JSON writer, and the tool ends with status 0.
TEST(ShazamAnswerTest, ServiceError) {
  const std::string description = "the \"catalogue\" isn't there\\now";
  const ShazamRun run = Shazam(
      Answering({{"kind", "error"}, {"error", {{"code", 202}, {"description", description}}}}));
  EXPECT_EQ(run.exit.status, 0);
  const json j = Line(run);
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["error"], description);
  EXPECT_TRUE(j["code"].is_number_integer());
  EXPECT_EQ(j["code"], 202);
  EXPECT_NE(run.out.find("the \\\"catalogue\\\""), std::string::npos) << run.out;
}

// A value JSON cannot hold: nothing is printed, and the run still ends at
// once with status 0.
TEST(ShazamAnswerTest, NonFiniteValuesPrintNothing) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"skew", "nan"}, {"skew", "inf"}, {"skew", "-inf"}, {"confidence", "nan"}};
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(std::string(key) + "=" + value);
    json item = FullItem();
    item[key] = value;
    const ShazamRun run = Shazam(Answering(MatchAnswer({item})));
    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_LT(Time(run, "process.exit") - Time(run, "session.match"), 15.0);
  }
}

}  // namespace
}  // namespace zv::testing
