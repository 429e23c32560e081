// The SQLite store in one file: its statements, the transaction that stores
// a track (track row, run index, key counts, envelope) and its reads share
// the prepared statements and the connection's state. The schema and its
// upgrades are their own unit (sqlite_schema.cc).
#include "catalogue/sqlite/sqlite_catalogue.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "catalogue/index_rows.h"
#include "catalogue/sqlite/sqlite_status.h"
#include "catalogue/varint.h"
#include "common/utf8.h"

namespace zv::catalogue {
namespace {

// Keeps tracks and their index entries on one SQLite connection. Open reads the schema version and
// refuses, reads as is, or upgrades the catalogue accordingly; the result in schema_ later decides
// which tables lookups and counts read. Changes go through InTransaction: Put and Remove change
// the track rows at once, while index_ and countChanges_ gather the rest until CommitIndex writes
// it just before COMMIT. Nested calls join the transaction already open, so several Puts can share
// one commit. When a transaction fails, the state held in memory has to be dropped along with the
// database's changes.
constexpr char kGenreSeparator = '\x1f';

// A separator inside a genre is dropped, or the genre would come back from SplitGenres as two.
// Empty genres don't survive the round trip: Rock, an empty one and Pop are joined with two
// separators in a row, and SplitGenres skips the empty piece between them.
std::string JoinGenres(const std::vector<std::string>& genres) {
  std::string text;
  for (const auto& genre : genres) {
    if (!text.empty()) text += kGenreSeparator;
    for (char c : genre) {
      if (c != kGenreSeparator) text += c;
    }
  }
  return text;
}

std::vector<std::string> SplitGenres(const std::string& text) {
  std::vector<std::string> genres;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(kGenreSeparator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) genres.push_back(text.substr(start, end - start));
    // When no separator is left, end is the text's size, so start goes one past it and the loop
    // ends.
    start = end + 1;
  }
  return genres;
}

// The distinct hashes of a track, ascending, as varint deltas: what removal
// needs to find its index entries without a second index.
std::string PackHashes(const std::vector<Hit>& entries) {
  std::vector<uint32_t> hashes;
  hashes.reserve(entries.size());
  for (const Hit& h : entries) hashes.push_back(h.hash);
  // Sorting first keeps hash - last from wrapping and puts equal hashes side by side for
  // std::unique. The hashes 9, 5, 5, 12 become 5, 9, 12 and are written as 5, 4, 3.
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  std::string out;
  uint32_t last = 0;
  for (uint32_t hash : hashes) {
    PutVarint(hash - last, &out);
    last = hash;
  }
  return out;
}

std::vector<uint32_t> UnpackHashes(const unsigned char* data, int size) {
  std::vector<uint32_t> out;
  uint32_t value = 0;
  uint64_t delta = 0;
  size_t pos = 0;
  // Damaged data: stop at what was read.
  while (GetVarint(data, static_cast<size_t>(size), &pos, &delta) && delta <= UINT32_MAX) {
    // The sum wraps modulo 2^32, which is how a list out of order still decodes: after 9, a delta
    // of 4294967292 gives 5.
    value += static_cast<uint32_t>(delta);
    out.push_back(value);
  }
  // Catalogues made before the hashes were sorted here may list them out
  // of order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Makes the folders above the file, outermost first, since mkdir makes only one level. For
// /a/b/c.db it makes /a and /a/b and leaves the last part alone. The search starts at position 1
// so that the leading slash of an absolute path doesn't yield an empty name.
Status MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    // A folder that exists already counts as made, also when another process makes it at the same
    // moment.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      return ProblemStatus(Problem::kDenied,
                           "can't make the folder " + folder + ": " + std::strerror(errno));
    }
  }
  return Status::Ok();
}

// The file: URI that opens `path` read-only without locks and without its
// write-ahead log, for a catalogue in a folder this process can't write.
std::string ImmutableUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // The three marks have a meaning in a URI: an escape, the query and the fragment. Left bare, a
  // question mark in a folder's name would cut the path short; /m/a?b becomes
  // file:/m/a%3Fb?immutable=1. The byte is unsigned so that c >> 4 stays within 0 to 15 for bytes
  // from 0x80 up.
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri + "?immutable=1";
}

