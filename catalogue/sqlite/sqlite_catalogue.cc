// The SQLite store in one file: its statements, the transaction that stores
// a track (track row, run index, key counts, envelope) and its reads share
// the prepared statements and the connection's state. The schema and its
// upgrades are their own unit (sqlite_schema.cc).
#include "catalogue/sqlite/sqlite_catalogue.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "catalogue/index_rows.h"
#include "catalogue/varint.h"
#include "common/utf8.h"

namespace zv::catalogue {
namespace {

constexpr char kGenreSeparator = '\x1f';

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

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
    value += static_cast<uint32_t>(delta);
    out.push_back(value);
  }
  // Catalogues made before the hashes were sorted here may list them out
  // of order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool MakeFolders(const std::string& path, std::string* error) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = "can't make the folder " + folder + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

// The file: URI that opens `path` read-only without locks and without its
// write-ahead log, for a catalogue in a folder this process can't write.
std::string ImmutableUri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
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

// Whether a write failed because the catalogue or its log reached the
// process's file-size limit (SQLite keeps no reliable errno for it: a
// write past the limit fails with EFBIG, which it reports as an I/O
// error).
bool NearSizeLimit(sqlite3* db) {
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  const char* name = sqlite3_db_filename(db, "main");
  if (!name || !*name) return false;
  for (const std::string& file : {std::string(name), std::string(name) + "-wal"}) {
    struct stat st;
    if (stat(file.c_str(), &st) == 0 && static_cast<rlim_t>(st.st_size) + 65536 >= limit.rlim_cur) {
      return true;
    }
  }
  return false;
}

Problem ProblemOf(sqlite3* db) {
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

constexpr const char* kTrackColumns =
    "id, path, content_hash, title, artist, isrc, genres, duration, landmarks";

}  // namespace

StatusOr<std::unique_ptr<SqliteCatalogue>> SqliteCatalogue::Open(const std::string& path,
                                                                 Mode mode) {
  struct stat st;
  if (mode == Mode::kRead && stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return ProblemStatus(Problem::kMissing, "there is no catalogue at " + path);
    return ProblemStatus(Problem::kDenied,
                         "can't read the catalogue at " + path + ": " + std::strerror(errno));
  }
  std::string why;
  if (mode == Mode::kUpdate && !MakeFolders(path, &why)) {
    return ProblemStatus(Problem::kDenied, "can't make the catalogue at " + path + ": " + why);
  }
  // Opens `name`; on failure *problem says what kind it was.
  Problem problem = Problem::kNone;
  auto open = [&](const std::string& name, int flags) -> sqlite3* {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      problem = db ? ProblemOf(db) : Problem::kDenied;
      why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      sqlite3_close(db);
      return nullptr;
    }
    sqlite3_busy_timeout(db, 10000);
    return db;
  };
  auto fail = [&](Problem kind, const std::string& what) {
    return ProblemStatus(kind, "can't read the catalogue at " + path + ": " + what);
  };
  const int flags =
      mode == Mode::kRead ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3* db = open(path, flags);
  if (!db) return ProblemStatus(problem, "can't open the catalogue at " + path + ": " + why);
  std::unique_ptr<SqliteCatalogue> catalogue(new SqliteCatalogue(db));
  int schema = 0;
  if (!catalogue->ReadSchema(&schema, &why)) {
    // A catalogue in write-ahead-log mode needs its shared-memory file,
    // which a reader that can't write the folder can't make: it is read
    // as it stands in the file instead.
    const Problem first = catalogue->problem_;
    if (mode != Mode::kRead || (first != Problem::kReadOnly && first != Problem::kDenied)) {
      return fail(first, why);
    }
    catalogue.reset();
    db = open(ImmutableUri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    if (!db) return fail(problem, why);
    catalogue.reset(new SqliteCatalogue(db));
    if (!catalogue->ReadSchema(&schema, &why)) return fail(catalogue->problem_, why);
  }
  if (schema > kSchemaVersion) {
    return fail(Problem::kNewer, "it was made by a newer version of zv-catalog (schema " +
                                     std::to_string(schema) + ")");
  }
  if (schema > 0 && schema < kOldestReadableSchema) {
    return fail(Problem::kOlder,
                "it was made by an older version of zv-catalog (schema " + std::to_string(schema) +
                    "); remove it and add the music again with: zv-catalog add FOLDER");
  }
  // The index is read in place (memory-mapped) rather than copied page by
  // page.
  if (!catalogue->Exec("PRAGMA mmap_size=1073741824", &why)) return fail(catalogue->problem_, why);
  catalogue->schema_ = schema;
  if (mode == Mode::kRead) {
    if (schema == 0) return fail(Problem::kNotCatalogue, "it isn't a music catalogue");
    Stmt probe(catalogue->Prepare(schema >= 5 ? "SELECT 1 FROM tracks, index_rows LIMIT 0"
                                              : "SELECT 1 FROM tracks, landmarks LIMIT 0",
                                  &why));
    if (!probe) return fail(catalogue->problem_, why);
    return catalogue;
  }
  auto failUpdate = [&](const std::string& what) {
    if (catalogue->problem_ == Problem::kReadOnly) {
      return ProblemStatus(Problem::kReadOnly,
                           "the catalogue at " + path + " can be read but not written");
    }
    return fail(catalogue->problem_, what);
  };
  // The log is copied into the catalogue every 8,192 pages (32 MB) rather
  // than SQLite's 1,000, so that pages changed by several tracks in a row
  // are written to the catalogue once; a writer's transaction keeps up to
  // 64 MB of changed pages in memory rather than spilling them into the
  // log before it commits.
  if (!catalogue->Exec("PRAGMA journal_mode=WAL", &why) ||
      !catalogue->Exec("PRAGMA synchronous=NORMAL", &why) ||
      !catalogue->Exec("PRAGMA wal_autocheckpoint=8192", &why) ||
      !catalogue->Exec("PRAGMA cache_size=-65536", &why)) {
    return failUpdate(why);
  }
  if (schema == 0) {
    const Status made = catalogue->InTransaction(
        [&] { return catalogue->MakeSchema(&why) ? Status::Ok() : catalogue->Noted(why); });
    if (!made.ok()) return failUpdate(made.message());
  } else if (schema < kSchemaVersion) {
    const Status upgraded = catalogue->InTransaction(
        [&] { return catalogue->UpgradeSchema(&why) ? Status::Ok() : catalogue->Noted(why); });
    if (!upgraded.ok()) return failUpdate(upgraded.message());
  }
  catalogue->schema_ = kSchemaVersion;
  return catalogue;
}

void SqliteCatalogue::Checkpoint() {
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

void SqliteCatalogue::NoteProblem() { problem_ = ProblemOf(db_); }

bool SqliteCatalogue::ReadSchema(int* version, std::string* error) {
  Stmt stmt(Prepare("PRAGMA user_version", error));
  if (!stmt) return false;
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return Fail("can't read the schema version", error);
  *version = sqlite3_column_int(stmt.get(), 0);
  return true;
}

bool SqliteCatalogue::WriteSchema(std::string* error) {
  return Exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str(), error);
}

SqliteCatalogue::~SqliteCatalogue() {
  sqlite3_finalize(lookup_);
  // The index finalizes its statements after this: the connection closes
  // then.
  sqlite3_close_v2(db_);
}

bool SqliteCatalogue::Fail(const char* what, std::string* error) {
  NoteProblem();
  *error = std::string(what) + ": " + sqlite3_errmsg(db_);
  return false;
}

Status SqliteCatalogue::Failure(const char* what) {
  std::string error;
  Fail(what, &error);
  return Noted(std::move(error));
}

bool SqliteCatalogue::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    NoteProblem();
    *error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  return true;
}

