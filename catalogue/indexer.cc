/*
 * Turns one music file into a catalogue entry. AddFile hashes the file and looks up its path
 * first, so an unchanged file costs no decoding; otherwise AnalyseFile fills an Analysis from the
 * decoder and the fingerprint, and Put stores it. Hashing and decoding failures get the file's own
 * codes, while those of the catalogue calls are returned to the caller.
 */
#include "catalogue/indexer.h"

#include "decode/audio_decoder.h"
#include "fingerprint/track_fingerprint.h"

namespace zv::catalogue {

using decode::MonoDecoder;
using fingerprint::TrackFingerprint;

std::string TitleFromFileName(const std::string& path) {
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // name.
  std::string name = path.substr(path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  // Only the last extension goes: "a.b.mp3" becomes "a.b". A leading dot is no extension, so
  // ".ogg" stays whole rather than leaving an empty title.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

StatusOr<Analysis> AnalyseFile(const std::string& path, const std::string& hash) {
  auto opened = MonoDecoder::Open(path, fingerprint::kSampleRate);
  if (!opened.ok()) return Status::Error(kFileSkipped, opened.status().message());
  MonoDecoder* decoder = opened->get();
  // The track streams from the decoder into the fingerprint one mono chunk at
  // a time: neither the decoded track nor its spectrogram is ever held whole,
  // so memory doesn't grow with the track's length (only its peaks do).
  TrackFingerprint fingerprint;
  std::vector<float> chunk;
  while (true) {
    if (Status failure = decoder->Next(&chunk); !failure.ok()) {
      return Status::Error(kFileSkipped, failure.message());
    }
    // An empty chunk with an ok status ends the track.
    if (chunk.empty()) break;
    fingerprint.Push(chunk.data(), chunk.size());
  }
  const decode::AudioTags& tags = decoder->tags();
  Analysis a;
  a.track.path = path;
  a.track.contentHash = hash;
  a.track.title = tags.title.empty() ? TitleFromFileName(path) : tags.title;
  a.track.artist = tags.artist;
  a.track.isrc = tags.isrc;
  a.track.genres = tags.genres;
  a.track.duration = decoder->seconds();
  fingerprint.Finish(&a.landmarks, &a.loudness);
  return a;
}

StatusOr<AddOutcome> AddFile(Catalogue* catalogue, const std::string& path) {
  StatusOr<std::string> hashed = decode::ContentHash(path);
  if (!hashed.ok()) return Status::Error(kFileUnreadable, hashed.status().message());
  const std::string& hash = *hashed;
  Track old;
  bool known = false;
  ZV_RETURN_IF_ERROR(catalogue->FindByPath(path, &old, &known));
  if (known && old.contentHash == hash) return AddOutcome::kUnchanged;
  ZV_ASSIGN_OR_RETURN(Analysis a, AnalyseFile(path, hash));
  ZV_RETURN_IF_ERROR(catalogue->Put(&a.track, a.landmarks, a.loudness));
  return known ? AddOutcome::kReplaced : AddOutcome::kAdded;
}

}  // namespace zv::catalogue
