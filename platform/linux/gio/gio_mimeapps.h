// The user's mimeapps.list ($XDG_CONFIG_HOME/mimeapps.list) as the GIO
// backend of the workspace changes it: a line-preserving edit of the file,
// serialised between processes, written atomically, and read back.
//
// GIO's own writer loads the file into a key file and writes the key file
// back: it drops what the key file does not keep (translations for other
// languages, spacing) and replaces a file it can't parse with one holding
// only the new entry. Here only the lines of the changed keys are touched;
// every other byte stays. The changes are the ones GIO's writer makes for a
// new default: [Default Applications] names the application, [Added
// Associations] lists it, [Removed Associations] no longer does.
//
// Threads: any thread; each call works on its own data. Processes are
// serialised by an advisory lock (flock) on ".mimeapps.list.lock" beside the
// file, held from the read to the read-back.
#ifndef ZV_PLATFORM_LINUX_GIO_GIO_MIMEAPPS_H_
#define ZV_PLATFORM_LINUX_GIO_GIO_MIMEAPPS_H_

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zv::gio {

// The first line of a key file that GLib can't read.
struct BadLine {
  size_t number = 0;   // 1-based
  std::string reason;  // GLib's message
};
// None when GLib reads all of `text`.
std::optional<BadLine> FindBadLine(const std::string& text);

// `text` (a readable key file) changed so that `id` is the default of
// `type`, as GIO's writer would change it, with every other line kept:
// - [Default Applications]: `type`={id}; keys that are aliases of `type`
//   get the same value (GIO merges them, and an earlier alias would win);
// - when the default changed: `id` is added at the end of `type`'s list in
//   [Added Associations];
// - `id` is taken out of `type`'s list in [Removed Associations] (the key
//   goes when its list becomes empty).
// A key that was given several times keeps its last line (the one readers
// use), changed; the earlier ones go. New keys go after the last key of
// their group, new groups at the end of the file.
std::string WithDefault(const std::string& text, const std::string& type, const std::string& id);

// Makes the application with desktop-file ID `id` the default of every type
// in `types` in the user's mimeapps.list, in one locked read-modify-write,
// then reads the lists back (still locked). None when the file now says so
// and no desktop-specific list ($XDG_CONFIG_HOME/{desktop}-mimeapps.list)
// overrides it; else the error, and a file that can't be read is left as it
// is (its line is named).
std::optional<platform::Error> SetUserDefaults(const std::vector<std::string>& types,
                                               const std::string& id);

}  // namespace zv::gio

#endif  // ZV_PLATFORM_LINUX_GIO_GIO_MIMEAPPS_H_
