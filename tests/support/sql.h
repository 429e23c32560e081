// Runs SQL on a database file outside the code under test: what a test
// does to make a catalogue older, damaged or foreign. Header only, so the
// test support library needs no SQLite; link SQLite where it is included.
#ifndef ZV_TESTS_SUPPORT_SQL_H_
#define ZV_TESTS_SUPPORT_SQL_H_

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace zv::testing {

// Runs `sql` (one or more statements) on the database at `path`.
inline ::testing::AssertionResult RunSql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return ::testing::AssertionFailure() << "can't open " << path << ": " << why;
  }
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
  const std::string why = message ? message : "";
  sqlite3_free(message);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return ::testing::AssertionFailure() << sql << ": " << why;
  return ::testing::AssertionSuccess();
}

}  // namespace zv::testing

#endif  // ZV_TESTS_SUPPORT_SQL_H_
