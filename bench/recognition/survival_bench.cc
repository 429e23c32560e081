// Which of a track's stored landmarks an excerpt still holds: the
// recognition benchmark's excerpts, each placed on its track by every pair
// looked up at the true shift and time scale, and the track's landmarks in
// the excerpt's span counted as kept when a pair of the excerpt has the same
// key at that place (anchor within 1.5 log-frequency units, frame within 3).
// Grouped per condition by the pair's time step, the anchor's band and the
// anchor's strength among the track's peaks; beside them, the landmarks
// whose excerpt pair lies within half a step of theirs (kept if the
// neighbouring step were looked up too), and the share of the track's
// peaks kept within 2 frames and within 5 (a room's reverberation moves a
// peak's maximum later).
//
//   zv-recognition-survival CATALOGUE < LINES
// Each input line as zv-recognition-diagnose takes it: excerpt file, the
// catalogued track's path, speed factor, tempo factor (tab-separated).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "bench/recognition/excerpt_lines.h"
#include "bench/recognition/open_catalogue.h"
#include "catalogue/sqlite/sqlite_catalogue.h"
#include "decode/audio_decoder.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/loudness.h"
#include "fingerprint/matcher/matcher.h"

using namespace zv::fingerprint;
using namespace zv::catalogue;

namespace {

struct Tally {
  int64_t stored = 0, kept = 0;
  void Add(bool k) {
    ++stored;
    kept += k;
  }
  std::string Share() const {
    char b[32];
    std::snprintf(b, sizeof b, "%3.0f%%", stored ? 100.0 * kept / stored : 0.0);
    return b;
  }
};

constexpr int kStepGroups = 5;  // time steps 0-5, 6-11, 12-17, 18-23, 24-28
constexpr int kBandGroups = 5;  // below 250 Hz, then four log-equal bands
constexpr int kStrengthGroups = 3;

struct Condition {
  int excerpts = 0;
  Tally all, nearStep, peaks, peaksWithin5, steps[kStepGroups], bands[kBandGroups],
      strengths[kStrengthGroups];
  Tally peakBands[kBandGroups], peakStrengths[kStrengthGroups];
  int64_t queryPairs = 0, queryPeaks = 0;
};

int BandGroup(double logf) {
  constexpr double kBass = 69.66;
  if (logf < kBass) return 0;
  return 1 + std::min(3, static_cast<int>((logf - kBass) * 4 / (kLogBins - kBass)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zv-recognition-survival CATALOGUE < LINES\n");
    return 2;
  }
  auto catalogue = zv::bench::OpenCatalogue(argv[1], Catalogue::Mode::kRead);
  if (!catalogue) return 3;
  struct Reference {
    std::vector<Peak> peaks;
    std::vector<Landmark> landmarks;
    std::vector<float> cuts;  // strength terciles
  };
  std::map<std::string, Reference> references;
  std::map<std::string, Condition> conditions;
  std::vector<std::string> order;
  zv::bench::ExcerptLine line;
  while (zv::bench::ReadExcerptLine(std::cin, &line)) {
    const std::string& file = line.file;
    const std::string& path = line.path;
    Track track;
    bool known = false;
    if (!catalogue->FindByPath(path, &track, &known).ok() || !known) continue;
    auto excerpt = zv::decode::DecodeFile(file, kSampleRate);
    if (!excerpt.ok()) return 1;
    Reference& ref = references[path];
    if (ref.peaks.empty()) {
      auto whole = zv::decode::DecodeFile(path, kSampleRate);
      if (!whole.ok()) return 1;
      ref.peaks = ExtractPeaks(whole->samples, Density::kReference);
      ref.landmarks = ReferenceLandmarks(ref.peaks);
      std::vector<float> s;
      for (const Peak& p : ref.peaks) s.push_back(p.strength);
      std::sort(s.begin(), s.end());
      if (!s.empty()) ref.cuts = {s[s.size() / 3], s[2 * s.size() / 3]};
    }
    const std::vector<Peak> peaks = ExtractPeaks(excerpt->samples, Density::kQuery);
    Query query;
    query.pairs = QueryPairs(peaks);
    query.loudness = LoudnessEnvelope(excerpt->samples, kLoudnessWindow);
    const double shift = std::log(line.speed) / kLogUnit;
    MatchResult at;
    if (!zv::bench::SearchAtTruth(catalogue.get(), query, line, &at).ok()) return 3;
    if (at.track != track.id || at.score <= 0 || ref.cuts.empty()) continue;
    std::string base = file.substr(file.rfind('/') + 1);
    const std::string cond = base.substr(0, base.rfind('-'));
    if (!conditions.count(cond)) order.push_back(cond);
    Condition& c = conditions[cond];
    ++c.excerpts;
    c.queryPairs += static_cast<int64_t>(query.pairs.size());
    c.queryPeaks += static_cast<int64_t>(peaks.size());
    const double offset = at.offset / kFrameSeconds;
    const double lo = offset, hi = offset + at.timeScale * (peaks.empty() ? 0 : peaks.back().frame);
    const double stepShift = TimeStepShift(at.timeScale);
    auto strengthGroup = [&](float s) { return s < ref.cuts[0] ? 0 : s < ref.cuts[1] ? 1 : 2; };
    // Peaks: kept when the excerpt has one within 2 frames and 1.5 units.
    std::map<std::pair<int32_t, int>, float> strengthAt;  // (frame, floor logf) -> strength
    for (const Peak& p : ref.peaks) {
      strengthAt[{p.frame, static_cast<int>(std::floor(p.logFrequency))}] = p.strength;
      if (p.frame < lo || p.frame > hi) continue;
      // The nearest excerpt peak at the same frequency, in frames.
      double nearest = 1e9;
      for (const Peak& q : peaks) {
        if (std::fabs(q.logFrequency - shift - p.logFrequency) > 1.5) continue;
        nearest = std::min(nearest, std::fabs(offset + at.timeScale * q.frame - p.frame));
      }
      const bool kept = nearest <= 2;
      c.peaksWithin5.Add(nearest <= 5);
      c.peaks.Add(kept);
      c.peakBands[BandGroup(p.logFrequency)].Add(kept);
      c.peakStrengths[strengthGroup(p.strength)].Add(kept);
    }
    for (const Landmark& l : ref.landmarks) {
      if (l.frame < lo || l.frame > hi) continue;
      const uint32_t key = l.hash & ~((1u << (kAnchorBits + kTimeStepBits)) - 1);
      const int step = static_cast<int>((l.hash >> kAnchorBits) & ((1u << kTimeStepBits) - 1));
      const double anchor = (l.hash & kAnchorMask) + 0.5;
      bool kept = false, near = false;
      for (const QueryPair& q : query.pairs) {
        if (q.key != key || std::fabs(offset + at.timeScale * q.frame - l.frame) > 3) continue;
        if (std::fabs(q.anchor - shift - anchor) > 1.5) continue;
        const double t = q.timeStep + stepShift;
        kept = kept || static_cast<int>(std::floor(t)) == step;
        near = near || (t >= step - 0.5 && t < step + 1.5);
      }
      c.nearStep.Add(near);
      c.all.Add(kept);
      c.steps[std::min(kStepGroups - 1, step / 6)].Add(kept);
      c.bands[BandGroup(anchor)].Add(kept);
      auto s = strengthAt.find({l.frame, static_cast<int>(l.hash & kAnchorMask)});
      if (s != strengthAt.end()) c.strengths[strengthGroup(s->second)].Add(kept);
    }
  }
  std::printf(
      "%-26s %4s %6s %6s %6s | steps 0-5 6-11 12-17 18-23 24+ | bands b 1 2 3 4 | "
      "strength lo mid hi | peaks kept, within 5 | by band | by strength | query pairs, peaks\n",
      "condition", "n", "kept", "near", "stored");
  for (const std::string& name : order) {
    const Condition& c = conditions[name];
    std::printf("%-26s %4d %6s %6s %6lld |", name.c_str(), c.excerpts, c.all.Share().c_str(),
                c.nearStep.Share().c_str(),
                static_cast<long long>(c.all.stored / std::max(1, c.excerpts)));
    for (const Tally& t : c.steps) std::printf(" %s", t.Share().c_str());
    std::printf(" |");
    for (const Tally& t : c.bands) std::printf(" %s", t.Share().c_str());
    std::printf(" |");
    for (const Tally& t : c.strengths) std::printf(" %s", t.Share().c_str());
    std::printf(" | %s %s |", c.peaks.Share().c_str(), c.peaksWithin5.Share().c_str());
    for (const Tally& t : c.peakBands) std::printf(" %s", t.Share().c_str());
    std::printf(" |");
    for (const Tally& t : c.peakStrengths) std::printf(" %s", t.Share().c_str());
    std::printf(" | %lld %lld\n", static_cast<long long>(c.queryPairs / std::max(1, c.excerpts)),
                static_cast<long long>(c.queryPeaks / std::max(1, c.excerpts)));
  }
  return 0;
}