// ReadTrack takes these columns by position, so a change of order or number here must be made
// there too.
constexpr const char* kTrackColumns =
    "id, path, content_hash, title, artist, isrc, genres, duration, landmarks";

}  // namespace

StatusOr<std::unique_ptr<SqliteCatalogue>> SqliteCatalogue::Open(const std::string& path,
                                                                 Mode mode) {
  struct stat st;
  // Asked of the file system first, so that a missing file is reported as missing rather than as a
  // general failure to open.
  if (mode == Mode::kRead && stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return ProblemStatus(Problem::kMissing, "there is no catalogue at " + path);
    return ProblemStatus(Problem::kDenied,
                         "can't read the catalogue at " + path + ": " + std::strerror(errno));
  }
  // SQLite creates a missing database file but not the folders it lies in.
  if (mode == Mode::kUpdate) {
    if (Status made = MakeFolders(path); !made.ok()) {
      return ProblemStatus(ProblemOf(made),
                           "can't make the catalogue at " + path + ": " + made.message());
    }
  }
  // Opens `name`; a failure is of the kind the database says.
  auto open = [](const std::string& name, int flags) -> StatusOr<sqlite3*> {
    sqlite3* db = nullptr;
    // Without SQLite's own mutex, calls on the connection aren't serialised: the rule of one
    // thread at a time is what protects it.
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      // A failed open usually still hands back a connection, which holds the message and must be
      // closed. The status is made before the close, as the message goes with the connection. With
      // no connection, only the result code is left to describe the failure.
      Status failure = db ? ProblemStatus(SqliteProblem(db), sqlite3_errmsg(db))
                          : ProblemStatus(Problem::kDenied, sqlite3_errstr(rc));
      sqlite3_close(db);
      return failure;
    }
    sqlite3_busy_timeout(db, 10000);
    return db;
  };
  auto fail = [&](Problem kind, const std::string& what) {
    return ProblemStatus(kind, "can't read the catalogue at " + path + ": " + what);
  };
  auto failed = [&](const Status& failure) { return fail(ProblemOf(failure), failure.message()); };
  const int flags =
      mode == Mode::kRead ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  StatusOr<sqlite3*> db = open(path, flags);
  if (!db.ok()) {
    return ProblemStatus(ProblemOf(db.status()),
                         "can't open the catalogue at " + path + ": " + db.status().message());
  }
  std::unique_ptr<SqliteCatalogue> catalogue(new SqliteCatalogue(*db));
  // SQLite puts off reading the file until a statement needs it, so a file that isn't a database,
  // or a log that can't be used, shows up here rather than in open.
  StatusOr<int> read = catalogue->ReadSchema();
  if (!read.ok()) {
    // A catalogue in write-ahead-log mode needs its shared-memory file,
    // which a reader that can't write the folder can't make: it is read
    // as it stands in the file instead.
    const Problem first = ProblemOf(read.status());
    if (mode != Mode::kRead || (first != Problem::kReadOnly && first != Problem::kDenied)) {
      return failed(read.status());
    }
    // Closes the first connection before the file is opened again; db still holds the closed
    // pointer until the next line replaces it.
    catalogue.reset();
    db = open(ImmutableUri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!db.ok()) return failed(db.status());
    catalogue.reset(new SqliteCatalogue(*db));
    read = catalogue->ReadSchema();
    if (!read.ok()) return failed(read.status());
  }
  const int schema = *read;
  if (schema > kSchemaVersion) {
    return fail(Problem::kNewer, "it was made by a newer version of zv-catalog (schema " +
                                     std::to_string(schema) + ")");
  }
  // Version 0, which SQLite reports for a file where none was set, passes both checks. It is
  // handled by mode below: refused for reading, given its tables for update.
  if (schema > 0 && schema < kOldestReadableSchema) {
    return fail(Problem::kOlder,
                "it was made by an older version of zv-catalog (schema " + std::to_string(schema) +
                    "); remove it and add the music again with: zv-catalog add FOLDER");
  }
  // The index is read in place (memory-mapped) rather than copied page by
  // page.
  if (Status mapped = catalogue->Exec("PRAGMA mmap_size=1073741824"); !mapped.ok()) {
    return failed(mapped);
  }
  // LookupRanges and KeyCounts branch on this. Opened for reading, it stays the file's own
  // version; opened for update, it becomes kSchemaVersion once the tables have been made or
  // upgraded.
  catalogue->schema_ = schema;
  if (mode == Mode::kRead) {
    if (schema == 0) return fail(Problem::kNotCatalogue, "it isn't a music catalogue");
    // Any program may set user_version, so the number alone doesn't make the file a catalogue.
    // Preparing the statement fails if either table is missing, and no row has to be read for
    // that.
    StatusOr<Stmt> probe =
        catalogue->Prepare(schema >= 5 ? "SELECT 1 FROM tracks, index_rows LIMIT 0"
                                       : "SELECT 1 FROM tracks, landmarks LIMIT 0");
    if (!probe.ok()) return failed(probe.status());
    return catalogue;
  }
  auto failUpdate = [&](const Status& failure) {
    if (ProblemOf(failure) == Problem::kReadOnly) {
      return ProblemStatus(Problem::kReadOnly,
                           "the catalogue at " + path + " can be read but not written");
    }
    return failed(failure);
  };
  // The log is copied into the catalogue every 8,192 pages (32 MB) rather
  // than SQLite's 1,000, so that pages changed by several tracks in a row
  // are written to the catalogue once; a writer's transaction keeps up to
  // 64 MB of changed pages in memory rather than spilling them into the
  // log before it commits.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                             "PRAGMA wal_autocheckpoint=8192", "PRAGMA cache_size=-65536"}) {
    // These run before the transactions below because SQLite can't switch to write-ahead logging
    // inside one. The journal mode stays with the file; the other three hold for this connection
    // only and are set at each open. The negative cache size is in KiB: 65,536 KiB is 64 MB.
    if (Status set = catalogue->Exec(pragma); !set.ok()) return failUpdate(set);
  }
  if (schema == 0) {
    // The version was read outside a transaction, so another process may have made or upgraded the
    // tables since. InTransaction takes the write lock first, and what the work then finds can't
    // change under it.
    const Status made = catalogue->InTransaction([&] { return catalogue->MakeSchema(); });
    if (!made.ok()) return failUpdate(made);
  } else if (schema < kSchemaVersion) {
    const Status upgraded = catalogue->InTransaction([&] { return catalogue->UpgradeSchema(); });
    if (!upgraded.ok()) return failUpdate(upgraded);
  }
  catalogue->schema_ = kSchemaVersion;
  return catalogue;
}

