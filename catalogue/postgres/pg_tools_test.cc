// zv-catalog and zv-shazam with ZV_CATALOGUE naming a PostgreSQL server
// that the test starts: the same answers as with the SQLite file, each
// failure one service error of its own code in time, a sharded catalogue
// with a shard down, and the password in no output.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "catalogue/postgres/pg_server.h"
#include "tests/catalogue/music_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/tcp_listener.h"

namespace zv::testing {
namespace {

using Clock = std::chrono::steady_clock;
const std::string kPassword = "Pw-7hq2-never-shown";

// gtest builds a new fixture for each test, so each one has its own server and folder, and
// databases made in one test don't exist in the next.
class PgToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // The server member has already been started by now; skipping or a failed ASSERT here keeps
    // the test body from running.
    if (!HaveMusic(&why)) GTEST_SKIP() << why;
    ASSERT_TRUE(server_.ok()) << server_.why();
    ASSERT_EQ(server_.Sql("CREATE DATABASE music"), "");
    options_.stdinPipe = false;
    options_.env["HOME"] = dir_.path();
    // libpq also looks for a password in PGPASSWORD and in a password file. With neither supplied,
    // logins rest on the catalogue string alone.
    options_.env["PGPASSWORD"] = std::nullopt;
    options_.env["PGPASSFILE"] = dir_.File("no-pgpass");
    options_.env["LSAN_OPTIONS"] = "print_suppressions=0:suppressions=" ZV_PG_LSAN_SUPPRESSIONS;
  }

  // The catalogue as a URI with the password in it.
  std::string Uri(const std::string& db = "music", const std::string& password = kPassword) {
    return "postgresql://zv:" + password + "@127.0.0.1:" + std::to_string(server_.port()) + "/" +
           db;
  }

  RunResult Run(const std::string& tool, const std::vector<std::string>& args,
                const std::string& catalogue) {
    // Works on a copy, so one run's catalogue doesn't carry over into the next.
    ChildOptions options = options_;
    options.env["ZV_CATALOGUE"] = catalogue;
    RunResult r = RunTool(Tool(tool), args, options, {}, std::chrono::seconds(180));
    // Checked on each run made through this helper, so the failure cases cover error messages as
    // well.
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << r.err;
    return r;
  }

