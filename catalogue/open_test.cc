// Finding the catalogue and opening it by location: the default place from
// the environment the caller gives, and the store a location picks.
#include "catalogue/open.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "tests/support/child_process.h"
#include "tests/support/status_printer.h"

namespace zv::catalogue {
namespace {

using zv::testing::TempDir;

EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string UserHome() {
  const passwd* user = getpwuid(getuid());
  return user && user->pw_dir && *user->pw_dir == '/' ? user->pw_dir : "";
}

TEST(DefaultCataloguePath, FollowsTheVariablesItIsGiven) {
  const std::string fromUser =
      UserHome().empty() ? "" : UserHome() + "/.local/share/zv/catalogue.sqlite";
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {{{"ZV_CATALOGUE", "/srv/music.sqlite"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       "/srv/music.sqlite"},
      // Relative and connection strings are taken as they are.
      {{{"ZV_CATALOGUE", "here.sqlite"}}, "here.sqlite"},
      {{{"ZV_CATALOGUE", "postgresql://db/zv"}}, "postgresql://db/zv"},
      {{{"ZV_CATALOGUE", ""}, {"XDG_DATA_HOME", "/data"}, {"HOME", "/h"}},
       "/data/zv/catalogue.sqlite"},
      // A relative XDG_DATA_HOME is ignored, as the base directory rules say.
      {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/dj"}},
       "/home/dj/.local/share/zv/catalogue.sqlite"},
      {{{"HOME", "/home/dj"}}, "/home/dj/.local/share/zv/catalogue.sqlite"},
      // No usable HOME: the user database's home folder.
      {{{"HOME", "relative"}}, fromUser},
      {{}, fromUser},
  };
  for (const auto& c : cases) {
    std::string vars;
    for (const auto& [k, v] : c.env) vars += k + "=" + v + " ";
    EXPECT_EQ(DefaultCataloguePath(EnvOf(c.env)), c.want) << vars;
  }
}

TEST(OpenCatalogue, APathIsAnSqliteFile) {
  TempDir dir;
  const std::string path = dir.File("sub/catalogue.sqlite");
  {
    auto missing = OpenCatalogue(path, Catalogue::Mode::kRead);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(ProblemOf(missing.status()), Problem::kMissing);
    EXPECT_NE(missing.status().message().find(path), std::string::npos)
        << missing.status().message();
  }

  {
    auto opened = OpenCatalogue(path, Catalogue::Mode::kUpdate);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    Catalogue* catalogue = opened->get();
    Track track;
    track.path = "/music/a.ogg";
    track.contentHash = "abc";
    track.title = "A";
    ASSERT_EQ(catalogue->Put(&track, {{7, 1}, {9, 2}}, {}), Status::Ok());
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  auto again = OpenCatalogue(path, Catalogue::Mode::kRead);
  ASSERT_TRUE(again.ok()) << again.status().message();
  Track read;
  bool found = false;
  ASSERT_EQ((*again)->FindByPath("/music/a.ogg", &read, &found), Status::Ok());
  EXPECT_TRUE(found);
  EXPECT_EQ(read.title, "A");
  EXPECT_EQ(read.landmarks, 2);
}

TEST(OpenCatalogue, AConnectionStringIsAServer) {
  // Nothing listens on port 1: the server store reports it unreachable,
  // where an SQLite file of that name would just be missing.
  for (const std::string location : {"postgresql://127.0.0.1:1/zv", "host=127.0.0.1 port=1"}) {
    auto opened = OpenCatalogue(location, Catalogue::Mode::kRead);
    ASSERT_FALSE(opened.ok()) << location;
    EXPECT_EQ(ProblemOf(opened.status()), Problem::kUnreachable)
        << location << ": " << opened.status().message();
    struct stat st;
    EXPECT_NE(stat(location.c_str(), &st), 0) << "no file is made for " << location;
  }
}

// A failure's kind travels in its status and comes back out as it went in;
// the message is left alone.
TEST(ProblemStatus, CarriesTheKind) {
  const struct {
    Status status;
    Problem kind;
  } cases[] = {
      {Status::Ok(), Problem::kNone},
      {ProblemStatus(Problem::kNone, "x"), Problem::kOther},  // a failure all the same
      {ProblemStatus(Problem::kMissing, "x"), Problem::kMissing},
      {ProblemStatus(Problem::kBusy, "x"), Problem::kBusy},
      {ProblemStatus(Problem::kNewer, "x"), Problem::kNewer},
      {ProblemStatus(Problem::kTimedOut, "x"), Problem::kTimedOut},
      {ProblemStatus(Problem::kOther, "x"), Problem::kOther},
      {Status::Failed("x"), Problem::kOther},       // made elsewhere
      {Status::Error(1000, "x"), Problem::kOther},  // a code no kind has
      {ProblemStatus(Problem::kMissing, "x").WithContext("opening"), Problem::kMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProblemOf(c.status), c.kind) << c.status.code() << " " << c.status.message();
    EXPECT_EQ(c.status.ok(), c.kind == Problem::kNone);
  }
  EXPECT_EQ(ProblemStatus(Problem::kDenied, "can't read it").message(), "can't read it");
}

}  // namespace
}  // namespace zv::catalogue
