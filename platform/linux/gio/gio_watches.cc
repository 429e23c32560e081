/*
 * Walks the process's open descriptors in /proc, picks the inotify ones, reads their watch numbers
 * from fdinfo and removes the watches one by one. Both lists are complete before they are acted
 * on, so no /proc listing is read while it changes. The exit hook is registered once per process
 * and runs the same removal, which can also be called directly and repeated.
 */
#include "platform/linux/gio/gio_watches.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zv::gio {
namespace {

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// A descriptor number as /proc/self/fd names it, or -1 ("." and "..").
int DescriptorNumber(const char* name) {
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(name, &end, 10);
  if (end == name || *end != '\0' || errno != 0 || number < 0 || number > INT_MAX) return -1;
  return static_cast<int>(number);
}

bool IsInotify(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[64];
  // readlink() writes no terminator, so one byte is held back for it. A longer target is cut short
  // and simply fails the comparison.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strcmp(target, "anon_inode:inotify") == 0;
}

// The watch descriptors of inotify descriptor `fd` ("inotify wd:<hex> ..."
// lines of its fdinfo).
std::vector<int> WatchesOf(int fd) {
  std::vector<int> watches;
  const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
  std::unique_ptr<std::FILE, CloseFile> file(std::fopen(info.c_str(), "re"));
  if (!file) return watches;
  char line[512];
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    unsigned int wd = 0;
    // The number is hexadecimal: "inotify wd:1f" gives 31. Lines that start otherwise match
    // nothing and are skipped.
    if (std::sscanf(line, "inotify wd:%x", &wd) == 1) watches.push_back(static_cast<int>(wd));
  }
  return watches;
}

void RemoveAtExit() { RemoveInotifyWatches(); }

}  // namespace

int RemoveInotifyWatches() {
  // Descriptors first, then the watches: the folder's own descriptor is
  // closed before anything is removed.
  std::vector<int> descriptors;
  {
    std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/fd"));
    if (!dir) return 0;
    const int own = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
      const int fd = DescriptorNumber(entry->d_name);
      // The listing includes the descriptor opendir() made for it, which is closed when this block
      // ends.
      if (fd >= 0 && fd != own) descriptors.push_back(fd);
    }
  }
  int removed = 0;
  for (const int fd : descriptors) {
    if (!IsInotify(fd)) continue;
    for (const int wd : WatchesOf(fd)) {
      if (::inotify_rm_watch(fd, wd) == 0) ++removed;
    }
  }
  return removed;
}

void RemoveInotifyWatchesAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(RemoveAtExit); });
}

}  // namespace zv::gio
