// zv-catalog and the shipped zv-shazam as child processes, on a catalogue
// of real tracks in a temporary folder: commands, exit statuses, lines,
// bad paths, a file changed after adding, and identification end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/catalogue/music_fixture.h"
#include "tests/support/child_process.h"

namespace zv::testing {
namespace {

// Runs the command-line tools as child processes and checks their exit statuses, output text and
// effect on disk. The fixture puts a catalogue path in a temporary folder into the child
// environment, and both tools read that same catalogue: one run adds tracks, later runs list,
// remove or identify them. State passes between runs only through files and that environment, so
// the steps inside a test depend on their order. The derived fixture adds identification and
// parses its JSON answer.
class CatalogueToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A skip raised in SetUp also keeps the test body from running, so the tests can index the
    // track lists without checking for music.
    if (!HaveMusic(&why)) GTEST_SKIP() << why;
    catalogue_ = dir_.File("data/zv/catalogue.sqlite");
    options_.env["ZV_CATALOGUE"] = catalogue_;
    options_.stdinPipe = false;
  }

  // Returns the finished run without judging it, since many callers expect a nonzero status.
  RunResult Catalog(const std::vector<std::string>& args) {
    return RunTool(Tool("zv-catalog"), args, options_, {}, std::chrono::seconds(120));
  }

  // A folder with copies of the catalogued tracks, a text file and a
  // folder link back to itself.
  std::string MusicFolder() {
    const std::string folder = dir_.File("music");
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/sub").c_str(), 0755);
    const auto tracks = CataloguedTracks();
    for (size_t i = 0; i < tracks.size(); ++i) {
      // The third track goes one level down, so a count of 3 shows that add descends into
      // subfolders.
      const std::string to =
          folder + (i == 2 ? "/sub/" : "/") + "song " + std::to_string(i) + ".ogg";
      std::ifstream in(tracks[i], std::ios::binary);
      std::ofstream out(to, std::ios::binary);
      out << in.rdbuf();
    }
    dir_.Write("music/notes.txt", "not music\n");
    // The target resolves relative to sub, so loop leads back to the music folder. Following it
    // would never end or would meet the same songs again under longer paths.
    EXPECT_EQ(symlink("..", (folder + "/sub/loop").c_str()), 0);
    return folder;
  }

  TempDir dir_;
  std::string catalogue_;
  // Tests change env between runs, and a change holds for the later runs of the same test.
  ChildOptions options_;
};