void SqliteCatalogue::Checkpoint() {
  // The result is dropped because a checkpoint that can't finish loses nothing: the changes stay
  // in the log for a later one.
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

StatusOr<int> SqliteCatalogue::ReadSchema() {
  ZV_ASSIGN_OR_RETURN(Stmt stmt, Prepare("PRAGMA user_version"));
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return Failure("can't read the schema version");
  return sqlite3_column_int(stmt.get(), 0);
}

Status SqliteCatalogue::WriteSchema() {
  return Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
}

// index_ is destroyed after this body, with its statements still open here. sqlite3_close would
// refuse in that state, whereas sqlite3_close_v2 waits for the last statement to go.
SqliteCatalogue::~SqliteCatalogue() {
  lookup_.reset();
  // The index finalizes its statements after this: the connection closes
  // then.
  sqlite3_close_v2(db_);
}

Status SqliteCatalogue::Failure(const char* what) { return SqliteFailure(db_, what); }

Status SqliteCatalogue::Exec(const char* sql) { return SqliteExec(db_, sql); }

StatusOr<Stmt> SqliteCatalogue::Prepare(const char* sql) { return SqlitePrepare(db_, sql); }

Status SqliteCatalogue::InTransaction(const std::function<Status()>& work) {
  // A nested call neither commits nor rolls back. If its work fails, the outer work has to return
  // that failure, or the part already done is committed with the rest.
  if (transactionDepth_ > 0) return work();
  // IMMEDIATE takes the write lock now, so that waiting for another writer happens before any work
  // rather than at the first write, halfway through. If it fails, there is nothing to undo.
  ZV_RETURN_IF_ERROR(Exec("BEGIN IMMEDIATE"));
  ++transactionDepth_;
  Status status = work();
  // Done before COMMIT so that the index run, the count changes and the track rows are stored
  // together or not at all.
  if (status.ok()) status = CommitIndex();
  --transactionDepth_;
  if (status.ok()) {
    status = Exec("COMMIT");
    if (status.ok()) return status;
  }
  // ROLLBACK undoes only what is in the database. Left in memory, these entries and counts would
  // be written by the next transaction that commits.
  index_.Abandon();
  countChanges_.clear();
  // The failure stays what is reported (SQLite may have rolled back
  // already, and then this fails too).
  (void)Exec("ROLLBACK");
  return status;
}

// Shares transactionDepth_ with InTransaction, so inside a write transaction the work simply runs
// and sees that transaction's own changes. The plain BEGIN takes no write lock, and the view of
// the catalogue is fixed at the first read.
Status SqliteCatalogue::InSnapshot(const std::function<Status()>& work) {
  if (transactionDepth_ > 0) return work();
  ZV_RETURN_IF_ERROR(Exec("BEGIN"));
  ++transactionDepth_;
  Status status = work();
  --transactionDepth_;
  // COMMIT also follows failed work: for reads there is nothing to undo, but the transaction must
  // end. A failure of the work is reported ahead of one of the COMMIT.
  if (Status committed = Exec("COMMIT"); !committed.ok() && status.ok()) status = committed;
  return status;
}

void SqliteCatalogue::ReadTrack(sqlite3_stmt* stmt, Track* track) {
  auto text = [&](int column) {
    // SQLite's pointer is good only until the statement moves on or is finalized, so the text is
    // copied. A NULL column is read as an empty string.
    const unsigned char* value = sqlite3_column_text(stmt, column);
    return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
  };
  track->id = sqlite3_column_int64(stmt, 0);
  track->path = text(1);
  track->contentHash = text(2);
  track->title = text(3);
  track->artist = text(4);
  track->isrc = text(5);
  track->genres = SplitGenres(text(6));
  track->duration = sqlite3_column_double(stmt, 7);
  track->landmarks = sqlite3_column_int64(stmt, 8);
}

// A path that isn't there is no failure: *found is false, *track is left as it was and the status
// is Ok.
Status SqliteCatalogue::FindByPath(const std::string& path, Track* track, bool* found) {
  std::string sql = std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE path = ?1";
  ZV_ASSIGN_OR_RETURN(Stmt stmt, Prepare(sql.c_str()));
  sqlite3_bind_text(stmt.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failure("can't look the file up");
  *found = rc == SQLITE_ROW;
  if (*found) ReadTrack(stmt.get(), track);
  return Status::Ok();
}

Status SqliteCatalogue::FindById(int64_t id, Track* track, bool* found) {
  std::string sql = std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE id = ?1";
  ZV_ASSIGN_OR_RETURN(Stmt stmt, Prepare(sql.c_str()));
  sqlite3_bind_int64(stmt.get(), 1, id);
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failure("can't read a track");
  *found = rc == SQLITE_ROW;
  if (*found) ReadTrack(stmt.get(), track);
  return Status::Ok();
}

// Must run inside a transaction, as it does from Put and Remove, so that the index, the counts and
// the row change together. The packed hashes are read first because they are stored in the very
// row that is deleted at the end. A missing row is a failure here, since both callers have just
// found the track.
Status SqliteCatalogue::RemoveById(int64_t id) {
  ZV_ASSIGN_OR_RETURN(Stmt blob, Prepare("SELECT hashes FROM tracks WHERE id = ?1"));
  sqlite3_bind_int64(blob.get(), 1, id);
  if (sqlite3_step(blob.get()) != SQLITE_ROW) return Failure("can't read a track");
  std::vector<uint32_t> hashes =
      UnpackHashes(static_cast<const unsigned char*>(sqlite3_column_blob(blob.get(), 0)),
                   sqlite3_column_bytes(blob.get(), 0));
  // The hashes are copied by now; finalizing the statement ends the read of the row before it is
  // deleted.
  blob.reset();
  std::vector<uint32_t> removed;
  ZV_RETURN_IF_ERROR(index_.RemoveTrack(id, hashes, &removed));
  CountEntries(removed, -1);
  ZV_ASSIGN_OR_RETURN(Stmt row, Prepare("DELETE FROM tracks WHERE id = ?1"));
  sqlite3_bind_int64(row.get(), 1, id);
  if (sqlite3_step(row.get()) != SQLITE_DONE) return Failure("can't remove a track");
  return Status::Ok();
}

Status SqliteCatalogue::Put(Track* track, const std::vector<Landmark>& landmarks,
                            const std::vector<uint8_t>& loudness) {
  return InTransaction([&]() -> Status {
    Track old;
    bool found = false;
    ZV_RETURN_IF_ERROR(FindByPath(track->path, &old, &found));
    // A track stored again under the same path is replaced, not changed in place: its old entries
    // leave the index and it gets a new id.
    if (found) ZV_RETURN_IF_ERROR(RemoveById(old.id));
    // Ids stay above those of removed tracks whose entries may still be
    // in the index.
    ZV_ASSIGN_OR_RETURN(const int64_t lastDropped, index_.LastDropped());
    // The inner max is the highest id in the table, the outer one the larger of that and ?11. With
    // 7 as the highest id and 9 as the last dropped, the new id is 10; with no tracks and 0 it is
    // 1.
    ZV_ASSIGN_OR_RETURN(
        Stmt insert,
        Prepare("INSERT INTO tracks (id, path, content_hash, title, artist, isrc, genres,"
                " duration, landmarks, hashes, loudness) VALUES ((SELECT max(coalesce(max(id),"
                " 0), ?11) + 1 FROM tracks), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
    std::vector<Hit> entries;
    entries.reserve(landmarks.size());
    // The id isn't known until the row is inserted, so the track is 0 for now. As it is the same
    // in each entry, filling it in later doesn't disturb the order sorted here.
    for (const Landmark& l : landmarks) entries.push_back({l.hash, l.frame, 0});
    std::sort(entries.begin(), entries.end(), IndexOrder);
    entries.erase(std::unique(entries.begin(), entries.end(), SameEntry), entries.end());
    auto bindText = [&](int i, const std::string& v) {
      sqlite3_bind_text(insert.get(), i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    };
    // The texts are made valid UTF-8 here, once, whatever their source
    // (a tag, a file name); the path stays the file's bytes.
    track->title = ValidUtf8(track->title);
    track->artist = ValidUtf8(track->artist);
    track->isrc = ValidUtf8(track->isrc);
    for (auto& genre : track->genres) genre = ValidUtf8(genre);
    std::string genres = JoinGenres(track->genres), packed = PackHashes(entries);
    bindText(1, track->path);
    bindText(2, track->contentHash);
    bindText(3, track->title);
    bindText(4, track->artist);
    bindText(5, track->isrc);
    bindText(6, genres);
    sqlite3_bind_double(insert.get(), 7, track->duration);
    // Counts the entries left after duplicates are dropped, which may be fewer than the landmarks
    // passed in.
    sqlite3_bind_int64(insert.get(), 8, static_cast<int64_t>(entries.size()));
    sqlite3_bind_int64(insert.get(), 11, lastDropped);
    sqlite3_bind_blob(insert.get(), 9, packed.data(), static_cast<int>(packed.size()),
                      SQLITE_TRANSIENT);
    // A zero-length blob, not NULL, for a track too short for a block.
    sqlite3_bind_zeroblob(insert.get(), 10, 0);
    // Binding again replaces the zero-length blob. An empty vector mustn't get here: its data may
    // be null, which SQLite binds as NULL.
    if (!loudness.empty()) {
      sqlite3_bind_blob(insert.get(), 10, loudness.data(), static_cast<int>(loudness.size()),
                        SQLITE_TRANSIENT);
    }
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return Failure("can't add the track");
    // Read straight after the insert, before the index can insert rows of its own on this
    // connection and change the answer.
    track->id = sqlite3_last_insert_rowid(db_);
    track->landmarks = static_cast<int64_t>(entries.size());
    for (Hit& h : entries) h.track = track->id;
    // The id is new, so none of these entries can be in the index yet and mayExist is false.
    return AddEntries(std::move(entries), false);
  });
}

Status SqliteCatalogue::AddEntries(std::vector<Hit> entries, bool mayExist) {
  std::vector<uint32_t> added;
  ZV_RETURN_IF_ERROR(index_.Add(std::move(entries), mayExist, &added));
  CountEntries(added, 1);
  return Status::Ok();
}

Status SqliteCatalogue::Remove(const std::string& path, bool* removed) {
  return InTransaction([&]() -> Status {
    Track old;
    // The lookup sets *removed. A path that isn't in the catalogue is a success with *removed
    // false.
    ZV_RETURN_IF_ERROR(FindByPath(path, &old, removed));
    return *removed ? RemoveById(old.id) : Status::Ok();
  });
}

// Adds to *tracks without clearing it; after a failure, the tracks read so far stay there.
Status SqliteCatalogue::List(std::vector<Track>* tracks) {
  std::string sql = std::string("SELECT ") + kTrackColumns + " FROM tracks ORDER BY path";
  ZV_ASSIGN_OR_RETURN(Stmt stmt, Prepare(sql.c_str()));
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    Track t;
    ReadTrack(stmt.get(), &t);
    tracks->push_back(std::move(t));
  }
  return rc == SQLITE_DONE ? Status::Ok() : Failure("can't list the tracks");
}

// Entry i of *ends is the size of *hits after range i, so a range's hits run from the end before
// it to its own. Starting from empty lists, ranges with 3, 0 and 2 hits give ends of 3, 3 and 5.
// Both lists are added to, not cleared.
Status SqliteCatalogue::LookupRanges(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                                     std::vector<size_t>* ends) {
  if (schema_ >= 5) {
    // One snapshot, so that no merge of runs commits between the reads.
    return InSnapshot([&] { return index_.Lookup(ranges, hits, ends); });
  }
  if (!lookup_) {
    ZV_ASSIGN_OR_RETURN(
        lookup_, Prepare("SELECT hash, frame, track FROM landmarks WHERE hash BETWEEN ?1 AND ?2"));
  }
  sqlite3_stmt* lookup = lookup_.get();
  for (const HashRange& range : ranges) {
    // Bound as 64 bits because hashes are unsigned: as an int, those from 2^31 up would turn
    // negative and match nothing. They are read back the same way below.
    sqlite3_bind_int64(lookup, 1, range.lo);
    sqlite3_bind_int64(lookup, 2, range.hi);
    int rc;
    while ((rc = sqlite3_step(lookup)) == SQLITE_ROW) {
      hits->push_back({static_cast<uint32_t>(sqlite3_column_int64(lookup, 0)),
                       sqlite3_column_int(lookup, 1), sqlite3_column_int64(lookup, 2)});
    }
    // SQLite refuses new values for a statement that is partway through its rows. The reset comes
    // before the check so that lookup_ is also ready for the next call after a failure.
    sqlite3_reset(lookup);
    if (rc != SQLITE_DONE) return Failure("can't search the catalogue");
    ends->push_back(hits->size());
  }
  return Status::Ok();
}

// Reads only the folded counts; the rows of differences are added by ApplyCountChanges. With no
// row, all groups are 0.
Status SqliteCatalogue::ReadKeyCounts(std::vector<uint32_t>* counts) {
  // Each group's count is written once: those the row doesn't reach are 0.
  counts->clear();
  counts->reserve(kKeyGroups);
  ZV_ASSIGN_OR_RETURN(Stmt stmt, Prepare("SELECT counts FROM key_counts WHERE id = 1"));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) {
    // One unsigned LEB128 number per group, in group order.
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.get(), 0));
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 0));
    size_t pos = 0;
    uint64_t value = 0;
    while (counts->size() < kKeyGroups && GetVarint(data, size, &pos, &value)) {
      // A number too large for 32 bits is held at the maximum rather than wrapped to a small
      // count.
      counts->push_back(static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)));
    }
  }
  // Done before the result is checked, so *counts has kKeyGroups elements on failure as well.
  counts->resize(kKeyGroups, 0);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failure("can't read the index counts");
  return Status::Ok();
}

