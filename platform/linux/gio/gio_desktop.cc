/*
 * Works out which application ID a .desktop file answers to and whether the file can serve as a
 * default opener. PlaceOf derives candidate IDs from the file's position below the application
 * folders, then asks GIO which file each ID really loads, since a file in an earlier folder can
 * take the same ID. CheckDesktopFile is independent of that: it reads the file itself and returns
 * the first reason it can't be used, or nothing.
 */
#include "platform/linux/gio/gio_desktop.h"

#include <gio/gdesktopappinfo.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/linux/gio/gio_util.h"

namespace zv::gio {
namespace {

// Compares device and inode after following links, so links and different spellings of one file
// match. A path that can't be examined matches nothing.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<std::string> RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  // realpath allocated the string with malloc, so it takes free and not g_free.
  std::free(real);
  return out;
}

// The paths to compare: as given, and with links resolved when different.
std::vector<std::string> Spellings(const std::string& path) {
  std::vector<std::string> out{path};
  // A path that can't be resolved, such as a folder that doesn't exist, keeps just the spelling
  // given.
  if (auto real = RealPath(path); real && *real != path) out.push_back(*real);
  return out;
}

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

std::vector<std::string> ApplicationFolders() {
  // Built as GIO builds its paths (no doubled separators).
  auto under = [](const gchar* dir) {
    OwnedChars path(g_build_filename(dir, "applications", nullptr));
    return Text(path.get());
  };
  // The user's folder comes before the system ones, the order in which GIO looks IDs up.
  std::vector<std::string> folders{under(g_get_user_data_dir())};
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
    folders.push_back(under(*dir));
  }
  return folders;
}

// Gives the desktop ID of a path below a folder, with subfolders joined by dashes:
// /usr/share/applications/kde/a.desktop below /usr/share/applications becomes kde-a.desktop. It
// works on the text alone and doesn't touch the disk.
std::optional<std::string> IdBelow(const std::string& path, const std::string& folder) {
  std::string prefix = folder;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  // The closing slash keeps /x/applications-old/a.desktop from counting as below /x/applications.
  prefix += '/';
  // The length test also guarantees a non-empty ID, which id.back() below relies on.
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
    return std::nullopt;
  }
  std::string id = path.substr(prefix.size());
  if (id.find("//") != std::string::npos || id.back() == '/') return std::nullopt;
  for (char& c : id) {
    if (c == '/') c = '-';
  }
  return id;
}

// Tries each spelling of the file against each spelling of each folder. If
// /usr/share/applications/a.desktop is given but the user's folder has its own a.desktop, the ID
// loads the user's file, which is reported in hiddenBy with the ID in hiddenId.
DesktopPlace PlaceOf(const std::string& path) {
  DesktopPlace place;
  const auto paths = Spellings(path);
  for (const std::string& folder : ApplicationFolders()) {
    for (const std::string& f : Spellings(folder)) {
      for (const std::string& p : paths) {
        auto id = IdBelow(p, f);
        if (!id) continue;
        Owned<GDesktopAppInfo> info(g_desktop_app_info_new(id->c_str()));
        if (!info) continue;
        const std::string resolved = Text(g_desktop_app_info_get_filename(info.get()));
        if (SameFile(resolved, path)) {
          place.id = *id;
          // An ID that does load this file outweighs a conflict found earlier under another folder
          // or spelling.
          place.hiddenBy.clear();
          place.hiddenId.clear();
          return place;
        }
        // Only the first conflict is kept, and the search goes on because a later ID may still
        // lead to the file.
        if (place.hiddenBy.empty()) {
          place.hiddenBy = resolved;
          place.hiddenId = *id;
        }
      }
    }
  }
  return place;
}

std::optional<platform::Error> CheckDesktopFile(const std::string& path) {
  const std::string suffix = ".desktop";
  // With <=, a file named just ".desktop" and given without a folder is rejected too.
  if (path.size() <= suffix.size() ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return platform::Error{-1,
                           Quoted(path) + " isn't a desktop file (its name must end in .desktop)"};
  }
  OwnedKeyFile file(g_key_file_new());
  GError* raw = nullptr;
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, &raw)) {
    OwnedError error(raw);
    return FromGError(error.get(), "can't read " + Quoted(path) + " as a desktop file");
  }
  const char* group = G_KEY_FILE_DESKTOP_GROUP;
  if (!g_key_file_has_group(file.get(), group)) {
    return platform::Error{-1, Quoted(path) + " isn't a desktop file (no [Desktop Entry] group)"};
  }
  OwnedChars type(g_key_file_get_string(file.get(), group, G_KEY_FILE_DESKTOP_KEY_TYPE, nullptr));
  if (Text(type.get()) != G_KEY_FILE_DESKTOP_TYPE_APPLICATION) {
    return platform::Error{-1, Quoted(path) + " isn't an application (its Type isn't Application)"};
  }
  // A missing key reads as false, so only an explicit Hidden=true is refused.
  if (g_key_file_get_boolean(file.get(), group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr)) {
    return platform::Error{-1, Quoted(path) + " is a hidden application (Hidden=true)"};
  }
  // A default opener must be able to start a program for the file.
  OwnedChars tryExec(g_key_file_get_string(file.get(), group, "TryExec", nullptr));
  // An empty TryExec counts as absent.
  if (tryExec && *tryExec != '\0') {
    OwnedChars found(g_find_program_in_path(tryExec.get()));
    if (!found) {
      return platform::Error{-1, Quoted(path) + " can't be used: its TryExec program " +
                                     Quoted(tryExec.get()) + " isn't installed"};
    }
  }
  OwnedChars exec(g_key_file_get_string(file.get(), group, "Exec", nullptr));
  if (!exec || *exec == '\0') {
    // An application that is started over D-Bus needs no Exec line.
    if (!g_key_file_get_boolean(file.get(), group, "DBusActivatable", nullptr)) {
      return platform::Error{-1, Quoted(path) + " can't launch anything: it has no Exec line"};
    }
  } else {
    gchar** argv = nullptr;
    GError* raw = nullptr;
    // Splits by shell quoting rules, so "/opt/My App/run" %U in quotes gives /opt/My App/run as
    // the program. Success guarantees at least one argument, so argv[0] exists.
    if (!g_shell_parse_argv(exec.get(), nullptr, &argv, &raw)) {
      OwnedError error(raw);
      return FromGError(error.get(), Quoted(path) + " can't be used: its Exec line can't be read");
    }
    // Copied because g_strfreev releases the whole array.
    const std::string program = argv[0];
    g_strfreev(argv);
    OwnedChars found(g_find_program_in_path(program.c_str()));
    if (!found) {
      return platform::Error{
          -1, Quoted(path) + " can't be used: its program " + Quoted(program) + " isn't installed"};
    }
  }
  // GIO has the last word. The checks above come first because a null result here carries no
  // reason, while they can name the program that is missing.
  Owned<GDesktopAppInfo> info(g_desktop_app_info_new_from_keyfile(file.get()));
  if (!info) {
    return platform::Error{
        -1, Quoted(path) + " can't be used: its program (Exec or TryExec) isn't installed"};
  }
  return std::nullopt;
}

}  // namespace zv::gio
