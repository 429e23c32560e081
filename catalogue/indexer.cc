#include "catalogue/indexer.h"

#include "decode/audio_decoder.h"
#include "fingerprint/track_fingerprint.h"

namespace zv::catalogue {

using decode::MonoDecoder;
using fingerprint::TrackFingerprint;

std::string TitleFromFileName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

Analysis AnalyseFile(const std::string& path, const std::string& hash) {
  Analysis a;
  auto opened = MonoDecoder::Open(path, fingerprint::kSampleRate);
  if (!opened.ok()) {
    a.outcome = AddOutcome::kSkipped;
    a.reason = opened.status().message();
    return a;
  }
  MonoDecoder* decoder = opened->get();
  // The track streams from the decoder into the fingerprint one mono chunk at
  // a time: neither the decoded track nor its spectrogram is ever held whole,
  // so memory doesn't grow with the track's length (only its peaks do).
  TrackFingerprint fingerprint;
  std::vector<float> chunk;
  while (true) {
    if (Status failure = decoder->Next(&chunk); !failure.ok()) {
      a.outcome = AddOutcome::kSkipped;
      a.reason = failure.message();
      return a;
    }
    if (chunk.empty()) break;
    fingerprint.Push(chunk.data(), chunk.size());
  }
  const decode::AudioTags& tags = decoder->tags();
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

AddOutcome AddFile(Catalogue* catalogue, const std::string& path, std::string* reason) {
  StatusOr<std::string> hashed = decode::ContentHash(path);
  if (!hashed.ok()) {
    *reason = hashed.status().message();
    return AddOutcome::kUnreadable;
  }
  const std::string& hash = *hashed;
  Track old;
  bool known = false;
  if (const Status looked = catalogue->FindByPath(path, &old, &known); !looked.ok()) {
    *reason = looked.message();
    return AddOutcome::kCatalogueFailed;
  }
  if (known && old.contentHash == hash) return AddOutcome::kUnchanged;
  Analysis a = AnalyseFile(path, hash);
  if (a.outcome != AddOutcome::kAdded) {
    *reason = a.reason;
    return a.outcome;
  }
  if (const Status put = catalogue->Put(&a.track, a.landmarks, a.loudness); !put.ok()) {
    *reason = put.message();
    return AddOutcome::kCatalogueFailed;
  }
  return known ? AddOutcome::kReplaced : AddOutcome::kAdded;
}

}  // namespace zv::catalogue
