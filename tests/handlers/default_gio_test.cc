// The shipped zv-default, run as a child process against a real MIME
// database, real desktop files and mimeapps.list in temporary XDG folders.
// Every run is as root with no D-Bus session and no stdin; GLib must not
// write anything on stderr.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/handlers/freedesktop_fixture.h"
#include "tests/support/child_process.h"

namespace zv::testing {
namespace {

constexpr char kAudioTypes[] =
    "audio/mpeg;audio/flac;audio/mp4;audio/x-wav;audio/x-aiff;text/vnd.trolltech.linguist;"
    "application/octet-stream;";

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DefaultGioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(world_.problem(), "");
    player_ = world_.AddApp(world_.SystemApps(), "org.example.Player.desktop", kAudioTypes);
    other_ = world_.AddApp(world_.SystemApps(), "org.example.Other.desktop", kAudioTypes);
    ASSERT_TRUE(world_.IndexApps(world_.SystemApps())) << world_.problem();
    FreedesktopWorld::WriteText(world_.File("config/mimeapps.list"),
                                "[Default Applications]\n"
                                "audio/mpeg=org.example.Other.desktop\n"
                                "audio/flac=org.example.Other.desktop\n");
  }

  RunResult Tool(const std::vector<std::string>& args,
                 std::optional<std::string> desktop = std::nullopt) {
    return RunTool(zv::testing::Tool("zv-default"), args, world_.Options(desktop));
  }
  std::string MimeappsList() { return ReadFile(world_.File("config/mimeapps.list")); }

  FreedesktopWorld world_;
  std::string player_, other_;
};

// The default before and after a set, the set's trace in mimeapps.list, and
// a new process seeing it; extensions come back exactly as passed.
TEST_F(DefaultGioTest, StatusBeforeAndAfterSet) {
  auto before = Tool({"status", "org.example.Player", "mp3", "MP3", "flac"});
  EXPECT_EQ(before.exit.status, 0);
  EXPECT_EQ(before.out, "mp3 0\nMP3 0\nflac 0\n");
  EXPECT_EQ(before.err, "");
  EXPECT_EQ(Tool({"status", "org.example.Other", "mp3"}).out, "mp3 1\n");

  auto set = Tool({"set", player_, "mp3"});
  EXPECT_EQ(set.exit.status, 0);
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, "");
  EXPECT_TRUE(Contains(MimeappsList(), "audio/mpeg=org.example.Player.desktop")) << MimeappsList();

  auto after = Tool({"status", "org.example.Player", "mp3", "MP3", "flac"});
  EXPECT_EQ(after.exit.status, 0);
  EXPECT_EQ(after.out, "mp3 1\nMP3 1\nflac 0\n");
  EXPECT_EQ(after.err, "");
  // Identifiers are compared exactly.
  EXPECT_EQ(Tool({"status", "org.example.player", "mp3"}).out, "mp3 0\n");
  EXPECT_EQ(Tool({"status", "org.example.Player.desktop", "mp3"}).out, "mp3 0\n");
}

// Each audio extension maps to its own audio type; an unknown or uncertain
// extension has no type, even when an application is the default for
// generic data.
TEST_F(DefaultGioTest, ExtensionsMapToTheirAudioTypesAndUnknownToNone) {
  FreedesktopWorld::WriteText(world_.File("config/mimeapps.list"),
                              "[Default Applications]\n"
                              "audio/mpeg=org.example.Player.desktop\n"
                              "audio/flac=org.example.Player.desktop\n"
                              "audio/mp4=org.example.Player.desktop\n"
                              "audio/x-wav=org.example.Player.desktop\n"
                              "audio/x-aiff=org.example.Player.desktop\n"
                              "application/octet-stream=org.example.Player.desktop\n"
                              "text/vnd.trolltech.linguist=org.example.Player.desktop\n");
  auto player = Tool({"status", "org.example.Player", "mp3", "MP3", "flac", "m4a", "wav", "aiff",
                      "xyz", "ts", "", "mp3 "});
  EXPECT_EQ(player.exit.status, 0);
  EXPECT_EQ(player.out, "mp3 1\nMP3 1\nflac 1\nm4a 1\nwav 1\naiff 1\nxyz 0\nts 0\n 0\nmp3  0\n");
  EXPECT_EQ(player.err, "");

  // Set for extensions without a type asks for nothing.
  const std::string list = MimeappsList();
  auto set = Tool({"set", other_, "xyz", "ts", ""});
  EXPECT_EQ(set.exit.status, 0);
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(MimeappsList(), list);
}

