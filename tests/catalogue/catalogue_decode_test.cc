// zv-catalog and the shipped zv-shazam on files that test the decoder they
// share: many channels decode in both and still match, while hostile files
// (a header that lies, playlists and concat scripts named like music) are
// skipped with their reason and fetch nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/catalogue/music_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/tcp_listener.h"
#include "tests/support/wav_bytes.h"

namespace zv::testing {
namespace {

TEST(CatalogueDecodeTest, ManyChannelsAddAndMatchHostileFilesAreSkipped) {
  std::string why;
  if (!HaveMusic(&why)) GTEST_SKIP() << why;
  TempDir dir;
  Listener listener;
  ChildOptions options;
  options.env["ZV_CATALOGUE"] = dir.File("catalogue.sqlite");
  options.stdinPipe = false;
  const std::string folder = dir.File("music");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);

  // A real track as 12 and as 9 channels (every channel the same sound).
  const std::string track = CataloguedTracks()[1];
  ASSERT_TRUE(Sox({track, "-c", "12", folder + "/twelve.wav", "trim", "0", "40"}));
  ASSERT_TRUE(Sox({OtherTracks()[1], "-c", "9", folder + "/nine.wav", "trim", "0", "40"}));
  const std::string remote = listener.Url("x.mp3");
  dir.Write("music/rate.wav",
            WavBytes(89478485, 1, std::vector<int16_t>(4000, 1000), 0xFFFFFFFFu, 0xFFFFFFF0u));
  dir.Write("music/concat.mp3", "ffconcat version 1.0\nfile '" + remote + "'\n");
  dir.Write("music/list.mp3", "#EXTM3U\n#EXTINF:2,remote\n" + remote + "\n");

  const RunResult add =
      RunTool(Tool("zv-catalog"), {"add", folder}, options, {}, std::chrono::seconds(180));
  EXPECT_FALSE(add.exit.timedOut);
  EXPECT_EQ(add.exit.status, 0) << add.err;
  EXPECT_NE(add.out.find("added 2,"), std::string::npos) << add.out;
  EXPECT_NE(add.out.find("skipped 3,"), std::string::npos) << add.out;
  const std::string notSound = "it isn't a sound file, or it's damaged";
  for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
           {"rate.wav", "its sample rate of 89478485 Hz is past the 768000 Hz any sound uses"},
           {"concat.mp3", notSound},
           {"list.mp3", notSound}}) {
    EXPECT_NE(add.err.find("skipped \"" + folder + "/" + name + "\": " + reason + "\n"),
              std::string::npos)
        << add.err;
  }
  EXPECT_EQ(listener.Connections(), 0);

  // An excerpt of the 12-channel file, itself 12 channels, finds it.
  if (access(Tool("zv-shazam").c_str(), X_OK) != 0) GTEST_SKIP() << "zv-shazam isn't built";
  const std::string excerpt = dir.File("excerpt.wav");
  ASSERT_TRUE(Sox({folder + "/twelve.wav", excerpt, "trim", "20", "12"}));
  const RunResult run =
      RunTool(Tool("zv-shazam"), {excerpt}, options, {}, std::chrono::seconds(60));
  EXPECT_EQ(run.exit.status, 0);
  EXPECT_EQ(run.err, "");
  const auto answer = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << run.out;
  EXPECT_EQ(answer["match"], true) << run.out;
  EXPECT_EQ(answer["title"], "twelve") << run.out;
}

}  // namespace
}  // namespace zv::testing
