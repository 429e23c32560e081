// The catalogue file's schema: the tables of a new catalogue, and the
// upgrades of older schemas in place (see kSchemaVersion in
// sqlite_catalogue.h for what each version changed). Both run inside the
// transaction Open starts, so another process that makes or upgrades the
// same file meanwhile is seen, and a failure leaves the file as it was.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/sqlite/sqlite_catalogue.h"

namespace zv::catalogue {
namespace {

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

const char* kSchema =
    "CREATE TABLE tracks ("
    "  id INTEGER PRIMARY KEY,"
    "  path TEXT NOT NULL UNIQUE,"
    "  content_hash TEXT NOT NULL,"
    "  title TEXT NOT NULL,"
    "  artist TEXT NOT NULL,"
    "  isrc TEXT NOT NULL,"
    "  genres TEXT NOT NULL,"
    "  duration REAL NOT NULL,"
    "  landmarks INTEGER NOT NULL,"
    "  hashes BLOB NOT NULL,"
    "  loudness BLOB NOT NULL);";

// The key counts: one row, kKeyGroups counts as unsigned LEB128 numbers.
const char* kKeyCountsTable =
    "CREATE TABLE key_counts ("
    "  id INTEGER PRIMARY KEY CHECK (id = 1),"
    "  counts BLOB NOT NULL);";

// Changes of the key counts since they were last written: one row per
// change of the index, each a list of (group - previous group, change)
// pairs, the group as an unsigned and the change as a zigzag LEB128
// number, groups ascending.
const char* kCountChangesTable =
    "CREATE TABLE key_count_changes ("
    "  id INTEGER PRIMARY KEY,"
    "  changes BLOB NOT NULL);";

}  // namespace

bool SqliteCatalogue::MakeSchema(std::string* e) {
  // Someone else may have made it meanwhile; the transaction decides.
  int now = 0;
  if (!ReadSchema(&now, e)) return false;
  if (now != 0) return true;
  Stmt any(Prepare("SELECT count(*) FROM sqlite_master", e));
  if (!any || sqlite3_step(any.get()) != SQLITE_ROW) return false;
  if (sqlite3_column_int(any.get(), 0) != 0) {
    problem_ = Problem::kNotCatalogue;
    *e = "it isn't a music catalogue";
    return false;
  }
  any.reset();
  return Exec(kSchema, e) && Exec(RunIndex::kTables, e) && Exec(kKeyCountsTable, e) &&
         Exec(kCountChangesTable, e) && WriteSchema(e);
}

bool SqliteCatalogue::UpgradeSchema(std::string* e) {
  // Another process may have upgraded it meanwhile.
  int now = 0;
  if (!ReadSchema(&now, e)) return false;
  if (now == kSchemaVersion) return true;
  if (now < 3) {
    // The counts of the entries already indexed.
    std::vector<uint32_t> counts(kKeyGroups, 0);
    Stmt all(Prepare("SELECT hash FROM landmarks", e));
    if (!all) return false;
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
      const uint64_t group =
          static_cast<uint64_t>(sqlite3_column_int64(all.get(), 0)) >> kCountShift;
      if (group < kKeyGroups && counts[group] < UINT32_MAX) ++counts[group];
    }
    if (rc != SQLITE_DONE) return Fail("can't read the index", e);
    all.reset();
    if (!Exec(kKeyCountsTable, e) || !WriteKeyCounts(counts, e)) {
      return false;
    }
  }
  if (now < 4 && !Exec(kCountChangesTable, e)) return false;
  if (now == 5) {
    if (!Exec(RunIndex::kUpgradeFromRowPerRecord, e)) return false;
    if (Status s = index_.StoreHeldRunsInRecords(); !s.ok()) {
      NoteProblem();
      *e = s.message();
      return false;
    }
  } else if (Status s = index_.UpgradeFromTable(); !s.ok()) {
    NoteProblem();
    *e = s.message();
    return false;
  }
  return WriteSchema(e);
}

}  // namespace zv::catalogue
