// The catalogue of the user's own music, as its users see it: the tracks
// (path, content hash, tags, duration) and, through the matcher's seam
// (fingerprint/catalogue_reader.h), their index and loudness envelopes.
// zv-shazam's session and zv-catalog are written against this interface
// only; the SQLite file (sqlite_catalogue.h) and the PostgreSQL server
// (postgres/pg_catalogue.h) implement it, and OpenCatalogue (open.h) picks
// one by the catalogue's location.
//
// Threads: one catalogue is used by one thread at a time. A failure comes
// back as a Status whose kind is ProblemOf(status) (ProblemStatus below),
// also from the index reads of CatalogueReader.
#ifndef ZV_CATALOGUE_CATALOGUE_H_
#define ZV_CATALOGUE_CATALOGUE_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/matcher/catalogue_reader.h"

namespace zv::catalogue {

// The fingerprint layer's words the catalogue stores.
using fingerprint::CatalogueReader;
using fingerprint::HashRange;
using fingerprint::Hit;
using fingerprint::kCountShift;
using fingerprint::kHashBits;
using fingerprint::kKeyGroups;
using fingerprint::Landmark;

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

// A failure of kind `problem` with `message`: the kind travels as the
// status's code (kNone, which is no failure, becomes kOther). Every
// catalogue failure that a caller may tell apart by kind is made here.
inline Status ProblemStatus(Problem problem, std::string message) {
  if (problem == Problem::kNone) problem = Problem::kOther;
  return Status::Error(static_cast<int64_t>(problem), std::move(message));
}

// The kind of `status`: kNone when it is ok, kOther for a failure that
// ProblemStatus didn't make.
inline Problem ProblemOf(const Status& status) {
  if (status.ok()) return Problem::kNone;
  const int64_t code = status.code();
  if (code <= 0 || code > static_cast<int64_t>(Problem::kOther)) return Problem::kOther;
  return static_cast<Problem>(code);
}

class Catalogue : public CatalogueReader {
 public:
  enum class Mode {
    kRead,    // the catalogue must exist with a known schema
    kUpdate,  // made when missing, upgraded in place when older
  };

  ~Catalogue() override = default;

  // The track stored for `path`, or with `id`; *found false when there is
  // none. A failure's kind is ProblemOf(status).
  virtual Status FindByPath(const std::string& path, Track* track, bool* found) = 0;
  virtual Status FindById(int64_t id, Track* track, bool* found) = 0;
  // Stores `track` with its landmarks and loudness envelope in one
  // transaction, replacing any track of the same path. Sets track->id and
  // track->landmarks.
  virtual Status Put(Track* track, const std::vector<Landmark>& landmarks,
                     const std::vector<uint8_t>& loudness) = 0;
  // Removes the track of `path` and its index entries; *removed false when
  // there was none.
  virtual Status Remove(const std::string& path, bool* removed) = 0;
  // Every track, ordered by path, added to *tracks.
  virtual Status List(std::vector<Track>* tracks) = 0;
  // Number of tracks and their total duration in seconds.
  virtual Status Totals(int64_t* tracks, double* seconds) = 0;
  // Runs `work` inside one transaction, committed when it returns ok; else
  // rolled back, and work's failure is the answer.
  virtual Status InTransaction(const std::function<Status()>& work) = 0;
  // Makes every committed change visible to every reader, also to readers
  // that can't take part in the store's own bookkeeping (an SQLite file in
  // a read-only folder). Quietly does nothing where it can't.
  virtual void Checkpoint() = 0;
};

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_CATALOGUE_H_
