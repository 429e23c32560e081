// zv-default-floor [COUNT]: the least a `zv-default set` of COUNT
// extensions (default 7) can cost with the tool's guarantees, as a yardstick
// for set_bench.py. It starts with the same libraries as zv-default (GIO),
// then replaces the user's mimeapps.list COUNT times the way the tool makes
// each extension's change durable: a temporary file beside it, written,
// flushed to disk, renamed over the list, the folder flushed. It writes the
// list's own text back and looks nothing up: no content type, no desktop
// file, no read-back, no lock.
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool Replace(const std::string& folder, const std::string& path, const std::string& text) {
  std::string temp = folder + "/.mimeapps.list.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = ::fsync(dir) == 0;
  ::close(dir);
  return synced;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 7;
  // Through GIO, as the tool finds it (this keeps GIO loaded).
  GFile* config = g_file_new_for_path(g_get_user_config_dir());
  gchar* folder = g_file_get_path(config);
  const std::string path = std::string(folder) + "/mimeapps.list";
  g_free(folder);
  g_object_unref(config);

  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
    std::fprintf(stderr, "zv-default-floor: can't read %s\n", path.c_str());
    return 1;
  }
  const std::string text(contents, length);
  g_free(contents);
  const std::string dir = path.substr(0, path.rfind('/'));
  for (int i = 0; i < count; ++i) {
    if (!Replace(dir, path, text)) {
      std::fprintf(stderr, "zv-default-floor: can't replace %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
