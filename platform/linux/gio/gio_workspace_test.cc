/*
 * Checks the GIO workspace and its glob and desktop-ID helpers against a private freedesktop world
 * instead of the user's own settings. The world holds two applications, a player and a viewer in a
 * subfolder, and a mimeapps.list that names the player for audio/mpeg. It is built on first use
 * and then shared, so a test that changes its files affects those that run later in the same
 * process. The refusal test therefore also confirms that the list is left as it was.
 */
#include "platform/linux/gio/gio_workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/gio/gio_desktop.h"
#include "platform/linux/gio/gio_globs.h"
#include "tests/handlers/freedesktop_fixture.h"

namespace zv::gio {

using zv::testing::FreedesktopWorld;

// One private world per process (GLib reads the XDG folders once), shared
// by every test file of this binary.
FreedesktopWorld& World();
FreedesktopWorld& World() {
  static FreedesktopWorld* world = [] {
    auto* w = new FreedesktopWorld();
    w->AddApp(w->SystemApps(), "org.example.Player.desktop", "audio/mpeg;audio/flac;");
    w->AddApp(w->SystemApps(), "kde/viewer.desktop", "audio/x-wav;");
    w->IndexApps(w->SystemApps());
    // Only audio/mpeg is listed here. The player's default for audio/flac, which a test below
    // relies on, has to come from the types the application declares.
    FreedesktopWorld::WriteText(w->File("config/mimeapps.list"),
                                "[Default Applications]\naudio/mpeg=org.example.Player.desktop\n");
    // The files are in place before the world is entered, so GLib's first look at the folders
    // already finds them.
    w->Enter();
    return w;
  }();
  return *world;
}

namespace {

class GioWorkspaceTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes gtest skip the test body, so a world that couldn't be set up
  // is reported once and not as a string of wrong answers.
  void SetUp() override { ASSERT_EQ(World().problem(), ""); }
  GioWorkspace ws_;
};

using Types = std::vector<std::string>;

// One type when GIO is certain; when the best globs name several types, the
// sound and video ones among them; none without a glob.
TEST_F(GioWorkspaceTest, ExtensionToContentTypes) {
  // The vectors are compared element by element, so the order of the types is part of the
  // expectation.
  const Types ogg = {"audio/ogg",        "video/ogg",         "audio/x-vorbis+ogg",
                     "audio/x-flac+ogg", "audio/x-speex+ogg", "video/x-theora+ogg"};
  // The odd inputs pin down how the name is formed: ".mp3" becomes "file..mp3" and still matches,
  // while "mp3 " keeps its trailing space and doesn't. "x/y.mp3" is refused for its slash before
  // GIO is asked.
  const std::pair<std::string, Types> cases[] = {
      {"mp3", {"audio/mpeg"}},
      {"MP3", {"audio/mpeg"}},
      {"Mp3", {"audio/mpeg"}},
      {"flac", {"audio/flac"}},
      {"m4a", {"audio/mp4"}},
      {"wav", {"audio/x-wav"}},
      {"aiff", {"audio/x-aiff"}},
      {"aif", {"audio/x-aiff"}},
      {".mp3", {"audio/mpeg"}},
      {"c", {"text/x-csrc"}},
      {"C", {"text/x-c++src"}},  // case-sensitive globs stay so
      {"ogg", ogg},
      {"OGG", ogg},
      {"opus", {"audio/ogg", "audio/x-opus+ogg"}},
      {"oga", {"audio/ogg", "audio/x-vorbis+ogg", "audio/x-flac+ogg", "audio/x-speex+ogg"}},
      {"ts", {"video/mp2t"}},  // the other type of its glob is a text type
      {"xyz", {}},
      {"", {}},
      {"mp3 ", {}},
      {"x/y.mp3", {}},
  };
  for (const auto& [ext, types] : cases) {
    EXPECT_EQ(ws_.ContentTypesForExtension(ext), types) << "ext \"" << ext << "\"";
  }
}

TEST(GioGlobsTest, BestGlobsOfAName) {
  // There is no fixture here, so the test builds the world itself; run alone, it has no other test
  // to do so.
  ASSERT_EQ(World().problem(), "");
  EXPECT_EQ(BestGlobTypes("file.mp3"), Types{"audio/mpeg"});
  // Both types come back at this level. Dropping the text type is the work of
  // ContentTypesForExtension(), whose "ts" case expects video/mp2t alone.
  EXPECT_EQ(BestGlobTypes("file.ts"), (Types{"text/vnd.trolltech.linguist", "video/mp2t"}));
  EXPECT_EQ(BestGlobTypes("file.tar.gz"), Types{"application/x-compressed-tar"});  // longest
  EXPECT_EQ(BestGlobTypes("file.xyz"), Types{});
}

// A subfolder's slash becomes a dash in the ID, and a trailing slash on the folder makes no
// difference. The folder must match as a whole path component: "applications-old" merely shares a
// prefix with "applications". The folder itself, with or without a slash, has no ID.
TEST(GioDesktopTest, IdBelowAFolder) {
  EXPECT_EQ(IdBelow("/d/applications/a.desktop", "/d/applications"), "a.desktop");
  EXPECT_EQ(IdBelow("/d/applications/kde/a.desktop", "/d/applications/"), "kde-a.desktop");
  EXPECT_EQ(IdBelow("/d/applications-old/a.desktop", "/d/applications"), std::nullopt);
  EXPECT_EQ(IdBelow("/d/applications/", "/d/applications"), std::nullopt);
  EXPECT_EQ(IdBelow("/d/applications", "/d/applications"), std::nullopt);
  EXPECT_EQ(IdBelow("/e/a.desktop", "/d/applications"), std::nullopt);
}

// Locations are desktop-file paths; identifiers are IDs without ".desktop",
// found through symbolic links too; files outside the folders have none.
TEST_F(GioWorkspaceTest, LocationsAndIdentifiers) {
  auto& w = World();
  const std::string player = w.SystemApps() + "/org.example.Player.desktop";
  EXPECT_EQ(ws_.DefaultApplicationForTypes({"audio/mpeg"}), player);
  EXPECT_EQ(ws_.DefaultApplicationForTypes({"audio/mpeg", "audio/flac"}), player);
  // The viewer declares audio/x-wav and the player doesn't, so the two types share no default.
  EXPECT_EQ(ws_.DefaultApplicationForTypes({"audio/mpeg", "audio/x-wav"}), std::nullopt);
  EXPECT_EQ(ws_.ApplicationIdentifier(player), "org.example.Player");
  EXPECT_EQ(ws_.ApplicationIdentifier(w.SystemApps() + "/kde/viewer.desktop"), "kde-viewer");

  const std::string link = w.File("elsewhere/link.desktop");
  ASSERT_EQ(::symlink(player.c_str(), link.c_str()), 0);
  EXPECT_EQ(ws_.ApplicationIdentifier(link), "org.example.Player");

  // This file has the player's name but lies outside the application folders, which shows that the
  // ID depends on the place and not on the file name alone.
  const std::string outside =
      w.AddApp(w.File("elsewhere"), "org.example.Player.desktop", "audio/mpeg;");
  EXPECT_EQ(ws_.ApplicationIdentifier(outside), std::nullopt);
  EXPECT_EQ(ws_.ApplicationIdentifier(w.SystemApps() + "/missing.desktop"), std::nullopt);
  EXPECT_EQ(ws_.DefaultApplicationForTypes({"application/x-zv-nothing"}), std::nullopt);
}

// Never a default for generic or unknown data, whatever the caller asks.
TEST_F(GioWorkspaceTest, RefusesGenericData) {
  const std::string list = zv::testing::ReadFile(World().File("config/mimeapps.list"));
  const std::string player = World().SystemApps() + "/org.example.Player.desktop";
  // The third list puts a valid type before the generic one, to show that the valid one isn't
  // written before the refusal.
  for (const std::vector<std::string>& types :
       {Types{"application/octet-stream"}, Types{""},
        Types{"audio/mpeg", "application/octet-stream"}, Types{}}) {
    // Calling the static method directly runs the change on this thread, so there is no completion
    // to wait for.
    auto error = GioWorkspace::SetAndVerify(player, types);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->description.find("won't change"), std::string::npos);
  }
  EXPECT_EQ(zv::testing::ReadFile(World().File("config/mimeapps.list")), list);
}

}  // namespace
}  // namespace zv::gio
