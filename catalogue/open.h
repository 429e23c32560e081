// Finding and opening the catalogue: where it lives by default, and the one
// factory that opens it by its location, a path for an SQLite file or a
// connection string for a PostgreSQL server.
//
// Threads: any thread; each catalogue opened is then used by one thread at
// a time.
#ifndef ZV_CATALOGUE_OPEN_H_
#define ZV_CATALOGUE_OPEN_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalogue/catalogue.h"

namespace zv::catalogue {

// The value of an environment variable, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Where the catalogue lives: $ZV_CATALOGUE when set and not empty, else
// $XDG_DATA_HOME/zv/catalogue.sqlite (when absolute), else
// ~/.local/share/zv/catalogue.sqlite, with the home folder from $HOME when
// it is absolute, else from the user database. Empty when none of them
// gives a place (never a path relative to the working folder by accident).
// The variables are read through `env`.
std::string DefaultCataloguePath(const EnvLookup& env);

// True when `location` names a server rather than a file: a "postgresql://"
// or "postgres://" URI, or the keyword form whose first keyword is one libpq
// knows ("host=... dbname=...", "service=...").
bool IsConnectionString(const std::string& location);

// Opens the catalogue at `location`: the PostgreSQL catalogue of a
// connection string, else the SQLite file at that path. A failure's kind
// (ProblemOf) is as each store's Open documents.
StatusOr<std::unique_ptr<Catalogue>> OpenCatalogue(const std::string& location,
                                                   Catalogue::Mode mode);

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_OPEN_H_
