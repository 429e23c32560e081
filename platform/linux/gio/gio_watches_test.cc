#include "platform/linux/gio/gio_watches.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/gio/gio_workspace.h"
#include "tests/handlers/freedesktop_fixture.h"

namespace zv::gio {

zv::testing::FreedesktopWorld& World();  // gio_workspace_test.cc

namespace {

// The watches the kernel lists for inotify descriptor `fd`.
int WatchCount(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  int count = 0;
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("inotify wd:", 0) == 0) ++count;
  }
  return count;
}

// Every watch of every inotify descriptor of the process.
int AllWatches() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target == "anon_inode:inotify") {
      count += WatchCount(std::stoi(entry.path().filename().string()));
    }
  }
  return count;
}

// The watches whose IN_IGNORED events wait on nonblocking descriptor `fd`.
std::multiset<int> IgnoredWatches(int fd) {
  std::multiset<int> out;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->mask & IN_IGNORED) out.insert(event->wd);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return out;
}

// Watches on two descriptors, numbered past 9 (so their hexadecimal listing
// differs from decimal), all removed; the descriptors and other files stay.
TEST(GioWatchesTest, RemovesEveryWatchOfEveryDescriptor) {
  const auto root =
      std::filesystem::temp_directory_path() / ("zv-watches." + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::vector<std::string> folders;
  for (int i = 0; i < 20; ++i) {
    folders.push_back((root / ("d" + std::to_string(i))).string());
    std::filesystem::create_directories(folders.back());
  }
  const int before = AllWatches();
  const int a = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  const int b = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  std::multiset<int> watchesOfA;
  for (int i = 0; i < 18; ++i) {
    const int wd = ::inotify_add_watch(a, folders[i].c_str(), IN_CREATE | IN_DELETE);
    ASSERT_GE(wd, 0) << folders[i];
    watchesOfA.insert(wd);
  }
  const int wdOfB = ::inotify_add_watch(b, folders[19].c_str(), IN_MODIFY);
  ASSERT_GE(wdOfB, 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ASSERT_EQ(WatchCount(a), 18);
  ASSERT_GE(*watchesOfA.rbegin(), 16);

  EXPECT_EQ(RemoveInotifyWatches(), before + 19);

  EXPECT_EQ(WatchCount(a), 0);
  EXPECT_EQ(WatchCount(b), 0);
  EXPECT_EQ(AllWatches(), 0);
  EXPECT_EQ(IgnoredWatches(a), watchesOfA);  // each removal reported to its owner
  EXPECT_EQ(IgnoredWatches(b), std::multiset<int>{wdOfB});
  for (const int fd : {a, b, pipeFds[0], pipeFds[1]}) {
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "descriptor " << fd << " was closed";
  }
  EXPECT_EQ(::write(pipeFds[1], "x", 1), 1);

  // Nothing left: a second pass removes nothing, and a descriptor still
  // takes new watches.
  EXPECT_EQ(RemoveInotifyWatches(), 0);
  EXPECT_GE(::inotify_add_watch(a, folders[0].c_str(), IN_CREATE), 0);
  EXPECT_EQ(WatchCount(a), 1);

  for (const int fd : {a, b, pipeFds[0], pipeFds[1]}) ::close(fd);
  std::filesystem::remove_all(root);
}

// The watches GIO makes for its lookups are the ones found and removed.
TEST(GioWatchesTest, FindsTheWatchesGioMakes) {
  ASSERT_EQ(World().problem(), "");
  GioWorkspace workspace;
  ASSERT_TRUE(workspace.DefaultApplicationForTypes({"audio/mpeg"}).has_value());
  const int watches = AllWatches();
  ASSERT_GT(watches, 0) << "GIO made no watch: nothing here would hold up an exit";

  EXPECT_EQ(RemoveInotifyWatches(), watches);
  EXPECT_EQ(AllWatches(), 0);
}

}  // namespace
}  // namespace zv::gio
