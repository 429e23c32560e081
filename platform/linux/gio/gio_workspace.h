// The workspace on GIO, over the freedesktop databases: shared-mime-info for
// content types, desktop files for applications, mimeapps.list for default
// openers.
//
// - A content type is GIO's guess for a file named "file.{ext}". When GIO
//   can't choose because the extension's best globs name several types
//   ("ogg"), the extension has all of those that are audio or video types.
//   Otherwise an unknown or uncertain guess, or a type that is not data, is
//   no type (so application/octet-stream never comes out).
// - An application's location is its desktop file's path; its identifier is
//   its desktop-file ID without ".desktop". Several types have a location
//   when GIO gives all of them the same default.
// - A set takes the path of a desktop file inside the folders the desktop
//   searches that can launch a program, edits the user's mimeapps.list for
//   all the types at once (gio_mimeapps.h), then reads the default back: a
//   change that did not take effect is reported as failed, with the reason.
// - The process's workspace (GetWorkspace) removes GIO's inotify watches
//   when the process exits (gio_watches.h), so the exit is not held up.
//
// Threads: the Workspace calls come from the main thread. A set runs on a
// worker thread of its own, which calls the completion when done.
#ifndef ZV_PLATFORM_LINUX_GIO_GIO_WORKSPACE_H_
#define ZV_PLATFORM_LINUX_GIO_GIO_WORKSPACE_H_

#include "platform/workspace.h"

namespace zv::gio {

class GioWorkspace final : public platform::Workspace {
 public:
  std::vector<std::string> ContentTypesForExtension(const std::string& ext) override;
  std::optional<std::string> DefaultApplicationForTypes(
      const std::vector<std::string>& types) override;
  std::optional<std::string> ApplicationIdentifier(const std::string& location) override;
  void SetDefaultApplication(
      const std::string& application, const std::vector<std::string>& types,
      std::function<void(std::optional<platform::Error>)> completion) override;

  // The whole change, on the calling thread: checks the desktop file and the
  // types, sets the defaults, reads them back. None when the change took
  // effect.
  static std::optional<platform::Error> SetAndVerify(const std::string& application,
                                                     const std::vector<std::string>& types);
};

}  // namespace zv::gio

#endif  // ZV_PLATFORM_LINUX_GIO_GIO_WORKSPACE_H_
