// The shipped zv-default, run as a child process against a real MIME
// database, real desktop files and mimeapps.list in temporary XDG folders.
// Every run is as root with no D-Bus session and no stdin; GLib must not
// write anything on stderr.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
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
                      "xyz", "", "mp3 "});
  EXPECT_EQ(player.exit.status, 0);
  EXPECT_EQ(player.out, "mp3 1\nMP3 1\nflac 1\nm4a 1\nwav 1\naiff 1\nxyz 0\n 0\nmp3  0\n");
  EXPECT_EQ(player.err, "");

  // Set for extensions without a type asks for nothing.
  const std::string list = MimeappsList();
  auto set = Tool({"set", other_, "xyz", "", "mp3 "});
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

  // An ID with a space is written as it is.
  const std::string spaced = world_.AddApp(world_.UserApps(), "My Player.desktop", kAudioTypes);
  ASSERT_TRUE(world_.IndexApps(world_.UserApps()));
  auto second = Tool({"set", spaced, "mp3"});
  EXPECT_EQ(second.exit.status, 0) << second.err;
  EXPECT_TRUE(Contains(MimeappsList(), "\naudio/mpeg=My Player.desktop\n")) << MimeappsList();
  EXPECT_EQ(Tool({"status", "My Player", "mp3", "flac"}).out, "mp3 1\nflac 0\n");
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

