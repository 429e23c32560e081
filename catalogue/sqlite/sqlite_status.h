// The SQLite store's one translation of the database's failures into
// catalogue failures (a Status whose code is the Problem kind, see
// catalogue.h), made where the failure happens: the kind is read from the
// connection's last error at once, before any other call can change it.
// And the prepared statement that finalizes itself.
//
// Threads: as the connection given (one thread at a time).
#ifndef ZV_CATALOGUE_SQLITE_SQLITE_STATUS_H_
#define ZV_CATALOGUE_SQLITE_SQLITE_STATUS_H_

#include <memory>
#include <string>

#include "catalogue/catalogue.h"
#include "common/status.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zv::catalogue {

struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const;
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The kind of the failure `db` last reported (a write past the process's
// file-size limit, which SQLite reports as an I/O error, is kFileTooLarge).
Problem SqliteProblem(sqlite3* db);

// The failure of `what` that `db` just reported: "<what>: <SQLite's
// message>", of its kind.
Status SqliteFailure(sqlite3* db, const std::string& what);

// `sql` prepared on `db`; a failure's message is SQLite's.
StatusOr<Stmt> SqlitePrepare(sqlite3* db, const char* sql);

// Runs `sql` (one or more statements without results); a failure's message
// is SQLite's.
Status SqliteExec(sqlite3* db, const char* sql);

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_SQLITE_SQLITE_STATUS_H_