// A desktop-specific list overrides the user's mimeapps.list: the write
// succeeds but the default does not change, which is reported as a failure
// naming the list; the other extensions are still set.
TEST_F(DefaultGioTest, DesktopSpecificListOverridingTheSetIsAFailure) {
  FreedesktopWorld::WriteText(world_.File("config/gnome-mimeapps.list"),
                              "[Default Applications]\naudio/mpeg=org.example.Other.desktop\n");
  auto set = Tool({"set", player_, "mp3", "xyz", "flac"}, "ubuntu:GNOME");
  EXPECT_EQ(set.exit.status, 1);
  EXPECT_EQ(set.out, "");
  const auto lines = Lines(set.err);
  ASSERT_EQ(lines.size(), 1u) << set.err;
  EXPECT_TRUE(Contains(lines[0], "mp3: the change didn't take effect: ")) << lines[0];
  EXPECT_TRUE(Contains(lines[0], world_.File("config/gnome-mimeapps.list"))) << lines[0];
  EXPECT_TRUE(Contains(lines[0], "org.example.Other.desktop")) << lines[0];

  auto status = Tool({"status", "org.example.Player", "mp3", "flac"}, "ubuntu:GNOME");
  EXPECT_EQ(status.out, "mp3 0\nflac 1\n");
  EXPECT_EQ(status.err, "");
}

