/*
 * Turns an audio file into a catalogue entry. AddFile hashes the file and looks its path up, and
 * only new or changed content goes on to AnalyseFile, which decodes it and derives tags, landmarks
 * and loudness without touching the catalogue. The catalogue is written last, so a file that fails
 * to decode leaves its earlier entry alone.
 */
#include "fingerprint/indexer.h"

#include "fingerprint/audio_decoder.h"
#include "fingerprint/track_fingerprint.h"

namespace zv::fingerprint {

std::string TitleFromFileName(const std::string& path) {
  // With no slash, npos + 1 wraps to 0 and the whole path is kept.
  std::string name = path.substr(path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  // Only the last extension goes: "a.b.mp3" gives "a.b", while ".mp3" stays whole rather than
  // becoming empty.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

Analysis AnalyseFile(const std::string& path, const std::string& hash) {
  Analysis a;
  DecodedFile decoded;
  if (!DecodeFile(path, &decoded, &a.reason)) {
    a.outcome = AddOutcome::kSkipped;
    return a;
  }
  a.track.path = path;
  a.track.contentHash = hash;
  a.track.title = decoded.tags.title.empty() ? TitleFromFileName(path) : decoded.tags.title;
  a.track.artist = decoded.tags.artist;
  a.track.isrc = decoded.tags.isrc;
  a.track.genres = decoded.tags.genres;
  a.track.duration = decoded.duration;
  // The fingerprint, fed chunk by chunk (as a streaming decoder hands them
  // out): only the peaks so far are kept, never the spectrogram.
  TrackFingerprint fingerprint;
  fingerprint.Push(decoded.samples.data(), decoded.samples.size());
  fingerprint.Finish(&a.landmarks, &a.loudness);
  return a;
}

AddOutcome AddFile(Catalogue* catalogue, const std::string& path, std::string* reason) {
  std::string hash = ContentHash(path, reason);
  if (hash.empty()) return AddOutcome::kUnreadable;
  Track old;
  bool known = false;
  if (!catalogue->FindByPath(path, &old, &known, reason)) return AddOutcome::kCatalogueFailed;
  if (known && old.contentHash == hash) return AddOutcome::kUnchanged;
  Analysis a = AnalyseFile(path, hash);
  // Here kAdded only means the analysis succeeded; `known` later decides between added and
  // replaced.
  if (a.outcome != AddOutcome::kAdded) {
    *reason = a.reason;
    return a.outcome;
  }
  if (!catalogue->Put(&a.track, a.landmarks, a.loudness, reason))
    return AddOutcome::kCatalogueFailed;
  return known ? AddOutcome::kReplaced : AddOutcome::kAdded;
}

}  // namespace zv::fingerprint
