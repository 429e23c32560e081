/*
 * Checks the text-only part of the mimeapps code with two tables of cases. WithDefault is compared
 * with a whole expected file, so a change to any byte that should stay fails the case; FindBadLine
 * is compared with the number of the first unreadable line. Neither test goes through
 * SetUserDefaults, so the lock, the atomic write and the read-back are not exercised here.
 */
#include "platform/linux/gio/gio_mimeapps.h"

#include <gtest/gtest.h>

#include "tests/handlers/freedesktop_fixture.h"

namespace zv::gio {

// Declared outside the unnamed namespace below: inside it, this would name a separate function
// with internal linkage and no definition.
zv::testing::FreedesktopWorld& World();  // gio_workspace_test.cc

namespace {

// WithDefault writes the ID as given, with no escaping, so it must be one that a key file holds
// literally, as this one is.
constexpr char kP[] = "org.example.Player.desktop";

// Only the lines of the changed keys change; everything else stays byte for
// byte. The changes are GIO's: the default, the added association when the
// default changed, no removed association.
TEST(GioMimeappsTest, WithDefaultEditsOnlyTheChangedKeys) {
  ASSERT_EQ(World().problem(), "");  // aliases come from the MIME database
  // `out` is the complete file. New groups appear in the order WithDefault sets them, defaults
  // before added associations, with a blank line before each unless the file is empty or already
  // ends with one. In the list case the stored string "org.example.Player.desktop;" differs from
  // the bare ID, so the default counts as changed and an added association appears too; when the
  // bare ID is already there, neither is touched. In the CR LF case new lines copy the ending of
  // the first line.
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"empty file", "",
       "[Default Applications]\naudio/flac=org.example.Player.desktop\n\n"
       "[Added Associations]\naudio/flac=org.example.Player.desktop;\n"},
      {"comments, spacing, translations and other groups stay",
       "# mine\n[Default Applications]\naudio/mpeg=o.desktop\n  audio/flac = o.desktop\n"
       "audio/flac[de]=o.desktop\n# tail\n\n[Other]\nName[de]=Hallo\nKey = v\n",
       "# mine\n[Default "
       "Applications]\naudio/mpeg=o.desktop\naudio/flac=org.example.Player.desktop\n"
       "audio/flac[de]=o.desktop\n# tail\n\n[Other]\nName[de]=Hallo\nKey = v\n\n"
       "[Added Associations]\naudio/flac=org.example.Player.desktop;\n"},
      {"a new key goes after the group's last key, before its comments",
       "[Default Applications]\naudio/mpeg=o.desktop\n# note\n\n[X]\n",
       "[Default Applications]\naudio/mpeg=o.desktop\naudio/flac=org.example.Player.desktop\n"
       "# note\n\n[X]\n\n[Added Associations]\naudio/flac=org.example.Player.desktop;\n"},
      {"a repeated key keeps its last line, changed",
       "[Default Applications]\naudio/flac=o.desktop\n[Default "
       "Applications]\naudio/flac=q.desktop\n",
       "[Default Applications]\n[Default Applications]\naudio/flac=org.example.Player.desktop\n\n"
       "[Added Associations]\naudio/flac=org.example.Player.desktop;\n"},
      {"an alias key gets the same default", "[Default Applications]\naudio/x-flac=o.desktop\n",
       "[Default Applications]\naudio/x-flac=org.example.Player.desktop\n"
       "audio/flac=org.example.Player.desktop\n\n"
       "[Added Associations]\naudio/flac=org.example.Player.desktop;\n"},
      {"added associations grow at the end, escapes kept",
       "[Added Associations]\naudio/flac=o.desktop;a\\;b;\naudio/mpeg=o.desktop\n",
       "[Added Associations]\naudio/flac=o.desktop;a\\;b;org.example.Player.desktop;\n"
       "audio/mpeg=o.desktop\n\n[Default Applications]\naudio/flac=org.example.Player.desktop\n"},
      {"removed associations lose the application",
       "[Removed Associations]\naudio/flac=o.desktop;org.example.Player.desktop;\n"
       "audio/mpeg=org.example.Player.desktop;\n",
       "[Removed Associations]\naudio/flac=o.desktop;\naudio/mpeg=org.example.Player.desktop;\n\n"
       "[Default Applications]\naudio/flac=org.example.Player.desktop\n\n"
       "[Added Associations]\naudio/flac=org.example.Player.desktop;\n"},
      {"a removed association with nothing else left goes",
       "[Removed Associations]\naudio/flac=org.example.Player.desktop;\n"
       "[Default Applications]\naudio/flac=org.example.Player.desktop\n",
       "[Removed Associations]\n[Default Applications]\naudio/flac=org.example.Player.desktop\n"},
      {"already the default: nothing changes",
       "[Default Applications]\naudio/flac=org.example.Player.desktop\n# x\n",
       "[Default Applications]\naudio/flac=org.example.Player.desktop\n# x\n"},
      {"a default written as a list is rewritten",
       "[Default Applications]\naudio/flac=org.example.Player.desktop;\n",
       "[Default Applications]\naudio/flac=org.example.Player.desktop\n\n"
       "[Added Associations]\naudio/flac=org.example.Player.desktop;\n"},
      {"no line feed at the end", "[Default Applications]\naudio/mpeg=o.desktop",
       "[Default Applications]\naudio/mpeg=o.desktop\naudio/flac=org.example.Player.desktop\n\n"
       "[Added Associations]\naudio/flac=org.example.Player.desktop;\n"},
      {"CR LF line ends", "[Default Applications]\r\naudio/flac=o.desktop\r\n",
       "[Default Applications]\r\naudio/flac=org.example.Player.desktop\r\n\r\n"
       "[Added Associations]\r\naudio/flac=org.example.Player.desktop;\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithDefault(c.in, "audio/flac", kP), c.out) << c.name;
  }
}

TEST(GioMimeappsTest, FindsTheFirstLineGLibCantRead) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"# only a comment\n\n", 0},
      {"[A]\nk=v\n[B]\nk[de]=w", 0},
      {"[A]\nk=v\nthis line has no equals sign\n[B]\nk=v\n", 3},
      {"k=v\n[A]\n", 1},  // a key before any group
      {"[A]\n\n[B\nk=v\n", 3},
      {"[A]\nk=v\n=v\n", 3},
      {"[A]\r\nk=v\r\nno equals sign", 3},
      {"[A]\nk=v\nbad one\nbad two\n", 3},
  };
  for (const auto& [text, line] : cases) {
    auto bad = FindBadLine(text);
    if (line == 0) {
      EXPECT_FALSE(bad.has_value()) << text;
    } else {
      // Must be an ASSERT: the checks after it dereference `bad`.
      ASSERT_TRUE(bad.has_value()) << text;
      EXPECT_EQ(bad->number, line) << text;
      EXPECT_FALSE(bad->reason.empty());
    }
  }
}

}  // namespace
}  // namespace zv::gio