// Desktop files outside the folders the desktop searches, or hidden by a
// file with the same ID that comes first, are refused: nothing is written.
// (An outside file sharing an installed file's name would otherwise make
// that other application the default.)
TEST_F(DefaultGioTest, DesktopFileOutsideTheSearchFoldersIsAFailure) {
  const std::string twin =
      world_.AddApp(world_.File("elsewhere"), "org.example.Player.desktop", kAudioTypes);
  const std::string lone = world_.AddApp(world_.File("elsewhere"), "outside.desktop", kAudioTypes);
  const std::string shadowed =
      world_.AddApp(world_.SystemApps(), "org.example.Shadow.desktop", kAudioTypes);
  world_.AddApp(world_.UserApps(), "org.example.Shadow.desktop", kAudioTypes);
  ASSERT_TRUE(world_.IndexApps(world_.SystemApps()));
  ASSERT_TRUE(world_.IndexApps(world_.UserApps()));
  const std::string list = MimeappsList();

  struct Case {
    std::string path, fragment;
  } cases[] = {{twin, "is outside the folders the desktop searches"},
               {lone, "is outside the folders the desktop searches"},
               {shadowed, "has the same desktop-file ID org.example.Shadow.desktop"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto set = Tool({"set", c.path, "mp3"});
    EXPECT_EQ(set.exit.status, 1);
    EXPECT_EQ(set.out, "");
    const auto lines = Lines(set.err);
    ASSERT_EQ(lines.size(), 1u) << set.err;
    EXPECT_EQ(lines[0].rfind("mp3: \"" + c.path + "\" ", 0), 0u) << lines[0];
    EXPECT_TRUE(Contains(lines[0], c.fragment)) << lines[0];
    EXPECT_EQ(MimeappsList(), list);
  }
  EXPECT_EQ(Tool({"status", "org.example.Other", "mp3"}).out, "mp3 1\n");
}

// Paths that are not usable application desktop files: one clear line,
// status 1, nothing written.
TEST_F(DefaultGioTest, InvalidDesktopPathIsAFailure) {
  const std::string apps = world_.SystemApps();
  auto write = [&](const std::string& name, const std::string& text) {
    FreedesktopWorld::WriteText(apps + "/" + name, text);
    return apps + "/" + name;
  };
  struct Case {
    std::string path, fragment;
  } cases[] = {
      {apps + "/missing.desktop", "can't read"},
      {apps + "/", "isn't a desktop file"},
      {write("notes.txt", "[Desktop Entry]\nType=Application\nExec=true\n"),
       "isn't a desktop file"},
      {write("garbage.desktop", "this is not a key file\n"), "can't read"},
      {write("nogroup.desktop", "[Something]\nType=Application\n"), "no [Desktop Entry] group"},
      {write("link.desktop", "[Desktop Entry]\nType=Link\nName=x\nURL=http://example.org/\n"),
       "isn't an application"},
      {world_.AddApp(apps, "hidden.desktop", "audio/mpeg;", "Hidden=true\n"), "hidden"},
      {write("gone.desktop",
             "[Desktop Entry]\nType=Application\nName=x\nExec=zv-no-such-program %U\n"),
       "its program \"zv-no-such-program\" isn't installed"},
      {write("noexec.desktop", "[Desktop Entry]\nType=Application\nName=x\nMimeType=audio/mpeg;\n"),
       "can't launch anything: it has no Exec line"},
      {write("emptyexec.desktop", "[Desktop Entry]\nType=Application\nName=x\nExec=\n"),
       "can't launch anything: it has no Exec line"},
      {write("badexec.desktop", "[Desktop Entry]\nType=Application\nName=x\nExec=\"true %U\n"),
       "its Exec line can't be read"},
      {write("tryexec.desktop",
             "[Desktop Entry]\nType=Application\nName=x\nTryExec=zv-no-such-program\nExec=true\n"),
       "its TryExec program \"zv-no-such-program\" isn't installed"},
      {apps, "isn't a desktop file"},
  };
  ASSERT_TRUE(world_.IndexApps(apps));
  const std::string list = MimeappsList();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto set = Tool({"set", c.path, "mp3", "flac"});
    EXPECT_EQ(set.exit.status, 1);
    EXPECT_EQ(set.out, "");
    const auto lines = Lines(set.err);
    ASSERT_EQ(lines.size(), 2u) << set.err;
    EXPECT_EQ(lines[0].rfind("mp3: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("flac: ", 0), 0u) << lines[1];
    EXPECT_TRUE(Contains(lines[0], c.fragment)) << lines[0];
    EXPECT_EQ(MimeappsList(), list);
  }
}

// A desktop file in a subfolder has the ID with the folder joined by '-';
// set and status agree on it.
TEST_F(DefaultGioTest, SubfolderDesktopFileGetsItsPrefixedId) {
  const std::string vendor = world_.AddApp(world_.UserApps(), "vendor/player.desktop", kAudioTypes);
  ASSERT_TRUE(world_.IndexApps(world_.UserApps()));
  auto set = Tool({"set", vendor, "flac"});
  EXPECT_EQ(set.exit.status, 0);
  EXPECT_EQ(set.err, "");
  EXPECT_TRUE(Contains(MimeappsList(), "audio/flac=vendor-player.desktop")) << MimeappsList();
  EXPECT_EQ(Tool({"status", "vendor-player", "flac", "mp3"}).out, "flac 1\nmp3 0\n");
}

// An error GIO reports while writing (the configuration folder is a file)
// comes out as the line for that extension.
TEST_F(DefaultGioTest, WriteErrorFromGioIsReported) {
  FreedesktopWorld::WriteText(world_.File("blocked"), "a file, not a folder\n");
  ChildOptions options = world_.Options();
  options.env["XDG_CONFIG_HOME"] = world_.File("blocked/config");
  auto set = RunTool(zv::testing::Tool("zv-default"), {"set", player_, "mp3"}, options);
  EXPECT_EQ(set.exit.status, 1);
  const auto lines = Lines(set.err);
  ASSERT_EQ(lines.size(), 1u) << set.err;
  EXPECT_EQ(
      lines[0].rfind("mp3: can't make org.example.Player.desktop the default for audio/mpeg: ", 0),
      0u)
      << lines[0];
}

}  // namespace
}  // namespace zv::testing
