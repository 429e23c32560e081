/*
 * Maps an extension to one content type, a type to its default application and a desktop file to
 * its identifier, all through GIO. A change of default runs on a detached thread: it checks the
 * type and the desktop file, finds the file's ID, sets the default and then asks GIO who opens the
 * type now. Success is reported only if that answer is the requested ID; otherwise the error tries
 * to name the list that overrides it. Lookups hold no state of their own, and the process shares
 * one workspace.
 */
#include "platform/linux/gio_workspace.h"

#include <gio/gdesktopappinfo.h>

#include <thread>
#include <utility>

#include "platform/linux/gio_desktop.h"
#include "platform/linux/gio_util.h"
#include "platform/runtime.h"

namespace zv::gio {
namespace {

constexpr char kGenericData[] = "application/octet-stream";
constexpr char kDesktopSuffix[] = ".desktop";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The desktop-file ID of the application that opens `type`, or "".
std::string DefaultIdFor(const std::string& type) {
  Owned<GAppInfo> info(g_app_info_get_default_for_type(type.c_str(), FALSE));
  // Both a missing default and an application without an ID end up as "", which the caller treats
  // as no application.
  return info ? Text(g_app_info_get_id(info.get())) : "";
}

}  // namespace

std::optional<std::string> GioWorkspace::ContentTypeForExtension(const std::string& ext) {
  // An extension never holds a folder separator.
  if (ext.find('/') != std::string::npos) return std::nullopt;
  const std::string name = "file." + ext;
  gboolean uncertain = FALSE;
  OwnedChars type(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  // The guess rests on the name alone, so it can be uncertain when several types claim the
  // extension. The last test drops types that aren't file data, such as inode/directory.
  if (!type || uncertain || g_content_type_is_unknown(type.get()) ||
      !g_content_type_is_a(type.get(), kGenericData)) {
    return std::nullopt;
  }
  return Text(type.get());
}

std::optional<std::string> GioWorkspace::DefaultApplicationForType(const std::string& type) {
  Owned<GAppInfo> info(g_app_info_get_default_for_type(type.c_str(), FALSE));
  // Only a GDesktopAppInfo has a file name to ask for; another kind of GAppInfo counts as no
  // default.
  if (!info || !G_IS_DESKTOP_APP_INFO(info.get())) return std::nullopt;
  const char* path = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info.get()));
  if (path == nullptr) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> GioWorkspace::ApplicationIdentifier(const std::string& location) {
  std::string id = PlaceOf(location).id;
  const std::string suffix = kDesktopSuffix;
  // Checking the length first keeps the subtraction from wrapping on a short or empty ID.
  // "a.desktop" has 9 characters, the suffix 8, so "a" is left.
  if (id.size() <= suffix.size() || id.compare(id.size() - suffix.size(), suffix.size(), suffix)) {
    return std::nullopt;
  }
  id.resize(id.size() - suffix.size());
  return id;
}

void GioWorkspace::SetDefaultApplication(
    const std::string& application, const std::string& type,
    std::function<void(std::optional<platform::Error>)> completion) {
  // The write may block on a slow file system; the tool's wait bounds it.
  std::thread([application, type, completion = std::move(completion)] {
    completion(SetAndVerify(application, type));
    platform::GetRuntime().WakeMainLoop();  // the completion is in: end the wait slice
  }).detach();
}

std::optional<platform::Error> GioWorkspace::SetAndVerify(const std::string& application,
                                                          const std::string& type) {
  // Defaults for generic data would change the opener of every unknown file.
  if (type.empty() || g_content_type_is_unknown(type.c_str()) || type == kGenericData) {
    return platform::Error{-1,
                           "won't change the default opener of unknown content " + Quoted(type)};
  }
  if (auto error = CheckDesktopFile(application)) return error;

  const DesktopPlace place = PlaceOf(application);
  // Without an ID GIO couldn't find the application by name. The message tells apart a file hidden
  // by another with the same ID and one outside the searched folders.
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

  // GIO looks the application up by ID and not by path, which is why the place had to be resolved
  // first. NULL means that it found no usable desktop file under that ID.
  Owned<GDesktopAppInfo> info(g_desktop_app_info_new(place.id.c_str()));
  if (!info) {
    return platform::Error{-1, "can't load the application " + place.id};
  }
  GError* raw = nullptr;
  if (!g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), type.c_str(), &raw)) {
    // A failed call hands over the GError, which is freed on leaving this block, after its message
    // has been copied into the result.
    OwnedError error(raw);
    return FromGError(error.get(), "can't make " + place.id + " the default for " + type);
  }

  // A successful write isn't proof of a change: another mimeapps.list with higher precedence can
  // still decide the type. Reading the default back reveals that.
  const std::string now = DefaultIdFor(type);
  if (now == place.id) return std::nullopt;
  const std::string opener = now.empty() ? "no application" : now;
  // When a list that overrides the change is found, the message gives its path and the value it
  // sets. Otherwise it can only name the present opener, or "no application".
  if (auto list = FindOverridingList(type)) {
    return platform::Error{-1, "the change didn't take effect: " + list->path +
                                   " overrides it and makes " + list->value + " the default for " +
                                   type};
  }
  return platform::Error{
      -1, "the change didn't take effect: " + opener + " is still the default for " + type};
}

}  // namespace zv::gio

namespace zv::platform {

Workspace& GetWorkspace() {
  // Created on the first call and shared by later ones; the language guarantees a single
  // initialization even if threads call at once.
  static Workspace* workspace = new gio::GioWorkspace();  // never destroyed
  return *workspace;
}

}  // namespace zv::platform