// A mimeapps.list that GLib can't read is never rewritten (GIO's own writer
// would replace it with a file holding only the new entry): every extension
// fails with a line naming the file and the line, and the file keeps every
// byte.
TEST_F(DefaultGioTest, UnreadableListIsLeftAsItWas) {
  const std::string path = world_.File("config/mimeapps.list");
  struct Case {
    std::string text;
    int line;
  } cases[] = {
      {"[Default Applications]\naudio/mpeg=org.example.Other.desktop\n"
       "this line has no equals sign\naudio/flac=org.example.Other.desktop\n",
       3},
      {"audio/mpeg=org.example.Other.desktop\n[Default Applications]\n", 1},
      {"[Default Applications]\naudio/mpeg=org.example.Other.desktop\n\n[Added Associations\n", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FreedesktopWorld::WriteText(path, c.text);
    auto set = Tool({"set", player_, "mp3", "xyz", "ogg"});
    EXPECT_EQ(set.exit.status, 1);
    EXPECT_EQ(set.out, "");
    const auto lines = Lines(set.err);
    ASSERT_EQ(lines.size(), 2u) << set.err;
    EXPECT_EQ(lines[0].rfind("mp3: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("ogg: ", 0), 0u) << lines[1];
    for (const auto& line : lines) {
      EXPECT_TRUE(Contains(line, "line " + std::to_string(c.line) + " of \"" + path + "\""))
          << line;
      EXPECT_TRUE(Contains(line, "left as it was")) << line;
    }
    EXPECT_EQ(MimeappsList(), c.text);
  }
}

// What the independent readers say about `type`: GIO's lookup in a new
// process (gio mime) and the xdg-utils script, where installed.
std::vector<std::string> Readers(const FreedesktopWorld& world, const std::string& type) {
  std::vector<std::string> seen;
  if (auto gio = FindOnPath("gio"); !gio.empty()) {
    auto run = RunTool(gio, {"mime", type}, world.Options());
    const std::string prefix = "Default application for “" + type + "”: ";
    const auto lines = Lines(run.out);
    seen.push_back("gio " + (!lines.empty() && lines[0].rfind(prefix, 0) == 0
                                 ? lines[0].substr(prefix.size())
                                 : "(" + run.out + run.err + ")"));
  }
  if (auto xdg = FindOnPath("xdg-mime"); !xdg.empty()) {
    auto run = RunTool(xdg, {"query", "default", type}, world.Options());
    seen.push_back("xdg-mime " + Lines(run.out + "\n")[0]);
  }
  return seen;
}

std::vector<std::string> ReadersSaying(const std::string& id) {
  std::vector<std::string> seen;
  if (!FindOnPath("gio").empty()) seen.push_back("gio " + id);
  if (!FindOnPath("xdg-mime").empty()) seen.push_back("xdg-mime " + id);
  return seen;
}

// Everything in the user's list besides the changed keys stays byte for
// byte: comments, spacing, translations, other groups, other types' entries,
// the file's mode; a linked list is changed where it lives and stays linked.
// Every reader then agrees on the new default.
TEST_F(DefaultGioTest, EverythingElseInTheListStays) {
  const std::string before =
      "# my defaults, by hand\n"
      "[Default Applications]\n"
      "audio/mpeg = org.example.Other.desktop\n"
      "audio/mpeg[de]=org.example.Other.desktop\n"
      "text/plain=org.example.Other.desktop;\n"
      "# keep me\n"
      "\n"
      "[Other Group]\n"
      "Name[de]=Hallo Welt\n"
      "Key =  spaced value  \n"
      "\n"
      "[Removed Associations]\n"
      "audio/flac=org.example.Player.desktop;org.example.Gone.desktop;\n";
  const std::string after =
      "# my defaults, by hand\n"
      "[Default Applications]\n"
      "audio/mpeg=org.example.Player.desktop\n"
      "audio/mpeg[de]=org.example.Other.desktop\n"
      "text/plain=org.example.Other.desktop;\n"
      "audio/flac=org.example.Player.desktop\n"
      "# keep me\n"
      "\n"
      "[Other Group]\n"
      "Name[de]=Hallo Welt\n"
      "Key =  spaced value  \n"
      "\n"
      "[Removed Associations]\n"
      "audio/flac=org.example.Gone.desktop;\n"
      "\n"
      "[Added Associations]\n"
      "audio/mpeg=org.example.Player.desktop;\n"
      "audio/flac=org.example.Player.desktop;\n";

  // Stored behind a link, readable by others.
  const std::string real = world_.File("home/dotfiles-mimeapps.list");
  const std::string link = world_.File("config/mimeapps.list");
  FreedesktopWorld::WriteText(real, before);
  ASSERT_EQ(::chmod(real.c_str(), 0644), 0);
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  auto set = Tool({"set", player_, "mp3", "flac"});
  EXPECT_EQ(set.exit.status, 0);
  EXPECT_EQ(set.err, "");
  EXPECT_EQ(ReadFile(real), after);
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  EXPECT_EQ(Tool({"status", "org.example.Player", "mp3", "flac"}).out, "mp3 1\nflac 1\n");
  for (const std::string type : {"audio/mpeg", "audio/flac"}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(Readers(world_, type), ReadersSaying("org.example.Player.desktop"));
  }
  // A second set changes nothing.
  EXPECT_EQ(Tool({"set", player_, "mp3", "flac"}).exit.status, 0);
  EXPECT_EQ(ReadFile(real), after);
}

// For the files GIO writes itself, the result is the bytes GIO's own writer
// (gio mime) gives.
TEST_F(DefaultGioTest, SameBytesAsGiosOwnWriterForItsFiles) {
  const std::string gio = FindOnPath("gio");
  if (gio.empty()) GTEST_SKIP() << "gio is not installed";
  const std::string starts[] = {
      "",
      "[Default Applications]\naudio/mpeg=org.example.Other.desktop\n",
      "[Default Applications]\naudio/flac=org.example.Player.desktop\n",
      "[Added Associations]\naudio/flac=org.example.Other.desktop;\n\n[Removed Associations]\n"
      "audio/flac=org.example.Player.desktop;org.example.Other.desktop;\n"
      "audio/mpeg=org.example.Player.desktop;\n",
  };
  const std::string path = world_.File("config/mimeapps.list");
  for (const auto& start : starts) {
    SCOPED_TRACE(start);
    FreedesktopWorld::WriteText(path, start);
    for (const std::string type : {"audio/flac", "audio/mpeg"}) {
      ASSERT_EQ(
          RunTool(gio, {"mime", type, "org.example.Player.desktop"}, world_.Options()).exit.status,
          0);
    }
    const std::string theirs = MimeappsList();
    FreedesktopWorld::WriteText(path, start);
    auto set = Tool({"set", player_, "flac", "mp3"});
    EXPECT_EQ(set.exit.status, 0);
    EXPECT_EQ(MimeappsList(), theirs);
  }
}

// An extension whose best globs name several types (ogg, opus, oga) is set
// for every sound and video type among them; status says 1 only while the
// application opens all of them.
TEST_F(DefaultGioTest, ExtensionWithSeveralTypes) {
  EXPECT_EQ(Tool({"status", "org.example.Player", "ogg", "opus", "oga"}).out,
            "ogg 0\nopus 0\noga 0\n");
  auto set = Tool({"set", player_, "ogg", "opus", "oga"});
  EXPECT_EQ(set.exit.status, 0);
  EXPECT_EQ(set.err, "");
  const std::string list = MimeappsList();
  for (const std::string type : {"audio/ogg", "video/ogg", "audio/x-vorbis+ogg", "audio/x-flac+ogg",
                                 "audio/x-speex+ogg", "video/x-theora+ogg", "audio/x-opus+ogg"}) {
    SCOPED_TRACE(type);
    EXPECT_TRUE(Contains(list, "\n" + type + "=org.example.Player.desktop\n")) << list;
    EXPECT_EQ(Readers(world_, type), ReadersSaying("org.example.Player.desktop"));
  }
  EXPECT_FALSE(Contains(list, "application/ogg")) << list;
  EXPECT_EQ(Tool({"status", "org.example.Player", "ogg", "OGG", "opus", "oga"}).out,
            "ogg 1\nOGG 1\nopus 1\noga 1\n");

  // Another application takes one of them: ogg and oga are no longer
  // entirely the player's, opus still is.
  auto other = Tool({"set", other_, "spx"});  // audio/x-speex+ogg
  EXPECT_EQ(other.exit.status, 0) << other.err;
  EXPECT_EQ(Tool({"status", "org.example.Player", "ogg", "opus", "oga"}).out,
            "ogg 0\nopus 1\noga 0\n");
}

// Many sets at once, each for other extensions, and statuses beside them:
// every change is in the file afterwards and every set that reported
// success is seen by a new process. Round after round, alternating between
// two applications so that every round changes every entry.
TEST_F(DefaultGioTest, ConcurrentSetsLoseNoChange) {
  const std::vector<std::string> exts = {"mp3", "flac", "m4a", "wav", "aiff", "ogg", "opus", "mka",
                                         "wma", "aac",  "ac3", "ape", "mpc",  "wv",  "mid",  "au"};
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool toPlayer = round % 2 == 0;
    const std::string app = toPlayer ? player_ : other_;
    const std::string id = toPlayer ? "org.example.Player" : "org.example.Other";
    std::vector<std::unique_ptr<ChildProcess>> sets, statuses;
    for (const auto& ext : exts) {
      sets.push_back(std::make_unique<ChildProcess>(zv::testing::Tool("zv-default"),
                                                    std::vector<std::string>{"set", app, ext},
                                                    world_.Options()));
      if (sets.size() % 4 == 0) {
        statuses.push_back(std::make_unique<ChildProcess>(
            zv::testing::Tool("zv-default"), std::vector<std::string>{"status", id, "mp3", "ogg"},
            world_.Options()));
      }
    }
    for (size_t i = 0; i < sets.size(); ++i) {
      auto exit = sets[i]->Wait(std::chrono::seconds(60));
      EXPECT_TRUE(exit.exited && exit.status == 0) << exts[i] << ": " << sets[i]->stderrText();
    }
    for (auto& status : statuses) {
      auto exit = status->Wait(std::chrono::seconds(60));
      EXPECT_TRUE(exit.exited && exit.status == 0);
      const std::string out = status->stdoutBytes();
      EXPECT_TRUE(out == "mp3 0\nogg 0\n" || out == "mp3 1\nogg 0\n" || out == "mp3 0\nogg 1\n" ||
                  out == "mp3 1\nogg 1\n")
          << out;
      EXPECT_EQ(status->stderrText(), "");
    }
    std::vector<std::string> args = {"status", id};
    std::string expected;
    for (const auto& ext : exts) {
      args.push_back(ext);
      expected += ext + " 1\n";
    }
    EXPECT_EQ(Tool(args).out, expected) << MimeappsList();
  }
}

}  // namespace
}  // namespace zv::testing
