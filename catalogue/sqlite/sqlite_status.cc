/*
 * Maps the last error of an SQLite connection to a Problem and carries it out in a Status with
 * SQLite's own text. SqliteFailure, SqlitePrepare and SqliteExec all take the kind from
 * SqliteProblem, which turns to file sizes only for an I/O error. Clean-up of a failed statement
 * or message comes after the Status is built.
 */
#include "catalogue/sqlite/sqlite_status.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace zv::catalogue {
namespace {

// Whether a write failed because the catalogue or its log reached the
// process's file-size limit (SQLite keeps no reliable errno for it: a
// write past the limit fails with EFBIG, which it reports as an I/O
// error).
bool NearSizeLimit(sqlite3* db) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const char* name = sqlite3_db_filename(db, "main");
  // A temporary or in-memory database has no file name, so there is nothing to measure.
  if (!name || !*name) return false;
  for (const std::string& file : {std::string(name), std::string(name) + "-wal"}) {
    struct stat st;
    // The refused write leaves the file short of the limit, hence the 64 KiB margin: with a limit
    // of 1048576, sizes from 983040 up count.
    if (stat(file.c_str(), &st) == 0 && static_cast<rlim_t>(st.st_size) + 65536 >= limit.rlim_cur) {
      return true;
    }
  }
  return false;
}

}  // namespace

void StmtFinalizer::operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }

Problem SqliteProblem(sqlite3* db) {
  // The low byte is the primary code; an extended one such as SQLITE_IOERR_WRITE (778) becomes
  // SQLITE_IOERR (10).
  switch (sqlite3_errcode(db) & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Problem::kBusy;
    case SQLITE_READONLY:
      return Problem::kReadOnly;
    case SQLITE_PERM:
    case SQLITE_AUTH:
    case SQLITE_CANTOPEN:
      return Problem::kDenied;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return Problem::kNotCatalogue;
    case SQLITE_FULL:
      return Problem::kDiskFull;
    case SQLITE_IOERR:
      return NearSizeLimit(db) ? Problem::kFileTooLarge : Problem::kOther;
    default:
      return Problem::kOther;
  }
}

Status SqliteFailure(sqlite3* db, const std::string& what) {
  return ProblemStatus(SqliteProblem(db), what + ": " + sqlite3_errmsg(db));
}

StatusOr<Stmt> SqlitePrepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    Status failure = ProblemStatus(SqliteProblem(db), sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return failure;
  }
  return Stmt(stmt);
}

Status SqliteExec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return Status::Ok();
  // The message is allocated by sqlite3_exec, ours to free, and may be null.
  Status failure = ProblemStatus(SqliteProblem(db), message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
  return failure;
}

}  // namespace zv::catalogue
