// Adding one music file to the catalogue: its content hash decides whether
// anything needs doing; otherwise it is decoded, its tags read (the file
// name is the title when it has none) and its fingerprint stored, replacing
// what the catalogue held for the same path.
//
// Threads: as the Catalogue it is given.
#ifndef ZV_CATALOGUE_INDEXER_H_
#define ZV_CATALOGUE_INDEXER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "common/status.h"

namespace zv::catalogue {

enum class AddOutcome {
  kAdded,      // new in the catalogue
  kReplaced,   // the file had changed since it was added
  kUnchanged,  // the catalogue holds it as it is
};

// The codes of the failures that are the file's, not the catalogue's: it
// holds no audio that can be decoded (it is skipped), or it can't be read.
// Their message says why. Any other failure is the catalogue's (it can't
// be read or written), of kind ProblemOf(status).
constexpr int64_t kFileSkipped = 1001;
constexpr int64_t kFileUnreadable = 1002;

// Adds the file at `path` (absolute, links resolved).
StatusOr<AddOutcome> AddFile(Catalogue* catalogue, const std::string& path);

// The work of AddFile that needs no catalogue, so several files can be
// decoded at once: the track (with `hash` as its content hash) and its
// landmarks, or a kFileSkipped failure. Any thread.
struct Analysis {
  Track track;
  std::vector<Landmark> landmarks;
  std::vector<uint8_t> loudness;  // LoudnessEnvelope of the decoded track
};
StatusOr<Analysis> AnalyseFile(const std::string& path, const std::string& hash);

// The file name of `path` without its folder and extension.
std::string TitleFromFileName(const std::string& path);

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_INDEXER_H_
