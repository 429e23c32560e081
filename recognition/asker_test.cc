#include "recognition/asker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "recognition/run.h"

namespace zv::recognition {
namespace {

bool Reported() { return true; }
bool NotReported() { return false; }

// Everything `body` writes to the descriptor it is given.
std::string Capture(const std::function<void(int fd)>& body) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  body(fds[1]);
  ::close(fds[1]);
  std::string out;
  char bytes[4096];
  for (ssize_t n; (n = ::read(fds[0], bytes, sizeof bytes)) > 0;) out.append(bytes, n);
  ::close(fds[0]);
  return out;
}

platform::MatchedMediaItem FullItem() {
  platform::MatchedMediaItem item;
  item.title = "Song \"Live\"";
  item.artist = "Band";
  item.isrc = "GBAYE0601498";
  item.appleMusicURL = "https://music.example.org/album/1?i=2";
  item.frequencySkew = 0.01f;
  item.genres = {"Rock", "Pop"};
  item.confidence = 0.75f;
  return item;
}

// Runs one delegate call on a fresh Asker; returns the printed bytes and
// checks that `done` was raised.
std::string Answer(const std::function<void(Asker&)>& call, bool (*confidence)() = Reported) {
  return Capture([&](int fd) {
    Asker asker(fd, confidence);
    EXPECT_FALSE(asker.done.load());
    call(asker);
    EXPECT_TRUE(asker.done.load());
  });
}

TEST(AskerTest, MatchObjectKeysAndTypes) {
  for (bool confidence : {true, false}) {
    const std::string out = Answer([](Asker& a) { a.DidFindMatch({{FullItem()}}); },
                                   confidence ? Reported : NotReported);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(out, j.dump() + "\n") << "compact";
    EXPECT_EQ(j.size(), confidence ? 8u : 7u) << out;
    EXPECT_EQ(j["match"], true);
    EXPECT_EQ(j["title"], "Song \"Live\"");
    EXPECT_EQ(j["artist"], "Band");
    EXPECT_EQ(j["isrc"], "GBAYE0601498");
    EXPECT_EQ(j["appleMusic"], "https://music.example.org/album/1?i=2");
    ASSERT_TRUE(j["skew"].is_number_float());
    EXPECT_EQ(static_cast<float>(j["skew"].get<double>()), 0.01f);
    EXPECT_EQ(j["genres"], nlohmann::json({"Rock", "Pop"}));
    EXPECT_EQ(j.contains("confidence"), confidence);
    if (confidence) {
      EXPECT_EQ(j["confidence"].get<double>(), 0.75);
    }
  }
}

TEST(AskerTest, AbsentArtistIsrcAndLinkAreEmptyText) {
  platform::MatchedMediaItem item;
  item.title = "Only a title";
  const auto j = nlohmann::json::parse(Answer([&](Asker& a) { a.DidFindMatch({{item}}); }));
  EXPECT_EQ(j["artist"], "");
  EXPECT_EQ(j["isrc"], "");
  EXPECT_EQ(j["appleMusic"], "");
  EXPECT_EQ(j["genres"], nlohmann::json::array());
  EXPECT_EQ(j["skew"], 0.0);
}

// Only the first media item counts: no items, an absent title or an empty
// one print the no-match object, whatever later items hold.
TEST(AskerTest, UnusableFirstItemIsNoMatch) {
  platform::MatchedMediaItem untitled = FullItem();
  untitled.title.reset();
  platform::MatchedMediaItem emptyTitle = FullItem();
  emptyTitle.title = "";
  const platform::Match matches[] = {{}, {{untitled, FullItem()}}, {{emptyTitle, FullItem()}}};
  for (const auto& match : matches) {
    EXPECT_EQ(Answer([&](Asker& a) { a.DidFindMatch(match); }), "{\"match\":false}\n");
  }
}

TEST(AskerTest, NoMatchAndServiceError) {
  EXPECT_EQ(Answer([](Asker& a) { a.DidNotFindMatch(std::nullopt); }), "{\"match\":false}\n");
  const std::string out = Answer([](Asker& a) {
    a.DidNotFindMatch(platform::Error{-9223372036854775807 - 1, "the \"catalogue\" is\\away"});
  });
  const auto j = nlohmann::json::parse(out);
  EXPECT_EQ(j.size(), 2u);
  EXPECT_EQ(j["error"], "the \"catalogue\" is\\away");
  ASSERT_TRUE(j["code"].is_number_integer());
  EXPECT_EQ(j["code"].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_NE(out.find(R"(the \"catalogue\")"), std::string::npos) << out;
}

// An answer that cannot be serialised prints nothing and still ends the wait.
TEST(AskerTest, UnserialisableAnswerPrintsNothing) {
  const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  for (float bad : values) {
    platform::MatchedMediaItem skew = FullItem();
    skew.frequencySkew = bad;
    EXPECT_EQ(Answer([&](Asker& a) { a.DidFindMatch({{skew}}); }), "");
    platform::MatchedMediaItem confidence = FullItem();
    confidence.confidence = bad;
    EXPECT_EQ(Answer([&](Asker& a) { a.DidFindMatch({{confidence}}); }), "");
    // Not read, so not printed: the match stands where confidence is not reported.
    EXPECT_NE(Answer([&](Asker& a) { a.DidFindMatch({{confidence}}); }, NotReported), "");
  }
}

// Text that isn't UTF-8 (a Latin-1 tag in an old catalogue) can't cost the
// line: each bad byte becomes U+FFFD and the line is valid JSON.
TEST(AskerTest, TextThatIsNotUtf8StillPrintsTheLine) {
  struct Case {
    const char* what;
    std::function<void(Asker&)> call;
    const char* key;
  };
  platform::MatchedMediaItem title = FullItem(), artist = FullItem(), genre = FullItem();
  title.title = "caf\xe9";
  artist.artist = "caf\xe9";
  genre.genres = {"Rock", "caf\xe9"};
  const Case cases[] = {
      {"title", [&](Asker& a) { a.DidFindMatch({{title}}); }, "title"},
      {"artist", [&](Asker& a) { a.DidFindMatch({{artist}}); }, "artist"},
      {"genre", [&](Asker& a) { a.DidFindMatch({{genre}}); }, "genres"},
      {"error",
       [](Asker& a) {
         a.DidNotFindMatch(platform::Error{2, "caf\xe9"});
       },
       "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = Answer(c.call);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1);
    const nlohmann::json line = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(line.is_object()) << out;
    EXPECT_NE(line[c.key].dump().find("caf\xef\xbf\xbd"), std::string::npos) << out;
  }
}

TEST(AskerTest, LineTakenByTheTimeOutPrintsNothing) {
  EXPECT_EQ(Answer([](Asker& a) {
              ASSERT_TRUE(a.ClaimResultLine());
              a.DidNotFindMatch(std::nullopt);
            }),
            "");
}

// The answer and the deadline race on two threads: whatever the order, the
// run prints exactly one line, and the wait returns only once it is written.
// Both sides start together and then spin a random while, so both orders occur.
TEST(AskerThreadTest, AnswerAtTheDeadlinePrintsOneLine) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> spins(0, 3000);
  auto spin = [](int n) {
    std::atomic<int> counter{0};
    while (counter.fetch_add(1, std::memory_order_relaxed) < n) {
    }
  };
  int timeOuts = 0;
  constexpr int kRounds = 400;
  for (int round = 0; round < kRounds; ++round) {
    const int serviceSpin = spins(rng), waitSpin = spins(rng);
    bool timedOut = false;
    const std::string out = Capture([&](int fd) {
      Asker asker(fd, Reported);
      std::atomic<int> ready{0};
      std::thread service([&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        spin(serviceSpin);
        asker.DidNotFindMatch(std::nullopt);
      });
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      spin(waitSpin);
      timedOut = WaitForAnswer(asker, 0.0, fd);
      EXPECT_TRUE(timedOut || asker.done.load());
      service.join();
    });
    timeOuts += timedOut;
    EXPECT_EQ(out, timedOut ? "{\"error\":\"no answer in 15 seconds\"}\n" : "{\"match\":false}\n")
        << "round " << round;
  }
  // How often each side won (both do, here about one time-out in eight); not
  // asserted, since it depends on how the machine schedules the threads.
  RecordProperty("time_outs", timeOuts);
}

}  // namespace
}  // namespace zv::recognition
