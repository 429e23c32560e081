// The catalogue of the user's own music: an SQLite database (WAL mode, so the
// catalogue tool may add tracks while recognition reads) holding the tracks
// (path, content hash, title, artist, ISRC, genres, duration) and the index
// of their landmarks (sorted runs, run_index.h). Every statement binds its values; no SQL is built
// from input. PRAGMA user_version holds the schema version.
//
// Threads: one Catalogue is used by one thread at a time. Several processes
// may open the same file; writers wait for each other (busy timeout).
// Failures are returned as false with a description in *error.
#ifndef ZV_CATALOGUE_SQLITE_CATALOGUE_H_
#define ZV_CATALOGUE_SQLITE_CATALOGUE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/run_index.h"
#include "fingerprint/catalogue_reader.h"
#include "fingerprint/fingerprint.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zv::fingerprint {

// 2: the bass band in the fingerprint and the tracks' loudness envelopes.
// 3: the index entry counts per key group (KeyCounts); a schema-2
// catalogue is upgraded in place when opened for update, and read without
// them.
// 4: the counts change by one row of differences per change of the index,
// folded into the counts now and then, instead of all the counts rewritten
// per track. Schemas 2 and 3 are upgraded in place when opened for update
// and read as they are.
// 5: the index as sorted runs (run_index.h) instead of one table in hash
// order, so that a track added writes about its own entries. Schemas 2 to
// 4 are upgraded in place when opened for update and read as they are.
// 6: a run's rows stored in records of several consecutive rows, so that
// reading a run steps through a sixth as many records. Schema 5 is read as
// it is and upgraded in place when opened for update: a column says how
// each run is stored, the runs lookups hold in memory are rewritten in
// records, larger ones keep a row per record until they are merged.
constexpr int kSchemaVersion = 6;
// The oldest schema whose fingerprints compare with today's.
constexpr int kOldestReadableSchema = 2;

struct Track {
  int64_t id = 0;
  std::string path;         // absolute file-system path
  std::string contentHash;  // SHA-256 of the file's bytes, hex
  std::string title;
  std::string artist;
  std::string isrc;
  std::vector<std::string> genres;
  double duration = 0;    // seconds
  int64_t landmarks = 0;  // how many the index holds for it
};

// Where the catalogue lives: $ZV_CATALOGUE when set and not empty, else
// $XDG_DATA_HOME/zv/catalogue.sqlite (when absolute), else
// ~/.local/share/zv/catalogue.sqlite, with the home folder from $HOME when
// it is absolute, else from the user database. Empty when none of them
// gives a place (never a path relative to the working folder by accident).
std::string DefaultCataloguePath();

// What went wrong, so that a caller can say what to do about it.
enum class Problem {
  kNone,
  kMissing,       // there is no catalogue at the path (kRead)
  kBusy,          // another process holds it locked past the busy timeout
  kReadOnly,      // it can be read but not written (kUpdate)
  kDenied,        // it, or its folder, can't be read or made
  kNotCatalogue,  // not a catalogue, or damaged
  kNewer,         // made by a newer version
  kOlder,         // too old to compare with today's fingerprints
  kDiskFull,      // the disk is full
  kFileTooLarge,  // the file-size limit of the process was reached
  kUnreachable,   // a catalogue server (or one of its shards) can't be reached
  kAuthRefused,   // a catalogue server refused the credentials
  kTimedOut,      // a catalogue server didn't answer in time
  kOther,
};

