/*
 * Works out the default location from the environment, and opens a given location with the store
 * that its form selects. DefaultCataloguePath only builds a string; its result, when not empty,
 * can be passed to OpenCatalogue.
 */
#include "catalogue/open.h"

#include <pwd.h>
#include <unistd.h>

#include "catalogue/postgres/pg_catalogue.h"
#include "catalogue/sqlite/sqlite_catalogue.h"

namespace zv::catalogue {

std::string DefaultCataloguePath(const EnvLookup& env) {
  const std::string explicitPath = env("ZV_CATALOGUE").value_or("");
  // Unset and empty look the same here, so both fall through.
  if (!explicitPath.empty()) return explicitPath;
  const std::string data = env("XDG_DATA_HOME").value_or("");
  std::string base;
  if (!data.empty() && data[0] == '/') {
    base = data;
  } else {
    const std::string home = env("HOME").value_or("");
    std::string folder = !home.empty() && home[0] == '/' ? home : "";
    if (folder.empty()) {
      // getpwuid gives null when the user has no entry, and its result may be overwritten by a
      // later call, so the folder is copied at once.
      if (const passwd* user = getpwuid(getuid()); user && user->pw_dir && *user->pw_dir == '/') {
        folder = user->pw_dir;
      }
    }
    if (folder.empty()) return "";
    base = folder + "/.local/share";
  }
  return base + "/zv/catalogue.sqlite";
}

namespace {

// The store's catalogue, seen through the interface.
template <typename Store>
StatusOr<std::unique_ptr<Catalogue>> AsCatalogue(StatusOr<std::unique_ptr<Store>> opened) {
  if (!opened.ok()) return opened.status();
  // Ownership moves from the store's pointer to the interface's.
  return std::unique_ptr<Catalogue>(std::move(opened).value());
}

}  // namespace

StatusOr<std::unique_ptr<Catalogue>> OpenCatalogue(const std::string& location,
                                                   Catalogue::Mode mode) {
  if (IsConnectionString(location)) return AsCatalogue(PgCatalogue::Open(location, mode));
  return AsCatalogue(SqliteCatalogue::Open(location, mode));
}

}  // namespace zv::catalogue
