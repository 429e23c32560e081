// zv-catalog and the shipped zv-shazam on libraries as users keep them:
// tags that aren't UTF-8, the same music in several files, files moved or
// deleted after adding, catalogues that can be read but not written, and
// the faults zv-catalog must report truthfully (unreadable folders, FIFOs,
// a locked catalogue, a full disk, a file-size limit, no home folder).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "tests/catalogue/music_fixture.h"
#include "tests/support/child_process.h"

namespace zv::testing {
namespace {

constexpr uid_t kNobody = 65534;
const std::string kFffd = "\xEF\xBF\xBD";

std::string Copy(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  return to;
}

bool Ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  RunResult r = RunTool(FindProgram("ffmpeg"), all, {}, {}, std::chrono::seconds(120));
  return r.exit.exited && r.exit.status == 0;
}

// An MP3 of `track` with only an ID3v1 tag, its texts in Latin-1.
bool Id3v1Mp3(const std::string& track, const std::string& title, const std::string& artist,
              const std::string& out) {
  if (!Ffmpeg({"-i", track, "-map_metadata", "-1", "-id3v2_version", "0", "-write_id3v1", "0",
               "-c:a", "libmp3lame", "-b:a", "128k", out})) {
    return false;
  }
  std::string tag = "TAG";
  for (const std::string* field : {&title, &artist})
    tag += field->substr(0, 30).append(30 - std::min<size_t>(30, field->size()), '\0');
  tag += std::string(30 + 4 + 30, '\0');
  tag += '\xff';  // no genre
  std::ofstream f(out, std::ios::binary | std::ios::app);
  f << tag;
  return f.good();
}

// A WAV of `track` with a RIFF INFO list (INAM title, IART artist) in
// Latin-1 before its data.
bool RiffInfoWav(const std::string& track, const std::string& title, const std::string& artist,
                 const std::string& out) {
  const std::string plain = out + ".plain.wav";
  if (!Sox({track, "-r", "22050", "-c", "1", "-b", "16", plain})) return false;
  const std::string wav = ReadFile(plain);
  unlink(plain.c_str());
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  auto chunk = [&](const std::string& id, std::string body) {
    if (body.size() % 2) body += '\0';
    return id + le32(static_cast<uint32_t>(body.size())) + body;
  };
  std::string list = "INFO" + chunk("INAM", title + '\0') + chunk("IART", artist + '\0');
  // The chunks after "RIFF", size, "WAVE": the list goes before "data".
  std::string chunks;
  for (size_t at = 12; at + 8 <= wav.size();) {
    const std::string id = wav.substr(at, 4);
    uint32_t size = 0;
    std::memcpy(&size, wav.data() + at + 4, 4);
    if (id == "data") chunks += chunk("LIST", list);
    chunks += wav.substr(at, 8 + size + (size % 2));
    at += 8 + size + (size % 2);
  }
  std::ofstream f(out, std::ios::binary);
  f << "RIFF" << le32(static_cast<uint32_t>(4 + chunks.size())) << "WAVE" << chunks;
  return f.good();
}

// The link zv-shazam gives for a path without other reserved characters
// than spaces.
std::string Url(const std::string& path) {
  std::string url = "file://";
  for (char c : path) url += c == ' ' ? std::string("%20") : std::string(1, c);
  return url;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!HaveMusic(&why)) GTEST_SKIP() << why;
    if (FindProgram("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg isn't installed";
    catalogue_ = dir_.File("data/zv/catalogue.sqlite");
    options_.env["ZV_CATALOGUE"] = catalogue_;
    options_.stdinPipe = false;
  }

  // Runs zv-catalog (as `uid` when not 0, through setpriv).
  RunResult Catalog(const std::vector<std::string>& args, uid_t uid = 0) {
    return Run("zv-catalog", args, uid);
  }
  RunResult Run(const std::string& tool, const std::vector<std::string>& args, uid_t uid = 0) {
    if (uid == 0) return RunTool(Tool(tool), args, options_, {}, std::chrono::seconds(120));
    std::vector<std::string> all = {"--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--clear-groups", Tool(tool)};
    all.insert(all.end(), args.begin(), args.end());
    return RunTool(FindProgram("setpriv"), all, options_, {}, std::chrono::seconds(120));
  }

  // zv-shazam on `file`: exactly one valid JSON line, nothing on stderr,
  // status 0.
  nlohmann::json Identify(const std::string& file, uid_t uid = 0) {
    RunResult r = Run("zv-shazam", {file}, uid);
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\n'), r.out.empty() ? std::string::npos : r.out.size() - 1) << r.out;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  std::string Excerpt(const std::string& track, const std::string& name) {
    const std::string out = dir_.File(name);
    EXPECT_TRUE(MakeExcerpt(track, 20, 12, {}, out));
    return out;
  }

  // Root can read and write everything: the permission tests run the tools
  // as nobody, in folders nobody may enter.
  bool CanDropPrivileges() {
    if (geteuid() != 0 || FindProgram("setpriv").empty()) return false;
    chmod(dir_.path().c_str(), 0755);
    return true;
  }

  TempDir dir_;
  std::string catalogue_;
  ChildOptions options_;
};

// Titles and artists that aren't UTF-8 still give one valid line: Latin-1
// tags (ID3v1, RIFF INFO) read as Latin-1, other bad bytes as U+FFFD, and a
// catalogue that already holds such bytes (written before) still answers.
TEST_F(LibraryTest, TextThatIsNotUtf8) {
  const auto catalogued = CataloguedTracks();
  const auto others = OtherTracks();
  struct Case {
    std::string what, track;
    std::function<bool(const std::string& track, const std::string& out)> make;
    std::string file, title, artist;
  };
  const std::vector<Case> cases = {
      {"ID3v1 in Latin-1", catalogued[0],
       [](auto& t, auto& o) { return Id3v1Mp3(t, "Caf\xe9 del Mar", "Bj\xf6rk", o); }, "id3v1.mp3",
       "Caf\xc3\xa9 del Mar", "Bj\xc3\xb6rk"},
      {"RIFF INFO in Latin-1", catalogued[1],
       [](auto& t, auto& o) { return RiffInfoWav(t, "Na\xefve", "M\xfcller", o); }, "info.wav",
       "Na\xc3\xafve", "M\xc3\xbcller"},
      {"Vorbis comment with a bad byte", catalogued[2],
       [](auto& t, auto& o) {
         return Ffmpeg({"-i", t, "-c", "copy", "-metadata", "title=Bad\xff Title", "-metadata",
                        "artist=Ok \xc3\xa9", o});
       },
       "vorbis.ogg", "Bad" + kFffd + " Title", "Ok \xc3\xa9"},
      {"file name not UTF-8", others[0], [](auto& t, auto& o) { return !Copy(t, o).empty(); },
       "Caf\xe9 name.ogg", "Caf" + kFffd + " name", ""},
  };
  std::vector<std::string> files;
  for (const Case& c : cases) {
    files.push_back(dir_.File(c.file));
    ASSERT_TRUE(c.make(c.track, files.back())) << c.what;
  }
  std::vector<std::string> args = {"add"};
  args.insert(args.end(), files.begin(), files.end());
  RunResult add = Catalog(args);
  ASSERT_EQ(add.exit.status, 0) << add.err;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    nlohmann::json answer = Identify(Excerpt(cases[i].track, "q" + std::to_string(i) + ".wav"));
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["match"], true);
    EXPECT_EQ(answer["title"], cases[i].title);
    EXPECT_EQ(answer["artist"], cases[i].artist);
  }
  RunResult list = Catalog({"list"});
  EXPECT_NE(list.out.find("Caf\\xe9 name.ogg\tCaf" + kFffd + " name\t"), std::string::npos)
      << list.out;

  // Bytes that aren't UTF-8 in a catalogue written before they were made
  // valid where they enter.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(catalogue_.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "UPDATE tracks SET title = CAST(x'4361669820' AS TEXT), artist = "
      "CAST(x'ff' AS TEXT) WHERE path LIKE '%id3v1.mp3'";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
  nlohmann::json old = Identify(dir_.File("q0.wav"));
  ASSERT_TRUE(old.is_object());
  EXPECT_EQ(old["title"], "Caf" + kFffd + " ");
  EXPECT_EQ(old["artist"], kFffd);
}

