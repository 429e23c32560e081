// Adding one music file to the catalogue: its content hash decides whether
// anything needs doing; otherwise it is decoded, its tags read (the file
// name is the title when it has none) and its fingerprint stored, replacing
// what the catalogue held for the same path.
//
// Threads: as the Catalogue it is given.
#ifndef ZV_CATALOGUE_INDEXER_H_
#define ZV_CATALOGUE_INDEXER_H_

#include <string>

#include "catalogue/catalogue.h"

namespace zv::catalogue {

enum class AddOutcome {
  kAdded,            // new in the catalogue
  kReplaced,         // the file had changed since it was added
  kUnchanged,        // the catalogue holds it as it is
  kSkipped,          // not audio (or no audio in it); *reason says why
  kUnreadable,       // the file can't be read; *reason says why
  kCatalogueFailed,  // the catalogue can't be read or written; *reason says why
};

// Adds the file at `path` (absolute, links resolved).
AddOutcome AddFile(Catalogue* catalogue, const std::string& path, std::string* reason);

// The work of AddFile that needs no catalogue, so several files can be
// decoded at once: the track (with `hash` as its content hash) and its
// landmarks, or kSkipped with the reason. Any thread.
struct Analysis {
  AddOutcome outcome = AddOutcome::kAdded;
  std::string reason;
  Track track;
  std::vector<Landmark> landmarks;
  std::vector<uint8_t> loudness;  // LoudnessEnvelope of the decoded track
};
Analysis AnalyseFile(const std::string& path, const std::string& hash);

// The file name of `path` without its folder and extension.
std::string TitleFromFileName(const std::string& path);

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_INDEXER_H_