sqlite3_stmt* SqliteCatalogue::Prepare(const char* sql, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    NoteProblem();
    *error = sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

Status SqliteCatalogue::InTransaction(const std::function<Status()>& work) {
  if (transactionDepth_ > 0) return work();
  std::string error;
  if (!Exec("BEGIN IMMEDIATE", &error)) return Noted(std::move(error));
  ++transactionDepth_;
  Status status = work();
  if (status.ok() && !CommitIndex(&error)) status = Noted(std::move(error));
  --transactionDepth_;
  if (status.ok()) {
    if (Exec("COMMIT", &error)) return status;
    status = Noted(std::move(error));
  }
  index_.Abandon();
  countChanges_.clear();
  // The failure stays what is reported (SQLite may have rolled back
  // already, and then this fails too).
  const Problem problem = problem_;
  std::string ignored;
  Exec("ROLLBACK", &ignored);
  problem_ = problem;
  return status;
}

Status SqliteCatalogue::InSnapshot(const std::function<Status()>& work) {
  if (transactionDepth_ > 0) return work();
  std::string error;
  if (!Exec("BEGIN", &error)) return Noted(std::move(error));
  ++transactionDepth_;
  Status status = work();
  --transactionDepth_;
  if (!Exec("COMMIT", &error) && status.ok()) status = Noted(std::move(error));
  return status;
}

bool SqliteCatalogue::ReadTrack(sqlite3_stmt* stmt, Track* track) {
  auto text = [&](int column) {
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
  return true;
}

Status SqliteCatalogue::FindByPath(const std::string& path, Track* track, bool* found) {
  std::string sql = std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE path = ?1";
  std::string error;
  Stmt stmt(Prepare(sql.c_str(), &error));
  if (!stmt) return Noted(std::move(error));
  sqlite3_bind_text(stmt.get(), 1, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failure("can't look the file up");
  *found = rc == SQLITE_ROW;
  if (*found) ReadTrack(stmt.get(), track);
  return Status::Ok();
}

Status SqliteCatalogue::FindById(int64_t id, Track* track, bool* found) {
  std::string sql = std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE id = ?1";
  std::string error;
  Stmt stmt(Prepare(sql.c_str(), &error));
  if (!stmt) return Noted(std::move(error));
  sqlite3_bind_int64(stmt.get(), 1, id);
  int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Failure("can't read a track");
  *found = rc == SQLITE_ROW;
  if (*found) ReadTrack(stmt.get(), track);
  return Status::Ok();
}

bool SqliteCatalogue::RemoveById(int64_t id, std::string* error) {
  Stmt blob(Prepare("SELECT hashes FROM tracks WHERE id = ?1", error));
  if (!blob) return false;
  sqlite3_bind_int64(blob.get(), 1, id);
  if (sqlite3_step(blob.get()) != SQLITE_ROW) return Fail("can't read a track", error);
  std::vector<uint32_t> hashes =
      UnpackHashes(static_cast<const unsigned char*>(sqlite3_column_blob(blob.get(), 0)),
                   sqlite3_column_bytes(blob.get(), 0));
  blob.reset();
  std::vector<uint32_t> removed;
  if (Status s = index_.RemoveTrack(id, hashes, &removed); !s.ok()) {
    NoteProblem();
    *error = s.message();
    return false;
  }
  CountEntries(removed, -1);
  Stmt row(Prepare("DELETE FROM tracks WHERE id = ?1", error));
  if (!row) return false;
  sqlite3_bind_int64(row.get(), 1, id);
  if (sqlite3_step(row.get()) != SQLITE_DONE) return Fail("can't remove a track", error);
  return true;
}

Status SqliteCatalogue::Put(Track* track, const std::vector<Landmark>& landmarks,
                            const std::vector<uint8_t>& loudness) {
  return InTransaction([&]() -> Status {
    std::string e;
    Track old;
    bool found = false;
    ZV_RETURN_IF_ERROR(FindByPath(track->path, &old, &found));
    if (found && !RemoveById(old.id, &e)) return Noted(std::move(e));
    // Ids stay above those of removed tracks whose entries may still be
    // in the index.
    StatusOr<int64_t> dropped = index_.LastDropped();
    if (!dropped.ok()) {
      NoteProblem();
      return Noted(dropped.status().message());
    }
    const int64_t lastDropped = *dropped;
    Stmt insert(
        Prepare("INSERT INTO tracks (id, path, content_hash, title, artist, isrc, genres,"
                " duration, landmarks, hashes, loudness) VALUES ((SELECT max(coalesce(max(id),"
                " 0), ?11) + 1 FROM tracks), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                &e));
    if (!insert) return Noted(std::move(e));
    std::vector<Hit> entries;
    entries.reserve(landmarks.size());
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
    sqlite3_bind_int64(insert.get(), 8, static_cast<int64_t>(entries.size()));
    sqlite3_bind_int64(insert.get(), 11, lastDropped);
    sqlite3_bind_blob(insert.get(), 9, packed.data(), static_cast<int>(packed.size()),
                      SQLITE_TRANSIENT);
    // A zero-length blob, not NULL, for a track too short for a block.
    sqlite3_bind_zeroblob(insert.get(), 10, 0);
    if (!loudness.empty()) {
      sqlite3_bind_blob(insert.get(), 10, loudness.data(), static_cast<int>(loudness.size()),
                        SQLITE_TRANSIENT);
    }
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return Failure("can't add the track");
    track->id = sqlite3_last_insert_rowid(db_);
    track->landmarks = static_cast<int64_t>(entries.size());
    for (Hit& h : entries) h.track = track->id;
    if (!AddEntries(std::move(entries), false, &e)) return Noted(std::move(e));
    return Status::Ok();
  });
}

bool SqliteCatalogue::AddEntries(std::vector<Hit> entries, bool mayExist, std::string* error) {
  std::vector<uint32_t> added;
  if (Status s = index_.Add(std::move(entries), mayExist, &added); !s.ok()) {
    NoteProblem();
    *error = s.message();
    return false;
  }
  CountEntries(added, 1);
  return true;
}

Status SqliteCatalogue::Remove(const std::string& path, bool* removed) {
  return InTransaction([&]() -> Status {
    Track old;
    ZV_RETURN_IF_ERROR(FindByPath(path, &old, removed));
    std::string e;
    if (*removed && !RemoveById(old.id, &e)) return Noted(std::move(e));
    return Status::Ok();
  });
}

Status SqliteCatalogue::List(std::vector<Track>* tracks) {
  std::string sql = std::string("SELECT ") + kTrackColumns + " FROM tracks ORDER BY path";
  std::string error;
  Stmt stmt(Prepare(sql.c_str(), &error));
  if (!stmt) return Noted(std::move(error));
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    Track t;
    ReadTrack(stmt.get(), &t);
    tracks->push_back(std::move(t));
  }
  return rc == SQLITE_DONE ? Status::Ok() : Failure("can't list the tracks");
}

Status SqliteCatalogue::LookupRanges(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                                     std::vector<size_t>* ends) {
  if (schema_ >= 5) {
    // One snapshot, so that no merge of runs commits between the reads.
    return InSnapshot([&] {
      Status s = index_.Lookup(ranges, hits, ends);
      if (s.ok()) return s;
      NoteProblem();
      return Noted(s.message());
    });
  }
  if (!lookup_) {
    std::string error;
    lookup_ =
        Prepare("SELECT hash, frame, track FROM landmarks WHERE hash BETWEEN ?1 AND ?2", &error);
    if (!lookup_) return Noted(std::move(error));
  }
  for (const HashRange& range : ranges) {
    sqlite3_bind_int64(lookup_, 1, range.lo);
    sqlite3_bind_int64(lookup_, 2, range.hi);
    int rc;
    while ((rc = sqlite3_step(lookup_)) == SQLITE_ROW) {
      hits->push_back({static_cast<uint32_t>(sqlite3_column_int64(lookup_, 0)),
                       sqlite3_column_int(lookup_, 1), sqlite3_column_int64(lookup_, 2)});
    }
    sqlite3_reset(lookup_);
    if (rc != SQLITE_DONE) return Failure("can't search the catalogue");
    ends->push_back(hits->size());
  }
  return Status::Ok();
}

bool SqliteCatalogue::ReadKeyCounts(std::vector<uint32_t>* counts, std::string* error) {
  counts->assign(kKeyGroups, 0);
  Stmt stmt(Prepare("SELECT counts FROM key_counts WHERE id = 1", error));
  if (!stmt) return false;
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return Fail("can't read the index counts", error);
  // One unsigned LEB128 number per group, in group order.
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.get(), 0));
  const size_t size = static_cast<size_t>(sqlite3_column_bytes(stmt.get(), 0));
  size_t pos = 0;
  uint64_t value = 0;
  for (size_t group = 0; group < kKeyGroups && GetVarint(data, size, &pos, &value); ++group) {
    (*counts)[group] = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
  }
  return true;
}

void SqliteCatalogue::CountEntries(const std::vector<uint32_t>& groups, int delta) {
  if (groups.empty()) return;
  if (countChanges_.empty()) countChanges_.assign(kKeyGroups, 0);
  for (uint32_t g : groups) {
    if (g < kKeyGroups) countChanges_[g] += delta;
  }
}

bool SqliteCatalogue::CommitIndex(std::string* error) {
  if (Status s = index_.Commit(); !s.ok()) {
    NoteProblem();
    *error = s.message();
    return false;
  }
  // One row of differences, groups ascending.
  std::string row;
  uint32_t last = 0;
  for (uint32_t group = 0; group < countChanges_.size(); ++group) {
    const int64_t change = countChanges_[group];
    if (change == 0) continue;
    PutVarint(group - last, &row);
    PutVarint(
        change < 0 ? (static_cast<uint64_t>(-change) << 1) - 1 : static_cast<uint64_t>(change) << 1,
        &row);
    last = group;
  }
  countChanges_.clear();
  if (row.empty()) return true;
  Stmt put(Prepare("INSERT INTO key_count_changes (changes) VALUES (?1)", error));
  if (!put) return false;
  sqlite3_bind_blob(put.get(), 1, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
  if (sqlite3_step(put.get()) != SQLITE_DONE) return Fail("can't count index entries", error);
  put.reset();
  // Folded into the counts once the rows come to more than the counts
  // themselves: each transaction's changes are then written about twice in
  // all, and a reader reads at most twice the counts.
  Stmt sizes(
      Prepare("SELECT (SELECT coalesce(sum(length(changes)), 0) FROM key_count_changes),"
              " (SELECT coalesce(sum(length(counts)), 0) FROM key_counts)",
              error));
  if (!sizes) return false;
  if (sqlite3_step(sizes.get()) != SQLITE_ROW) return Fail("can't count index entries", error);
  const int64_t pending = sqlite3_column_int64(sizes.get(), 0);
  const int64_t base = std::max<int64_t>(sqlite3_column_int64(sizes.get(), 1), kKeyGroups);
  sizes.reset();
  if (pending <= base) return true;
  std::vector<uint32_t> counts;
  int64_t bytes = 0;
  return ReadKeyCounts(&counts, error) && ApplyCountChanges(&counts, &bytes, error) &&
         WriteKeyCounts(counts, error) && Exec("DELETE FROM key_count_changes", error);
}

bool SqliteCatalogue::ApplyCountChanges(std::vector<uint32_t>* counts, int64_t* bytes,
                                        std::string* error) {
  *bytes = 0;
  Stmt stmt(Prepare("SELECT changes FROM key_count_changes ORDER BY id", error));
  if (!stmt) return false;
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
      const int64_t change = (zigzag & 1) ? -static_cast<int64_t>((zigzag + 1) >> 1)
                                          : static_cast<int64_t>(zigzag >> 1);
      const int64_t now = std::clamp<int64_t>((*counts)[group] + change, 0, UINT32_MAX);
      (*counts)[group] = static_cast<uint32_t>(now);
    }
  }
  return rc == SQLITE_DONE || Fail("can't read the index counts", error);
}

bool SqliteCatalogue::WriteKeyCounts(const std::vector<uint32_t>& counts, std::string* error) {
  std::string blob;
  for (uint32_t c : counts) PutVarint(c, &blob);
  Stmt put(Prepare("INSERT OR REPLACE INTO key_counts (id, counts) VALUES (1, ?1)", error));
  if (!put) return false;
  sqlite3_bind_blob(put.get(), 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  return sqlite3_step(put.get()) == SQLITE_DONE || Fail("can't count index entries", error);
}

Status SqliteCatalogue::KeyCounts(std::vector<uint32_t>* counts, bool* available) {
  counts->clear();
  *available = schema_ >= 3;
  if (!*available) return Status::Ok();
  int64_t bytes = 0;
  std::string error;
  if (!ReadKeyCounts(counts, &error) ||
      (schema_ >= 4 && !ApplyCountChanges(counts, &bytes, &error))) {
    return Noted(std::move(error));
  }
  // Inside a write transaction: its changes so far.
  for (size_t group = 0; group < countChanges_.size(); ++group) {
    (*counts)[group] = static_cast<uint32_t>(
        std::clamp<int64_t>(int64_t{(*counts)[group]} + countChanges_[group], 0, UINT32_MAX));
  }
  return Status::Ok();
}

Status SqliteCatalogue::Loudness(int64_t id, std::vector<uint8_t>* envelope) {
  envelope->clear();
  std::string error;
  Stmt stmt(Prepare("SELECT loudness FROM tracks WHERE id = ?1", &error));
  if (!stmt) return Noted(std::move(error));
  sqlite3_bind_int64(stmt.get(), 1, id);
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return Status::Ok();
  if (rc != SQLITE_ROW) return Failure("can't read a track");
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt.get(), 0));
  envelope->assign(data, data + sqlite3_column_bytes(stmt.get(), 0));
  return Status::Ok();
}

Status SqliteCatalogue::Totals(int64_t* tracks, double* seconds) {
  std::string error;
  Stmt stmt(Prepare("SELECT count(*), coalesce(sum(duration), 0) FROM tracks", &error));
  if (!stmt) return Noted(std::move(error));
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return Failure("can't count the tracks");
  *tracks = sqlite3_column_int64(stmt.get(), 0);
  *seconds = sqlite3_column_double(stmt.get(), 1);
  return Status::Ok();
}

}  // namespace zv::catalogue