// The same music in several files is still recognised, with one of them,
// the same one every time, and one that is still there.
TEST_F(LibraryTest, TheSameMusicInSeveralFiles) {
  const auto tracks = CataloguedTracks();
  const std::string a = dir_.File("one/a.ogg"), copy = dir_.File("one/a copy.ogg");
  mkdir(dir_.File("one").c_str(), 0755);
  Copy(tracks[0], a);
  Copy(tracks[0], copy);
  const std::string flac = dir_.File("one/b.flac"), mp3 = dir_.File("one/b.mp3");
  ASSERT_TRUE(Ffmpeg({"-i", tracks[1], flac}));
  ASSERT_TRUE(Ffmpeg({"-i", tracks[1], "-c:a", "libmp3lame", "-b:a", "128k", mp3}));
  mkdir(dir_.File("old").c_str(), 0755);
  const std::string moved = Copy(tracks[2], dir_.File("old/c.ogg"));
  ASSERT_EQ(Catalog({"add", dir_.File("one"), dir_.File("old")}).exit.status, 0);
  // The folder moves; added again, both places are catalogued.
  ASSERT_EQ(rename(dir_.File("old").c_str(), dir_.File("new").c_str()), 0);
  RunResult again = Catalog({"add", dir_.File("new")});
  ASSERT_EQ(again.exit.status, 0) << again.err;

  struct Case {
    std::string what, track;
    std::vector<std::string> allowed;
  };
  const Case cases[] = {
      {"a copy", tracks[0], {a, copy}},
      {"FLAC and MP3", tracks[1], {flac, mp3}},
      {"a moved folder", tracks[2], {dir_.File("new/c.ogg")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string excerpt = Excerpt(c.track, "q.wav");
    nlohmann::json first = Identify(excerpt);
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["match"], true);
    const std::string link = first.value("appleMusic", "");
    bool allowed = false;
    for (const auto& file : c.allowed) allowed = allowed || link == Url(file);
    EXPECT_TRUE(allowed) << link;
    EXPECT_EQ(Identify(excerpt)["appleMusic"], link) << "another file the second time";
  }

  // The moved file is marked gone, and forgotten by prune.
  RunResult list = Catalog({"list"});
  EXPECT_NE(list.out.find(moved + "\tc\t\t\t\t75.0\tgone\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(dir_.File("new/c.ogg") + "\tc\t\t\t\t75.0\n"), std::string::npos);
  RunResult prune = Catalog({"prune"});
  EXPECT_EQ(prune.exit.status, 0) << prune.err;
  EXPECT_EQ(prune.out.rfind("forgotten 1; the catalogue \"" + catalogue_ + "\" holds 5 tracks", 0),
            0u)
      << prune.out;
  EXPECT_EQ(Catalog({"list"}).out.find("gone"), std::string::npos);

  // A file deleted from a folder is forgotten when the folder is added
  // again; files elsewhere are kept.
  unlink(copy.c_str());
  RunResult sync = Catalog({"add", dir_.File("one")});
  EXPECT_EQ(sync.exit.status, 0) << sync.err;
  EXPECT_EQ(sync.out.rfind("added 0, replaced 0, unchanged 3, skipped 0, failed 0, forgotten 1; "
                           "the catalogue \"" +
                               catalogue_ + "\" holds 4 tracks",
                           0),
            0u)
      << sync.out;
  // The one left still answers for the copy that is gone.
  EXPECT_EQ(Identify(Excerpt(tracks[0], "q.wav"))["appleMusic"], Url(a));

  // A folder none of whose catalogued files is there (a drive that isn't
  // mounted, an empty mount point) keeps them all.
  const std::string mountPoint = dir_.File("one");
  ASSERT_EQ(rename(mountPoint.c_str(), dir_.File("unmounted").c_str()), 0);
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  RunResult empty = Catalog({"add", mountPoint});
  EXPECT_EQ(empty.exit.status, 0) << empty.err;
  EXPECT_EQ(empty.out.rfind("added 0, replaced 0, unchanged 0, skipped 0, failed 0, forgotten 0; "
                            "the catalogue \"" +
                                catalogue_ + "\" holds 4 tracks",
                            0),
            0u)
      << empty.out;
  EXPECT_NE(empty.err.find("they were kept (zv-catalog prune forgets them)"), std::string::npos)
      << empty.err;
  // The same for a folder of one catalogued file, said in the singular.
  const std::string single = dir_.File("new");
  ASSERT_EQ(rename(single.c_str(), dir_.File("new unmounted").c_str()), 0);
  ASSERT_EQ(mkdir(single.c_str(), 0755), 0);
  RunResult one = Catalog({"add", single});
  EXPECT_EQ(one.exit.status, 0) << one.err;
  EXPECT_EQ(one.err, "zv-catalog: the 1 file catalogued under \"" + single +
                         "\" isn't there; it was kept (zv-catalog prune forgets it)\n");
  EXPECT_NE(one.out.find("holds 4 tracks"), std::string::npos) << one.out;
}

// A catalogue that can be read but not written (in a folder its reader
// can't write, as a system-wide or another user's one is) answers queries
// and lists; writing to it says so.
TEST_F(LibraryTest, ReadOnlyCatalogue) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  const auto tracks = CataloguedTracks();
  ASSERT_EQ(Catalog({"add", tracks[0], tracks[1]}).exit.status, 0);
  chmod(dir_.File("data").c_str(), 0755);
  chmod(dir_.File("data/zv").c_str(), 0755);
  chmod(catalogue_.c_str(), 0644);
  const std::string excerpt = Excerpt(tracks[1], "q.wav");
  chmod(excerpt.c_str(), 0644);

  nlohmann::json answer = Identify(excerpt, kNobody);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["match"], true);
  EXPECT_EQ(answer["appleMusic"], "file://" + tracks[1]);
  RunResult list = Catalog({"list"}, kNobody);
  EXPECT_EQ(list.exit.status, 0) << list.err;
  EXPECT_EQ(list.err, "");
  EXPECT_NE(list.out.find(tracks[0] + "\ttrack4\t"), std::string::npos) << list.out;

  RunResult add = Catalog({"add", tracks[2]}, kNobody);
  EXPECT_EQ(add.exit.status, 3);
  EXPECT_NE(add.err.find("the catalogue \"" + catalogue_ + "\" can be read but not written"),
            std::string::npos)
      << add.err;
  EXPECT_EQ(add.err.find("new one"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat((catalogue_ + "-wal").c_str(), &st), 0) << "a reader left a log behind";
}

// zv-catalog says what it couldn't do, counts it, and makes no catalogue
// by accident.
TEST_F(LibraryTest, ReportsWhatItCouldNotDo) {
  const auto tracks = CataloguedTracks();
  const std::string missing = dir_.File("missing.ogg");
  const std::string fifo = dir_.File("pipe.ogg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct stat st;

  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {"a missing path makes no catalogue",
       {"add", missing},
       1,
       "added 0, replaced 0, unchanged 0, skipped 0, failed 1, forgotten 0; no catalogue was "
       "made at \"" +
           catalogue_ + "\"\n",
       {"can't read \"" + missing + "\": No such file or directory"}},
      {"remove without a catalogue makes none",
       {"remove", tracks[0]},
       3,
       "",
       {"there is no catalogue at \"" + catalogue_ + "\""}},
      {"prune without a catalogue makes none",
       {"prune"},
       3,
       "",
       {"there is no catalogue at \"" + catalogue_ + "\""}},
      {"a FIFO and a device are skipped, not read",
       {"add", fifo, "/dev/null"},
       0,
       "added 0, replaced 0, unchanged 0, skipped 2, failed 0",
       {"skipped \"" + fifo + "\": it isn't a file or a folder",
        "skipped \"/dev/null\": it isn't a file or a folder"}},
      {"a missing path beside a good one counts as failed",
       {"add", tracks[0], missing},
       1,
       "added 1, replaced 0, unchanged 0, skipped 0, failed 1, forgotten 0; the catalogue \"" +
           catalogue_ + "\" holds 1 track, 0.02 h\n",
       {"can't read \"" + missing + "\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = Catalog(c.args);
    EXPECT_TRUE(r.exit.exited);
    EXPECT_EQ(r.exit.status, c.status) << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    for (const auto& line : c.err) EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
    if (c.status == 3 || c.out.find("no catalogue") != std::string::npos) {
      EXPECT_NE(stat(catalogue_.c_str(), &st), 0) << "a catalogue was made";
    }
  }
}

// Paths with control characters are listed escaped, one line each, and the
// escaped form can be given back to remove.
TEST_F(LibraryTest, ListEscapesAndRemoveTakesWhatListWrote) {
  const auto tracks = CataloguedTracks();
  const std::string tab = Copy(tracks[0], dir_.File("tab\there.ogg"));
  const std::string line = Copy(tracks[1], dir_.File("line\nbreak\\.ogg"));
  ASSERT_EQ(Catalog({"add", tab, line}).exit.status, 0);
  RunResult list = Catalog({"list"});
  ASSERT_EQ(list.exit.status, 0);
  const std::string escapedLine = dir_.File("line\\nbreak\\\\.ogg");
  EXPECT_EQ(list.out, escapedLine + "\tline\\nbreak\\\\\t\t\t\t90.0\n" +
                          dir_.File("tab\\there.ogg") + "\ttab\\there\t\t\t\t60.0\n");
  RunResult remove = Catalog({"remove", escapedLine});
  EXPECT_EQ(remove.exit.status, 0) << remove.err;
  EXPECT_EQ(remove.out.rfind("removed 1; the catalogue", 0), 0u) << remove.out;
  remove = Catalog({"remove", tab});  // the path itself still works
  EXPECT_EQ(remove.exit.status, 0) << remove.err;
  EXPECT_EQ(Catalog({"list"}).out, "");
}

// Unreadable folders and files among readable ones are reported and
// counted (run as nobody: root reads everything).
TEST_F(LibraryTest, UnreadableFoldersAndFilesAreReported) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  const auto tracks = CataloguedTracks();
  const std::string music = dir_.File("music");
  for (const char* folder : {"music", "music/open", "music/closed", "data"}) {
    mkdir(dir_.File(folder).c_str(), 0755);
    ASSERT_EQ(chown(dir_.File(folder).c_str(), kNobody, kNobody), 0);
  }
  Copy(tracks[0], dir_.File("music/open/a.ogg"));
  Copy(tracks[1], dir_.File("music/closed/b.ogg"));
  Copy(tracks[2], dir_.File("music/open/c.ogg"));
  chmod(dir_.File("music/closed").c_str(), 0);
  chmod(dir_.File("music/open/c.ogg").c_str(), 0);
  RunResult add = Catalog({"add", music}, kNobody);
  EXPECT_EQ(add.exit.status, 1) << add.err;
  EXPECT_EQ(add.out.rfind("added 1, replaced 0, unchanged 0, skipped 0, failed 2, forgotten 0", 0),
            0u)
      << add.out;
  EXPECT_NE(add.err.find("can't read the folder \"" + music + "/closed\""), std::string::npos)
      << add.err;
  EXPECT_NE(add.err.find("can't read \"" + music + "/open/c.ogg\""), std::string::npos) << add.err;
}

// With no home folder in the environment the catalogue is still at an
// absolute place, never in the working folder.
TEST_F(LibraryTest, NoHomeInTheEnvironment) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "needs root and setpriv to run as another user";
  options_.env["ZV_CATALOGUE"] = std::nullopt;
  options_.env["XDG_DATA_HOME"] = std::nullopt;
  options_.env["HOME"] = std::nullopt;
  const std::string work = dir_.File("work");
  mkdir(work.c_str(), 0777);
  chmod(work.c_str(), 0777);
  options_.workingDirectory = work;
  RunResult add = Catalog({"add", CataloguedTracks()[0]}, kNobody);
  // nobody's home folder (from the user database) can't be made.
  EXPECT_EQ(add.exit.status, 3) << add.out;
  EXPECT_NE(add.err.find("/.local/share"), std::string::npos) << add.err;
  EXPECT_EQ(add.err.find("\"./"), std::string::npos) << add.err;
  struct stat st;
  EXPECT_NE(stat((work + "/.local").c_str(), &st), 0) << "made a catalogue in the working folder";
}

// A catalogue another program holds locked is reported as in use, not as
// one to make anew, and is left as it was.
TEST_F(LibraryTest, LockedCatalogue) {
  const auto tracks = CataloguedTracks();
  ASSERT_EQ(Catalog({"add", tracks[0]}).exit.status, 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(catalogue_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  RunResult add = Catalog({"add", tracks[1]});
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(add.exit.status, 3);
  EXPECT_NE(add.err.find("is in use by another program"), std::string::npos) << add.err;
  EXPECT_EQ(add.err.find("new one"), std::string::npos) << add.err;
  RunResult list = Catalog({"list"});
  EXPECT_EQ(list.out.find(tracks[1]), std::string::npos);
  EXPECT_NE(list.out.find(tracks[0]), std::string::npos);
}

// A full disk, and a file-size limit, are one clear line naming the
// catalogue; the process isn't killed by a signal and the catalogue keeps
// what it held.
TEST_F(LibraryTest, FullDiskAndFileSizeLimit) {
  const auto tracks = CataloguedTracks();
  const std::string prlimit = FindProgram("prlimit"), unshare = FindProgram("unshare");
  ASSERT_EQ(Catalog({"add", tracks[0]}).exit.status, 0);
  struct stat st;
  ASSERT_EQ(stat(catalogue_.c_str(), &st), 0);
  if (!prlimit.empty()) {
    SCOPED_TRACE("file-size limit");
    RunResult r = RunTool(prlimit,
                          {"--fsize=" + std::to_string(st.st_size + 4096), Tool("zv-catalog"),
                           "add", tracks[1], tracks[2]},
                          options_, {}, std::chrono::seconds(120));
    EXPECT_TRUE(r.exit.exited) << "signal " << r.exit.signal;
    EXPECT_EQ(r.exit.status, 3);
    EXPECT_NE(r.err.find("the catalogue \"" + catalogue_ + "\" reached the file-size limit"),
              std::string::npos)
        << r.err;
    int lines = 0;
    for (char c : r.err) lines += c == '\n';
    EXPECT_EQ(lines, 1) << r.err;
    RunResult list = Catalog({"list"});
    EXPECT_EQ(list.exit.status, 0) << list.err;
    EXPECT_NE(list.out.find(tracks[0]), std::string::npos);
  }
  if (geteuid() == 0 && !unshare.empty()) {
    SCOPED_TRACE("full disk");
    // A small file system of our own, in a mount namespace of our own.
    const std::string disk = dir_.File("disk");
    mkdir(disk.c_str(), 0755);
    const std::string script =
        "mount -t tmpfs -o size=" + std::to_string((st.st_size * 5 / 2) / 4096 * 4096) +
        " zvtest \"$1\" || exit 97; ZV_CATALOGUE=\"$1/catalogue.sqlite\"; export ZV_CATALOGUE; "
        "\"$2\" add \"$3\" >/dev/null 2>&1 || exit 98; \"$2\" add \"$4\" \"$5\"; echo \"status "
        "$?\";"
        " \"$2\" list";
    RunResult r = RunTool(unshare,
                          {"-m", "--propagation", "private", "sh", "-c", script, "sh", disk,
                           Tool("zv-catalog"), tracks[0], tracks[1], tracks[2]},
                          options_, {}, std::chrono::seconds(120));
    if (r.exit.status == 97) GTEST_SKIP() << "can't mount a file system here: " << r.err;
    ASSERT_NE(r.exit.status, 98) << "the first track didn't fit";
    EXPECT_NE(r.out.find("status 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("the disk is full: nothing more can be written to the catalogue \"" +
                         disk + "/catalogue.sqlite\""),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find(tracks[0] + "\ttrack4\t"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace zv::testing
