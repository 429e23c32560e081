// The file-name globs of the shared MIME database, read from the globs2
// files that update-mime-database writes in each mime folder
// ($XDG_DATA_HOME/mime first, then each $XDG_DATA_DIRS/mime), for the
// names GIO's guess leaves open: "file.ogg" is audio/ogg, video/ogg and
// more, all equally likely.
//
// Threads: any; the files are read once per process, on first use.
#ifndef ZV_PLATFORM_LINUX_GIO_GIO_GLOBS_H_
#define ZV_PLATFORM_LINUX_GIO_GIO_GLOBS_H_

#include <string>
#include <vector>

namespace zv::gio {

// The types whose globs match `name` best, in database order without
// repeats: the highest weight, then the longest pattern, as the database
// ranks globs. Patterns match case-insensitively unless marked
// case-sensitive; a type's "__NOGLOBS__" entry drops its globs from later
// folders. Empty when no glob matches.
std::vector<std::string> BestGlobTypes(const std::string& name);

}  // namespace zv::gio

#endif  // ZV_PLATFORM_LINUX_GIO_GIO_GLOBS_H_