TEST_F(CatalogueToolTest, HelpAndBadCommandLines) {
  RunResult help = Catalog({"--help"});
  EXPECT_EQ(help.exit.status, 0);
  EXPECT_NE(help.out.find("zv-catalog add PATH..."), std::string::npos);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  // Covers no command, commands lacking a path, an extra argument and an unknown command; usage
  // goes to stderr and stdout stays empty.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"add"}, {"remove"}, {"list", "extra"}, {"frobnicate"}}) {
    RunResult r = Catalog(args);
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 2) << (args.empty() ? "" : args[0]);
    EXPECT_NE(r.err.find("usage: zv-catalog"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
  struct stat st;
  EXPECT_NE(stat(catalogue_.c_str(), &st), 0) << "a bad command line made a catalogue";
}

TEST_F(CatalogueToolTest, AddListReaddChangeAndRemove) {
  const std::string folder = MusicFolder();
  const std::string missing = dir_.File("no such file.ogg");

  RunResult add = Catalog({"add", folder, missing});
  // One unreadable argument makes the status 1, yet the three songs are still stored. A skipped
  // file alone leaves it 0, as the next add shows.
  EXPECT_EQ(add.exit.status, 1) << add.err;
  // The tracks last 60, 90 and 75 s: 225 s / 3600 = 0.0625, printed as 0.06 h.
  EXPECT_EQ(add.out,
            "added 3, replaced 0, unchanged 0, skipped 1, failed 1, forgotten 0; the "
            "catalogue \"" +
                catalogue_ + "\" holds 3 tracks, 0.06 h\n");
  EXPECT_NE(add.err.find("can't read \"" + missing + "\""), std::string::npos) << add.err;
  EXPECT_NE(add.err.find("skipped \"" + folder + "/notes.txt\": "), std::string::npos) << add.err;
  EXPECT_EQ(add.err.find('\r'), std::string::npos) << "progress line on a pipe";
  int lines = 0;
  // One line is for the skipped text file and one for the missing path; additions print nothing
  // here.
  for (char c : add.err) lines += c == '\n';
  EXPECT_EQ(lines, 2) << add.err;

  RunResult list = Catalog({"list"});
  EXPECT_EQ(list.exit.status, 0);
  // The title is the file name without its extension, the empty columns are kept between tabs, and
  // the rows come in path order.
  EXPECT_EQ(list.out, folder + "/song 0.ogg\tsong 0\t\t\t\t60.0\n" + folder +
                          "/song 1.ogg\tsong 1\t\t\t\t90.0\n" + folder +
                          "/sub/song 2.ogg\tsong 2\t\t\t\t75.0\n");

  // song 1 is reached twice, by its own path and through the folder, but counts once: unchanged is
  // 3, not 4.
  RunResult again = Catalog({"add", folder + "/song 1.ogg", folder});
  EXPECT_EQ(again.exit.status, 0) << again.err;
  // rfind with position 0 can match only at the start, so this is a prefix test that ignores the
  // rest of the line.
  EXPECT_EQ(again.out.rfind("added 0, replaced 0, unchanged 3, skipped 1, failed 0", 0), 0u)
      << again.out;

  // song 0 now holds another recording: re-adding replaces it.
  {
    // The inner scope closes the output file, so the new content is flushed before the tool reads
    // it.
    std::ifstream in(OtherTracks()[0], std::ios::binary);
    std::ofstream out(folder + "/song 0.ogg", std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
  RunResult changed = Catalog({"add", folder});
  EXPECT_EQ(changed.exit.status, 0) << changed.err;
  EXPECT_EQ(changed.out.rfind("added 0, replaced 1, unchanged 2, skipped 1, failed 0", 0), 0u)
      << changed.out;
  list = Catalog({"list"});
  EXPECT_NE(list.out.find("/song 0.ogg\tsong 0\t\t\t\t98.0\n"), std::string::npos) << list.out;

  // Naming a folder removes the tracks below it, here song 2. The unknown path sets status 1
  // without stopping that removal.
  RunResult remove = Catalog({"remove", folder + "/sub", missing});
  EXPECT_EQ(remove.exit.status, 1);
  // 98 s and 90 s remain: 188 / 3600 = 0.052, printed as 0.05 h.
  EXPECT_EQ(remove.out, "removed 1; the catalogue \"" + catalogue_ + "\" holds 2 tracks, 0.05 h\n");
  EXPECT_NE(remove.err.find("\"" + missing + "\" isn't in the catalogue"), std::string::npos);
  remove = Catalog({"remove", folder + "/song 1.ogg"});
  EXPECT_EQ(remove.exit.status, 0);
  list = Catalog({"list"});
  EXPECT_EQ(list.out, folder + "/song 0.ogg\tsong 0\t\t\t\t98.0\n");
}

TEST_F(CatalogueToolTest, CatalogueLocationAndUnusableCatalogues) {
  // XDG_DATA_HOME, then HOME, when ZV_CATALOGUE is not set.
  const std::string track = CataloguedTracks()[0];
  options_.env["ZV_CATALOGUE"] = std::nullopt;
  options_.env["XDG_DATA_HOME"] = dir_.File("xdg");
  EXPECT_EQ(Catalog({"add", track}).exit.status, 0);
  struct stat st;
  EXPECT_EQ(stat(dir_.File("xdg/zv/catalogue.sqlite").c_str(), &st), 0);
  // With XDG_DATA_HOME still set, the HOME fallback below would not be reached.
  options_.env["XDG_DATA_HOME"] = std::nullopt;
  options_.env["HOME"] = dir_.File("home");
  EXPECT_EQ(Catalog({"add", track}).exit.status, 0);
  EXPECT_EQ(stat(dir_.File("home/.local/share/zv/catalogue.sqlite").c_str(), &st), 0);

  options_.env["ZV_CATALOGUE"] = dir_.File("none.sqlite");
  RunResult list = Catalog({"list"});
  // Listing doesn't create a missing catalogue, while add did so above.
  EXPECT_EQ(list.exit.status, 3);
  EXPECT_NE(list.err.find("there is no catalogue at " + dir_.File("none.sqlite")),
            std::string::npos);
  // This file exists but holds no database, so add must refuse it as well instead of starting a
  // new one.
  options_.env["ZV_CATALOGUE"] = dir_.Write("junk.sqlite", std::string(8192, 'j'));
  EXPECT_EQ(Catalog({"list"}).exit.status, 3);
  EXPECT_EQ(Catalog({"add", track}).exit.status, 3);
}

// zv-shazam, as the parent application runs it, on the catalogue.
class ShazamOnCatalogueTest : public CatalogueToolTest {
 protected:
  nlohmann::json Identify(const std::string& file) {
    RunResult r = RunTool(Tool("zv-shazam"), {file}, options_, {}, std::chrono::seconds(60));
    // The status is 0 for a match, for no match and for a missing catalogue; only the JSON tells
    // them apart.
    EXPECT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    // With exceptions off, malformed output gives a discarded value, which callers catch with
    // is_object().
    return nlohmann::json::parse(r.out, nullptr, false);
  }
};

TEST_F(ShazamOnCatalogueTest, IdentifiesCleanAndNoisyExcerptsAndRejectsOthers) {
  if (access(Tool("zv-shazam").c_str(), X_OK) != 0) GTEST_SKIP() << "zv-shazam isn't built";
  const auto tracks = CataloguedTracks();
  // The identifications below need all three tracks stored, so a failure here ends the test.
  ASSERT_EQ(Catalog({"add", tracks[0], tracks[1], tracks[2]}).exit.status, 0);

  const std::string clean = dir_.File("clean.wav"), noisy = dir_.File("noisy.wav");
  ASSERT_TRUE(MakeExcerpt(tracks[1], 25, 12, {}, clean));
  ASSERT_TRUE(AddPinkNoise(clean, 5, noisy));
  for (const auto& file : {clean, noisy}) {
    SCOPED_TRACE(file);
    nlohmann::json answer = Identify(file);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["match"], true);
    EXPECT_EQ(answer["title"], "track6");
    EXPECT_EQ(answer["appleMusic"], "file://" + tracks[1]);
    EXPECT_EQ(answer["artist"], "");
    EXPECT_EQ(answer["skew"], 0.0);
    EXPECT_EQ(answer["genres"], nlohmann::json::array());
    ASSERT_TRUE(answer["confidence"].is_number());
    EXPECT_GT(answer["confidence"].get<double>(), 0.5);
    EXPECT_LE(answer["confidence"].get<double>(), 1.0);
  }
  const std::string other = dir_.File("other.wav");
  ASSERT_TRUE(MakeExcerpt(OtherTracks()[1], 30, 12, {}, other));
  // Compares the whole object, so an answer without a match may carry no other key.
  EXPECT_EQ(Identify(other), nlohmann::json::parse(R"({"match":false})"));

  // Only the catalogue path changes; the clean excerpt matched before, so the error comes from the
  // missing catalogue.
  options_.env["ZV_CATALOGUE"] = dir_.File("gone.sqlite");
  nlohmann::json error = Identify(clean);
  EXPECT_EQ(error["code"], 1);
  EXPECT_NE(error["error"].get<std::string>().find("zv-catalog add"), std::string::npos);
}

}  // namespace
}  // namespace zv::testing