class Catalogue : public CatalogueReader {
 public:
  enum class Mode {
    kRead,    // the file must exist with a known schema
    kUpdate,  // created (with its folder) when missing
  };
  // Null with *error set when the file is missing (kRead), unreadable, not
  // a catalogue, of a newer schema, or older than kOldestReadableSchema
  // (its fingerprints can't be compared with today's: the message says to
  // build it again). kUpdate upgrades an older readable one in place.
  // A catalogue that can be read but not written (a read-only folder,
  // another user's) opens for kRead all the same; it is then read as it
  // was last checkpointed. *problem, when given, says what went wrong.
  static std::unique_ptr<Catalogue> Open(const std::string& path, Mode mode, std::string* error,
                                         Problem* problem = nullptr);
  ~Catalogue() override;
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  // The track stored for `path`; *found false when there is none.
  bool FindByPath(const std::string& path, Track* track, bool* found, std::string* error);
  bool FindById(int64_t id, Track* track, bool* found, std::string* error);
  // Stores `track` with its landmarks and loudness envelope in one
  // transaction, replacing any track of the same path. Sets track->id and
  // track->landmarks.
  bool Put(Track* track, const std::vector<Landmark>& landmarks,
           const std::vector<uint8_t>& loudness, std::string* error);
  // Removes the track of `path` and its landmarks; *removed false when there
  // was none.
  bool Remove(const std::string& path, bool* removed, std::string* error);
  // Every track, ordered by path.
  bool List(std::vector<Track>* tracks, std::string* error);
  // Number of tracks and their total duration in seconds.
  bool Totals(int64_t* tracks, double* seconds, std::string* error);

  // What the last failure was (kNone before any).
  Problem problem() const { return problem_; }

  // Copies the write-ahead log into the catalogue and empties it, so that
  // readers that can't use the log (a read-only folder) see every change.
  // Quietly does nothing when a reader holds it.
  void Checkpoint();

  // Runs `work` inside one transaction (committed when it returns true).
  // The index entries the transaction adds are written as one run when
  // it commits.
  bool InTransaction(const std::function<bool(std::string*)>& work, std::string* error);

  // CatalogueReader. Entries come by range, each range in index order
  // (hash, track, frame). KeyCounts are not available on a catalogue of
  // schema 2 opened to read. The snapshot is a read transaction: the
  // lookups of one search see the same catalogue and take its lock once.
  bool LookupRanges(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                    std::vector<size_t>* ends, std::string* error) override;
  bool KeyCounts(std::vector<uint32_t>* counts, bool* available, std::string* error) override;
  bool Loudness(int64_t id, std::vector<uint8_t>* envelope, std::string* error) override;
  bool InSnapshot(const std::function<bool(std::string*)>& work, std::string* error) override;

 private:
  // Benchmarks build large synthetic catalogues with it (bulk_index.h).
  friend bool AppendIndex(Catalogue* catalogue, const std::vector<Hit>& entries,
                          std::string* error);

  explicit Catalogue(sqlite3* db) : db_(db), index_(db) {}
  bool Exec(const char* sql, std::string* error);
  sqlite3_stmt* Prepare(const char* sql, std::string* error);
  bool Fail(const char* what, std::string* error);
  bool ReadTrack(sqlite3_stmt* stmt, Track* track);
  bool RemoveById(int64_t id, std::string* error);
  // Adds `entries` to the index (with `mayExist`, those already there are
  // left alone) and counts the ones added.
  bool AddEntries(std::vector<Hit> entries, bool mayExist, std::string* error);
  // Adds one (delta 1) or takes one away (delta -1) from the count of
  // each group listed, as often as it is listed, in the open transaction.
  void CountEntries(const std::vector<uint32_t>& groups, int delta);
  // When a transaction commits: its index run, and its count changes as
  // one row of differences, folded into the counts when the rows come to
  // more than the counts.
  bool CommitIndex(std::string* error);
  // PRAGMA user_version, and setting it to kSchemaVersion.
  bool ReadSchema(int* version, std::string* error);
  bool WriteSchema(std::string* error);
  bool ReadKeyCounts(std::vector<uint32_t>* counts, std::string* error);
  bool WriteKeyCounts(const std::vector<uint32_t>& counts, std::string* error);
  // Adds the rows of differences (schema 4) to *counts; *bytes is their
  // size.
  bool ApplyCountChanges(std::vector<uint32_t>* counts, int64_t* bytes, std::string* error);
  // Sets problem_ from the database's last error.
  void NoteProblem();

  sqlite3* db_;
  RunIndex index_;
  Problem problem_ = Problem::kNone;
  sqlite3_stmt* lookup_ = nullptr;     // schemas before 5, read as they are
  std::vector<int32_t> countChanges_;  // the open transaction's, per group
  int transactionDepth_ = 0;
  int schema_ = kSchemaVersion;
};

}  // namespace zv::fingerprint

#endif  // ZV_CATALOGUE_SQLITE_CATALOGUE_H_
