// A private freedesktop world for tests of the GIO workspace: temporary
// XDG folders, a real MIME database built by update-mime-database from the
// system's shared-mime-info package file, fixture desktop files indexed by
// update-desktop-database, and the environment that points a process at it
// (no D-Bus session, local VFS only, no current desktop unless asked).
//
// Layout under one temporary folder:
//   home/                 HOME
//   data/applications/    XDG_DATA_HOME: the user's applications
//   config/               XDG_CONFIG_HOME: mimeapps.list lives here
//   etc/                  XDG_CONFIG_DIRS (empty, keeps the machine's out)
//   sys/mime/, sys/applications/   XDG_DATA_DIRS
//   elsewhere/            outside every search folder
//
// Header-only so that unit tests of the backend and process-level tests can
// both use it. Failures to build the world are test failures (gtest ASSERTs
// cannot be used in constructors, so Ready() reports them).
#ifndef ZV_TESTS_HANDLERS_FREEDESKTOP_FIXTURE_H_
#define ZV_TESTS_HANDLERS_FREEDESKTOP_FIXTURE_H_

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace zv::testing {

// The full path of program `name` found on PATH, or "".
inline std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

class FreedesktopWorld {
 public:
  FreedesktopWorld() {
    namespace fs = std::filesystem;
    for (const char* sub : {"home", "data/applications", "config", "etc", "sys/mime/packages",
                            "sys/applications", "elsewhere", "run"}) {
      fs::create_directories(File(sub));
    }
    ::chmod(File("run").c_str(), 0700);

    // The system's shared-mime-info package, found where the XDG base
    // folders say (their standard default when unset).
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::istringstream list(dirs != nullptr && *dirs != '\0' ? dirs
                                                             : "/usr/local/share:/usr/share");
    std::string dir, package;
    while (package.empty() && std::getline(list, dir, ':')) {
      const std::string candidate = dir + "/mime/packages/freedesktop.org.xml";
      if (fs::exists(candidate)) package = candidate;
    }
    if (package.empty()) {
      problem_ = "no shared-mime-info package (freedesktop.org.xml) found";
      return;
    }
    fs::copy_file(package, File("sys/mime/packages/freedesktop.org.xml"));
    if (!RunQuietly("update-mime-database", {File("sys/mime")})) return;
  }

  // Empty when the world was built; else what went wrong.
  const std::string& problem() const { return problem_; }

  std::string File(const std::string& relative) const { return dir_.path() + "/" + relative; }
  std::string UserApps() const { return File("data/applications"); }
  std::string SystemApps() const { return File("sys/applications"); }
  std::string ConfigHome() const { return File("config"); }

  // Writes a desktop file `folder`/`name` for a program that exists (true),
  // opening `mimeTypes`; `extra` lines go into the entry. Returns its path.
  std::string AddApp(const std::string& folder, const std::string& name,
                     const std::string& mimeTypes, const std::string& extra = "") const {
    std::filesystem::create_directories(std::filesystem::path(folder + "/" + name).parent_path());
    const std::string path = folder + "/" + name;
    WriteText(path, "[Desktop Entry]\nType=Application\nName=" + name +
                        "\nExec=true %U\nMimeType=" + mimeTypes + "\n" + extra);
    return path;
  }

  // Rebuilds mimeinfo.cache of an applications folder (GIO learns MimeType=
  // only from it).
  bool IndexApps(const std::string& folder) {
    return RunQuietly("update-desktop-database", {folder});
  }

  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  // The environment of a process that lives in this world.
  ChildOptions Options(std::optional<std::string> currentDesktop = std::nullopt) const {
    ChildOptions options;
    options.stdinPipe = false;
    options.env["HOME"] = File("home");
    options.env["XDG_DATA_HOME"] = File("data");
    options.env["XDG_CONFIG_HOME"] = File("config");
    options.env["XDG_CONFIG_DIRS"] = File("etc");
    options.env["XDG_DATA_DIRS"] = File("sys");
    options.env["XDG_CACHE_HOME"] = File("home/.cache");
    options.env["XDG_RUNTIME_DIR"] = File("run");
    options.env["XDG_CURRENT_DESKTOP"] = currentDesktop;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    options.env["GIO_USE_VFS"] = "local";
    return options;
  }

  // Puts Options() into this process's own environment (for in-process
  // tests, before the first GIO call).
  void Enter() const {
    for (const auto& [name, value] : Options().env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  bool RunQuietly(const std::string& program, const std::vector<std::string>& args) {
    const std::string path = FindOnPath(program);
    if (path.empty()) {
      problem_ = program + " is not installed";
      return false;
    }
    ChildOptions options = Options();
    options.env["PKGSYSTEM_ENABLE_FSYNC"] = "0";  // a throw-away database needs no fsync
    auto result = RunTool(path, args, options);
    if (!result.exit.exited || result.exit.status != 0) {
      problem_ = program + " failed: " + result.err;
      return false;
    }
    return true;
  }

  TempDir dir_;
  std::string problem_;
};

}  // namespace zv::testing

#endif  // ZV_TESTS_HANDLERS_FREEDESKTOP_FIXTURE_H_
