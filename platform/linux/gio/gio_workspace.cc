/*
 * Answers questions about content types and default applications through GIO, and changes the
 * defaults. An extension becomes a made-up file name, which GIO maps to a type or, failing that,
 * the glob table maps to several. Lookups go from types to a desktop file's path, and from such a
 * path to its ID. A change runs on a detached thread, where each check must pass before the user's
 * defaults are written. The process shares one workspace, and creating it also registers the watch
 * removal at exit.
 */
#include "platform/linux/gio/gio_workspace.h"

#include <gio/gdesktopappinfo.h>

#include <thread>
#include <utility>

#include "platform/linux/gio/gio_desktop.h"
#include "platform/linux/gio/gio_globs.h"
#include "platform/linux/gio/gio_mimeapps.h"
#include "platform/linux/gio/gio_util.h"
#include "platform/linux/gio/gio_watches.h"
#include "platform/runtime.h"

namespace zv::gio {
namespace {

constexpr char kGenericData[] = "application/octet-stream";
constexpr char kDesktopSuffix[] = ".desktop";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// Rejects the generic type itself and types that don't descend from it, such as inode/directory,
// which describes a folder and not file contents.
bool KnownData(const std::string& type) {
  return !g_content_type_is_unknown(type.c_str()) &&
         g_content_type_is_a(type.c_str(), kGenericData);
}

bool SoundOrPicture(const std::string& type) {
  return type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0;
}

// The desktop file of the application that opens `type`, or none.
std::optional<std::string> DefaultFileFor(const std::string& type) {
  Owned<GAppInfo> info(g_app_info_get_default_for_type(type.c_str(), FALSE));
  // Only a GDesktopAppInfo has a file name to ask for, so the type is checked before the cast.
  if (!info || !G_IS_DESKTOP_APP_INFO(info.get())) return std::nullopt;
  const char* path = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info.get()));
  if (path == nullptr) return std::nullopt;
  return std::string(path);
}

}  // namespace

std::vector<std::string> GioWorkspace::ContentTypesForExtension(const std::string& ext) {
  // An extension never holds a folder separator.
  if (ext.find('/') != std::string::npos) return {};
  const std::string name = "file." + ext;
  gboolean uncertain = FALSE;
  // Only the name is passed, with no file contents, so nothing has to exist on disk: "mp3" is
  // looked up as "file.mp3".
  OwnedChars guess(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  const std::string type = Text(guess.get());
  if (!type.empty() && !uncertain && KnownData(type)) return {type};

  // GIO can't choose: every sound or video type the best globs name.
  std::vector<std::string> types;
  for (const auto& candidate : BestGlobTypes(name)) {
    // For "file.ts" the globs can name text/vnd.trolltech.linguist and video/mp2t; only the second
    // is kept. The order of the globs is preserved.
    if (SoundOrPicture(candidate) && KnownData(candidate)) types.push_back(candidate);
  }
  return types;
}

std::optional<std::string> GioWorkspace::DefaultApplicationForTypes(
    const std::vector<std::string>& types) {
  std::optional<std::string> location;
  for (const auto& type : types) {
    auto here = DefaultFileFor(type);
    // The first type has nothing to be compared with; each later one must give the same path. One
    // type without a default ends the search with none, and an empty list also gives none.
    if (!here || (location && *here != *location)) return std::nullopt;
    location = here;
  }
  return location;
}

std::optional<std::string> GioWorkspace::ApplicationIdentifier(const std::string& location) {
  std::string id = PlaceOf(location).id;
  const std::string suffix = kDesktopSuffix;
  // The length test comes first so that the subtraction can't wrap below zero; it also refuses an
  // ID that is nothing but the suffix. "kde-viewer.desktop" has 18 characters and is cut to the
  // first 10, "kde-viewer".
  if (id.size() <= suffix.size() || id.compare(id.size() - suffix.size(), suffix.size(), suffix)) {
    return std::nullopt;
  }
  id.resize(id.size() - suffix.size());
  return id;
}

void GioWorkspace::SetDefaultApplication(
    const std::string& application, const std::vector<std::string>& types,
    std::function<void(std::optional<platform::Error>)> completion) {
  // The write may block on a slow file system or another writer's lock; the
  // tool's wait bounds it.
  std::thread([application, types, completion = std::move(completion)] {
    // The result is delivered before the wake-up, so the main loop finds it when it looks again.
    completion(SetAndVerify(application, types));
    platform::GetRuntime().WakeMainLoop();  // the completion is in: end the wait slice
  }).detach();
}

std::optional<platform::Error> GioWorkspace::SetAndVerify(const std::string& application,
                                                          const std::vector<std::string>& types) {
  // Defaults for generic data would change the opener of every unknown file.
  if (types.empty()) {
    // An empty list would pass through the loop below unchecked, so it is refused here.
    return platform::Error{-1, "won't change the default opener of unknown content \"\""};
  }
  // All types are checked before anything is written: one bad type refuses the whole change,
  // leaving the good ones unset too.
  for (const auto& type : types) {
    if (type.empty() || g_content_type_is_unknown(type.c_str()) || type == kGenericData) {
      return platform::Error{-1,
                             "won't change the default opener of unknown content " + Quoted(type)};
    }
  }
  if (auto error = CheckDesktopFile(application)) return error;

  const DesktopPlace place = PlaceOf(application);
  // An empty ID has two causes with separate messages: another file with the same ID takes
  // precedence, or the path lies outside the application folders.
  if (place.id.empty()) {
    if (!place.hiddenBy.empty()) {
      return platform::Error{-1, Quoted(application) + " isn't used: " + place.hiddenBy +
                                     " has the same desktop-file ID " + place.hiddenId +
                                     " and comes first"};
    }
    std::string folders;
    for (const auto& folder : ApplicationFolders()) {
      folders += (folders.empty() ? "" : ", ") + folder;
    }
    return platform::Error{-1, Quoted(application) +
                                   " is outside the folders the desktop searches for "
                                   "applications (" +
                                   folders + ")"};
  }

  return SetUserDefaults(types, place.id);
}

}  // namespace zv::gio

namespace zv::platform {

// The workspace is built on the first call, and later calls return the same object. The static's
// initializer runs once even if threads race to it, so the exit hook is registered along with the
// object.
Workspace& GetWorkspace() {
  static Workspace* workspace = [] {
    // GIO's folder watches would hold up the tool's exit (gio_watches.h).
    gio::RemoveInotifyWatchesAtExit();
    return new gio::GioWorkspace();  // never destroyed
  }();
  return *workspace;
}

}  // namespace zv::platform
