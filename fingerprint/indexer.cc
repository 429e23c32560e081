#include "fingerprint/indexer.h"

#include "fingerprint/audio_decoder.h"
#include "fingerprint/fingerprint.h"

namespace zv::fingerprint {

std::string TitleFromFileName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

AddOutcome AddFile(Catalogue* catalogue, const std::string& path, std::string* reason) {
  std::string hash = ContentHash(path, reason);
  if (hash.empty()) return AddOutcome::kUnreadable;
  Track old;
  bool known = false;
  if (!catalogue->FindByPath(path, &old, &known, reason)) return AddOutcome::kCatalogueFailed;
  if (known && old.contentHash == hash) return AddOutcome::kUnchanged;
  DecodedFile decoded;
  if (!DecodeFile(path, &decoded, reason)) return AddOutcome::kSkipped;
  Track track;
  track.path = path;
  track.contentHash = hash;
  track.title = decoded.tags.title.empty() ? TitleFromFileName(path) : decoded.tags.title;
  track.artist = decoded.tags.artist;
  track.isrc = decoded.tags.isrc;
  track.genres = decoded.tags.genres;
  track.duration = decoded.duration;
  std::vector<Landmark> landmarks =
      ReferenceLandmarks(ExtractPeaks(decoded.samples, Density::kReference));
  if (!catalogue->Put(&track, landmarks, reason)) return AddOutcome::kCatalogueFailed;
  return known ? AddOutcome::kReplaced : AddOutcome::kAdded;
}

}  // namespace zv::fingerprint