void SqliteCatalogue::CountEntries(const std::vector<uint32_t>& groups, int delta) {
  if (groups.empty()) return;
  // Made at the first change only. An empty vector means no changes, and the loops in CommitIndex
  // and KeyCounts then do nothing.
  if (countChanges_.empty()) countChanges_.assign(kKeyGroups, 0);
  for (uint32_t g : groups) {
    // A group listed twice counts twice: 3, 3, 8 with delta 1 adds 2 to group 3 and 1 to group 8.
    // Groups out of range are left out, which keeps the write inside the vector.
    if (g < kKeyGroups) countChanges_[g] += delta;
  }
}

Status SqliteCatalogue::CommitIndex() {
  ZV_RETURN_IF_ERROR(index_.Commit());
  // One row of differences, groups ascending.
  std::string row;
  uint32_t last = 0;
  for (uint32_t group = 0; group < countChanges_.size(); ++group) {
    const int64_t change = countChanges_[group];
    if (change == 0) continue;
    // Each change is a pair: the gap from the last group written, then the change with its sign in
    // the lowest bit, so that small changes of either sign stay short. Group 3 up by 2 and group 8
    // down by 1 are written as 3, 4 and 5, 1.
    PutVarint(group - last, &row);
    PutVarint(
        change < 0 ? (static_cast<uint64_t>(-change) << 1) - 1 : static_cast<uint64_t>(change) << 1,
        &row);
    last = group;
  }
  countChanges_.clear();
  // Changes that cancel out, as when a track is replaced by one with the same number of entries in
  // each group, leave no row to write.
  if (row.empty()) return Status::Ok();
  ZV_ASSIGN_OR_RETURN(Stmt put, Prepare("INSERT INTO key_count_changes (changes) VALUES (?1)"));
  sqlite3_bind_blob(put.get(), 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
  if (sqlite3_step(put.get()) != SQLITE_DONE) return Failure("can't count index entries");
  put.reset();
  // Folded into the counts once the rows come to more than the counts
  // themselves: each transaction's changes are then written about twice in
  // all, and a reader reads at most twice the counts.
  ZV_ASSIGN_OR_RETURN(
      Stmt sizes,
      Prepare("SELECT (SELECT coalesce(sum(length(changes)), 0) FROM key_count_changes),"
              " (SELECT coalesce(sum(length(counts)), 0) FROM key_counts)"));
  if (sqlite3_step(sizes.get()) != SQLITE_ROW) return Failure("can't count index entries");
  const int64_t pending = sqlite3_column_int64(sizes.get(), 0);
  // A full set of counts takes at least one byte per group. This floor stands in for a missing or
  // short row, against which almost any change would set off a fold.
  const int64_t base = std::max<int64_t>(sqlite3_column_int64(sizes.get(), 1), kKeyGroups);
  sizes.reset();
  if (pending <= base) return Status::Ok();
  std::vector<uint32_t> counts;
  int64_t bytes = 0;
  // The fold takes in the row just inserted. The new counts and the deletion below belong to one
  // transaction, so a reader sees the differences either as rows or in the counts, never twice.
  ZV_RETURN_IF_ERROR(ReadKeyCounts(&counts));
  ZV_RETURN_IF_ERROR(ApplyCountChanges(&counts, &bytes));
  ZV_RETURN_IF_ERROR(WriteKeyCounts(counts));
  return Exec("DELETE FROM key_count_changes");
}

// *counts must already have kKeyGroups elements, as ReadKeyCounts leaves it, because groups are
// checked only against that number.
Status SqliteCatalogue::ApplyCountChanges(std::vector<uint32_t>* counts, int64_t* bytes) {
  *bytes = 0;
  // The order matters because each step is held at 0 or above: from 0, down 1 then up 1 gives 1,
  // while up 1 then down 1 gives 0.
  ZV_ASSIGN_OR_RETURN(Stmt stmt, Prepare("SELECT changes FROM key_count_changes ORDER BY id"));
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.get(), 0));
    const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 0));
    *bytes += static_cast<int64_t>(size);
    size_t at = 0;
    uint64_t group = 0, gap, zigzag;
    while (GetVarint(data, size, &at, &gap) && GetVarint(data, size, &at, &zigzag)) {
      group += gap;
      if (group >= kKeyGroups) break;  // damaged: the rest can't be placed
      // Undoes the packing in CommitIndex: 4 is even and gives 4 >> 1, or 2; 5 is odd and gives
      // -(6 >> 1), or -3.
      const int64_t change = (zigzag & 1) ? -static_cast<int64_t>((zigzag + 1) >> 1)
                                          : static_cast<int64_t>(zigzag >> 1);
      const int64_t now = std::clamp<int64_t>((*counts)[group] + change, 0, UINT32_MAX);
      (*counts)[group] = static_cast<uint32_t>(now);
    }
  }
  if (rc != SQLITE_DONE) return Failure("can't read the index counts");
  return Status::Ok();
}

