#include "fingerprint/indexer.h"

#include "fingerprint/audio_decoder.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/loudness.h"

namespace zv::fingerprint {

std::string TitleFromFileName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

namespace {

// The decode loop: the track comes as a stream of mono chunks at
// kSampleRate, so the decoder holds one chunk of the file at a time. The
// fingerprint is made from the whole track's mono samples, gathered here.
bool DecodeTrack(MonoDecoder* decoder, std::vector<float>* track, std::string* error) {
  std::vector<float> chunk;
  while (true) {
    if (!decoder->Next(&chunk, error)) return false;
    if (chunk.empty()) return true;
    track->insert(track->end(), chunk.begin(), chunk.end());
  }
}

}  // namespace

Analysis AnalyseFile(const std::string& path, const std::string& hash) {
  Analysis a;
  std::unique_ptr<MonoDecoder> decoder = MonoDecoder::Open(path, &a.reason);
  std::vector<float> samples;
  if (!decoder || !DecodeTrack(decoder.get(), &samples, &a.reason)) {
    a.outcome = AddOutcome::kSkipped;
    return a;
  }
  const Tags& tags = decoder->tags();
  a.track.path = path;
  a.track.contentHash = hash;
  a.track.title = tags.title.empty() ? TitleFromFileName(path) : tags.title;
  a.track.artist = tags.artist;
  a.track.isrc = tags.isrc;
  a.track.genres = tags.genres;
  a.track.duration = decoder->seconds();
  a.landmarks = ReferenceLandmarks(ExtractPeaks(samples, Density::kReference));
  a.loudness = LoudnessEnvelope(samples, kLoudnessBlock);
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
  if (a.outcome != AddOutcome::kAdded) {
    *reason = a.reason;
    return a.outcome;
  }
  if (!catalogue->Put(&a.track, a.landmarks, a.loudness, reason))
    return AddOutcome::kCatalogueFailed;
  return known ? AddOutcome::kReplaced : AddOutcome::kAdded;
}

}  // namespace zv::fingerprint