  // zv-shazam's one line, status 0, nothing on stderr.
  nlohmann::json Identify(const std::string& file, const std::string& catalogue) {
    RunResult r = Run("zv-shazam", {file}, catalogue);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // With exceptions turned off, bad JSON gives a discarded value instead of throwing; tests that
    // need an object check is_object() first.
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  std::string Excerpt(const std::string& track, double start,
                      const std::vector<std::string>& effects, const std::string& name) {
    const std::string out = dir_.File(name);
    EXPECT_TRUE(MakeExcerpt(track, start, 12, effects, out));
    return out;
  }

  PgServer server_{kPassword};
  TempDir dir_;
  ChildOptions options_;
};

TEST_F(PgToolsTest, SameAnswersAsTheSqliteFile) {
  const auto tracks = CataloguedTracks();
  std::vector<std::string> add = {"add"};
  add.insert(add.end(), tracks.begin(), tracks.end());
  const std::string file = dir_.File("c.sqlite");
  // The SQLite file gets the same tracks and serves as the reference for the server's answers.
  RunResult a = Run("zv-catalog", add, file);
  ASSERT_EQ(a.exit.status, 0) << a.err;
  RunResult b = Run("zv-catalog", add, Uri());
  ASSERT_EQ(b.exit.status, 0) << b.err;
  EXPECT_NE(b.out.find("holds " + std::to_string(tracks.size()) + " tracks"), std::string::npos)
      << b.out;
  EXPECT_EQ(Run("zv-catalog", {"list"}, Uri()).out, Run("zv-catalog", {"list"}, file).out);

  const auto others = OtherTracks();
  // The index `1 % tracks.size()` picks the second track, or the first when there is just one. The
  // third excerpt falls back to the first track when OtherTracks() is empty.
  const std::vector<std::string> excerpts = {
      Excerpt(tracks[0], 20, {}, "q0.wav"),
      Excerpt(tracks[1 % tracks.size()], 35, {"speed", "1.04"}, "q1.wav"),
      Excerpt(others.empty() ? tracks[0] : others[0], 30, {}, "q2.wav"),
  };
  for (const std::string& q : excerpts) {
    nlohmann::json local = Identify(q, file), shared = Identify(q, Uri());
    ASSERT_TRUE(local.is_object() && shared.is_object());
    EXPECT_EQ(local["match"], shared["match"]) << q;
    // Details are compared only when both sides matched; a disagreement about matching has already
    // failed above.
    if (local["match"] == true && shared["match"] == true) {
      EXPECT_EQ(local["appleMusic"], shared["appleMusic"]);
      EXPECT_EQ(local["title"], shared["title"]);
      // A tolerance, since floating-point results from two storage paths need not agree to the
      // last bit.
      EXPECT_NEAR(local["confidence"].get<double>(), shared["confidence"].get<double>(), 1e-6);
    }
  }
  // Removing, as on the file.
  RunResult removed = Run("zv-catalog", {"remove", tracks[0]}, Uri());
  EXPECT_EQ(removed.exit.status, 0) << removed.err;
  // The file still holds the removed track, so it acts as the control. If the server's answer has
  // no appleMusic, operator[] yields null, which differs from the file's value too.
  nlohmann::json gone = Identify(excerpts[0], Uri());
  EXPECT_NE(gone["appleMusic"], Identify(excerpts[0], file)["appleMusic"]);
}

// Each failure: one service error of its code, status 0, in time, and the
// same kind from zv-catalog (status 3).
TEST_F(PgToolsTest, EachFailureIsOneServiceError) {
  {
    // Gives `music` a working catalogue, so that the wrong password and the locked table below are
    // the only things in the way.
    const auto tracks = CataloguedTracks();
    RunResult made = Run("zv-catalog", {"add", tracks[0]}, Uri());
    ASSERT_EQ(made.exit.status, 0) << made.err;
  }
  ASSERT_EQ(server_.Sql("CREATE DATABASE empty"), "");
  ASSERT_EQ(server_.Sql("CREATE DATABASE newer"), "");
  RunResult newer = Run("zv-catalog", {"add", CataloguedTracks()[0]}, Uri("newer"));
  ASSERT_EQ(newer.exit.status, 0) << newer.err;
  // The database is first filled by the tool itself, so the version number alone makes it
  // unreadable.
  ASSERT_EQ(server_.Sql("UPDATE zv_schema SET version = 99", "newer"), "");
  // Nothing in the test replies on this port, so the tool has to give up by its own time limit.
  Listener silent;
  const std::string q = Excerpt(CataloguedTracks()[0], 20, {}, "q.wav");
  // The expected codes separate an unreachable server (4), a refused login (5), a missing database
  // or catalogue (1) and a newer schema (2). The silent server is allowed 5 + 3 seconds because
  // its failure is a wait rather than a refusal.
  const struct {
    std::string what, catalogue;
    int code;
    int seconds;  // the answer comes within
  } cases[] = {
      {"nothing listens", "postgresql://zv:" + kPassword + "@127.0.0.1:1/music", 4, 3},
      {"never answers",
       "host=127.0.0.1 port=" + std::to_string(silent.Port()) + " password=" + kPassword, 4, 5 + 3},
      {"wrong password", Uri("music", "wrong" + kPassword), 5, 3},
      {"no database", Uri("nothere"), 1, 3},
      {"no catalogue in it", Uri("empty"), 1, 3},
      {"newer schema", Uri("newer"), 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The excerpt was made before the loop, so the clock covers just the tool's run.
    const auto start = Clock::now();
    nlohmann::json answer = Identify(q, c.catalogue);
    EXPECT_LE(Clock::now() - start, std::chrono::seconds(c.seconds));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["code"], c.code) << answer;
    EXPECT_TRUE(answer["error"].is_string());
    RunResult list = Run("zv-catalog", {"list"}, c.catalogue);
    EXPECT_EQ(list.exit.status, 3) << list.err;
    EXPECT_NE(list.err, "");
  }

  // A search past its time: the index locked by a writer that doesn't end.
  ChildProcess locker("/usr/bin/psql",
                      {"-X", "-q", "-d", server_.ConnInfo("music") + " password=" + kPassword, "-c",
                       "BEGIN; LOCK TABLE dropped; SELECT pg_sleep(60)"});
  // The locker runs alongside the test, so this polls until its lock is granted; otherwise the
  // search could finish before the table is locked. LOCK TABLE takes ACCESS EXCLUSIVE by default,
  // which blocks even plain reads.
  ASSERT_EQ(server_.Sql("DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM pg_locks l JOIN pg_class c "
                        "ON c.oid = l.relation WHERE c.relname = 'dropped' AND l.granted AND "
                        "l.mode = 'AccessExclusiveLock') LOOP PERFORM pg_sleep(0.05); END LOOP; "
                        "END $$",
                        "music"),
            "");
  // The lock is held for 60 seconds and the answer is due within 11, so it can't come from the
  // lock being released.
  const auto start = Clock::now();
  nlohmann::json answer = Identify(q, Uri());
  EXPECT_LE(Clock::now() - start, std::chrono::seconds(8 + 3));
  EXPECT_EQ(answer["code"], 6) << answer;
}

// A coordinator with two shards set up by zv-catalog shard; a shard down
// is a service error, never an answer from the other shard.
TEST_F(PgToolsTest, ShardedCatalogue) {
  PgServer one, two;
  ASSERT_TRUE(one.ok() && two.ok());
  // Sharding is set up before any track is added, so the rows below are written through the
  // coordinator.
  RunResult shard = Run("zv-catalog", {"shard", one.ConnInfo(), two.ConnInfo()}, Uri());
  ASSERT_EQ(shard.exit.status, 0) << shard.err;
  const auto tracks = CataloguedTracks();
  std::vector<std::string> add = {"add"};
  add.insert(add.end(), tracks.begin(), tracks.end());
  RunResult a = Run("zv-catalog", add, Uri());
  ASSERT_EQ(a.exit.status, 0) << a.err;
  const std::string file = dir_.File("c.sqlite");
  ASSERT_EQ(Run("zv-catalog", add, file).exit.status, 0);
  const std::string q = Excerpt(tracks[1 % tracks.size()], 35, {"speed", "1.04"}, "q.wav");
  nlohmann::json local = Identify(q, file), sharded = Identify(q, Uri());
  EXPECT_EQ(sharded["match"], true) << sharded;
  EXPECT_EQ(local["appleMusic"], sharded["appleMusic"]);
  EXPECT_NEAR(local["confidence"].get<double>(), sharded["confidence"].get<double>(), 1e-6);

  // The same excerpt has just matched with both shards up, so the error that follows comes from
  // losing this one.
  two.Kill();
  const auto start = Clock::now();
  nlohmann::json down = Identify(q, Uri());
  EXPECT_LE(Clock::now() - start, std::chrono::seconds(8 + 3));
  EXPECT_EQ(down["code"], 4) << down;
  // An error answer must not carry a match result at all, not even false. count() checks without
  // inserting the key, which operator[] would do.
  EXPECT_EQ(down.count("match"), 0u) << down;
}

}  // namespace
}  // namespace zv::testing
