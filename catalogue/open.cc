#include "catalogue/open.h"

#include <pwd.h>
#include <unistd.h>

#include "catalogue/postgres/pg_catalogue.h"
#include "catalogue/sqlite_catalogue.h"

namespace zv::catalogue {

std::string DefaultCataloguePath(const EnvLookup& env) {
  const std::string explicitPath = env("ZV_CATALOGUE").value_or("");
  if (!explicitPath.empty()) return explicitPath;
  const std::string data = env("XDG_DATA_HOME").value_or("");
  std::string base;
  if (!data.empty() && data[0] == '/') {
    base = data;
  } else {
    const std::string home = env("HOME").value_or("");
    std::string folder = !home.empty() && home[0] == '/' ? home : "";
    if (folder.empty()) {
      if (const passwd* user = getpwuid(getuid()); user && user->pw_dir && *user->pw_dir == '/') {
        folder = user->pw_dir;
      }
    }
    if (folder.empty()) return "";
    base = folder + "/.local/share";
  }
  return base + "/zv/catalogue.sqlite";
}

std::unique_ptr<Catalogue> OpenCatalogue(const std::string& location, Catalogue::Mode mode,
                                         std::string* error, Problem* problem) {
  if (IsConnectionString(location)) return PgCatalogue::Open(location, mode, error, problem);
  return SqliteCatalogue::Open(location, mode, error, problem);
}

}  // namespace zv::catalogue
