// Desktop files as the GIO backend of the workspace sees them: whether a
// path is a usable application desktop file, which desktop-file ID it has
// among the folders the desktop searches, and which desktop-specific
// mimeapps list names a default for a type.
//
// The search folders are "applications" under $XDG_DATA_HOME and under each
// folder of $XDG_DATA_DIRS, as GLib reads them (once per process). A file's
// ID is its path below such a folder with '/' turned into '-'
// ("kde/x.desktop" is "kde-x.desktop"); the same ID in an earlier folder
// hides later ones.
//
// Threads: any thread; GIO locks its own caches.
#ifndef ZV_PLATFORM_LINUX_GIO_GIO_DESKTOP_H_
#define ZV_PLATFORM_LINUX_GIO_GIO_DESKTOP_H_

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zv::gio {

// The application folders in search order.
std::vector<std::string> ApplicationFolders();

// The ID `path` has below `folder` (both taken literally, no file access):
// none unless `path` lies strictly inside `folder`.
std::optional<std::string> IdBelow(const std::string& path, const std::string& folder);

// Where a desktop file stands among the search folders.
struct DesktopPlace {
  std::string id;        // its ID ("org.example.Player.desktop") when GIO resolves that ID to it
  std::string hiddenBy;  // else, when its ID resolves to another file: that file
  std::string hiddenId;  // ... and the ID they share
};
// Finds the place of the file at `path` (symbolic links followed on both
// sides). Both fields empty: the file is outside the search folders, or is
// not a usable application there.
DesktopPlace PlaceOf(const std::string& path);

// None when `path` is a readable desktop file of an application that can
// open files (an Application entry, not hidden, with an Exec line unless it
// is started over D-Bus, its TryExec and Exec programs installed); else an
// error that says what is wrong with it.
std::optional<platform::Error> CheckDesktopFile(const std::string& path);

}  // namespace zv::gio

#endif  // ZV_PLATFORM_LINUX_GIO_GIO_DESKTOP_H_