// Expects one count per group in group order, as the position in the blob is all that tells which
// group a number belongs to. The fixed id makes each write replace the one row.
Status SqliteCatalogue::WriteKeyCounts(const std::vector<uint32_t>& counts) {
  std::string blob;
  for (uint32_t c : counts) PutVarint(c, &blob);
  ZV_ASSIGN_OR_RETURN(Stmt put,
                      Prepare("INSERT OR REPLACE INTO key_counts (id, counts) VALUES (1, ?1)"));
  sqlite3_bind_blob(put.get(), 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  if (sqlite3_step(put.get()) != SQLITE_DONE) return Failure("can't count index entries");
  return Status::Ok();
}

Status SqliteCatalogue::KeyCounts(std::vector<uint32_t>* counts, bool* available) {
  counts->clear();
  *available = schema_ >= 3;
  if (!*available) return Status::Ok();
  int64_t bytes = 0;
  ZV_RETURN_IF_ERROR(ReadKeyCounts(counts));
  // Schema 3 has the counts but not the table of differences, so asking for the rows there would
  // fail.
  if (schema_ >= 4) ZV_RETURN_IF_ERROR(ApplyCountChanges(counts, &bytes));
  // Inside a write transaction: its changes so far.
  for (size_t group = 0; group < countChanges_.size(); ++group) {
    (*counts)[group] = static_cast<uint32_t>(
        std::clamp<int64_t>(int64_t{(*counts)[group]} + countChanges_[group], 0, UINT32_MAX));
  }
  return Status::Ok();
}

Status SqliteCatalogue::Loudness(int64_t id, std::vector<uint8_t>* envelope) {
  envelope->clear();
  ZV_ASSIGN_OR_RETURN(Stmt stmt, Prepare("SELECT loudness FROM tracks WHERE id = ?1"));
  sqlite3_bind_int64(stmt.get(), 1, id);
  const int rc = sqlite3_step(stmt.get());
  // An unknown id gives an empty envelope and Ok, the same as a track stored without loudness.
  if (rc == SQLITE_DONE) return Status::Ok();
  if (rc != SQLITE_ROW) return Failure("can't read a track");
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.get(), 0));
  // SQLite returns a null pointer for a zero-length blob; its size is then 0, so the range is
  // empty and nothing is read.
  envelope->assign(data, data + sqlite3_column_bytes(stmt.get(), 0));
  return Status::Ok();
}

Status SqliteCatalogue::Totals(int64_t* tracks, double* seconds) {
  // An aggregate without GROUP BY gives one row even for an empty table, so no row means a
  // failure. The sum over no tracks is NULL, which coalesce turns into 0.
  ZV_ASSIGN_OR_RETURN(Stmt stmt,
                      Prepare("SELECT count(*), coalesce(sum(duration), 0) FROM tracks"));
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return Failure("can't count the tracks");
  *tracks = sqlite3_column_int64(stmt.get(), 0);
  *seconds = sqlite3_column_double(stmt.get(), 1);
  return Status::Ok();
}

}  // namespace zv::catalogue
