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
#include "catalogue/sqlite/sqlite_status.h"

namespace zv::catalogue {
namespace {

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

Status SqliteCatalogue::MakeSchema() {
  // Someone else may have made it meanwhile; the transaction decides.
  ZV_ASSIGN_OR_RETURN(const int now, ReadSchema());
  if (now != 0) return Status::Ok();
  ZV_ASSIGN_OR_RETURN(Stmt any, Prepare("SELECT count(*) FROM sqlite_master"));
  if (sqlite3_step(any.get()) != SQLITE_ROW) return Failure("can't read the catalogue's tables");
  if (sqlite3_column_int(any.get(), 0) != 0) {
    return ProblemStatus(Problem::kNotCatalogue, "it isn't a music catalogue");
  }
  any.reset();
  for (const char* tables :
       {kSchema, RunIndex::kTables, RunIndex::kMergeTables, kKeyCountsTable, kCountChangesTable}) {
    ZV_RETURN_IF_ERROR(Exec(tables));
  }
  return WriteSchema();
}

Status SqliteCatalogue::UpgradeSchema() {
  // Another process may have upgraded it meanwhile.
  ZV_ASSIGN_OR_RETURN(const int now, ReadSchema());
  if (now == kSchemaVersion) return Status::Ok();
  if (now < 3) {
    // The counts of the entries already indexed.
    std::vector<uint32_t> counts(kKeyGroups, 0);
    ZV_ASSIGN_OR_RETURN(Stmt all, Prepare("SELECT hash FROM landmarks"));
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
      const uint64_t group =
          static_cast<uint64_t>(sqlite3_column_int64(all.get(), 0)) >> kCountShift;
      if (group < kKeyGroups && counts[group] < UINT32_MAX) ++counts[group];
    }
    if (rc != SQLITE_DONE) return Failure("can't read the index");
    all.reset();
    ZV_RETURN_IF_ERROR(Exec(kKeyCountsTable));
    ZV_RETURN_IF_ERROR(WriteKeyCounts(counts));
  }
  if (now < 4) ZV_RETURN_IF_ERROR(Exec(kCountChangesTable));
  if (now < 5) {
    ZV_RETURN_IF_ERROR(index_.UpgradeFromTable());
    return WriteSchema();
  }
  if (now == 5) ZV_RETURN_IF_ERROR(Exec(RunIndex::kUpgradeFromRowPerRecord));
  ZV_RETURN_IF_ERROR(Exec(RunIndex::kUpgradeToPacedMerges));
  ZV_RETURN_IF_ERROR(Exec(RunIndex::kMergeTables));
  if (now == 5) ZV_RETURN_IF_ERROR(index_.StoreHeldRunsInRecords());
  return WriteSchema();
}

}  // namespace zv::catalogue
