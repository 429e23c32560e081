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
// peak's maximum later). Last, what became of each stored peak in the
// excerpt's span, by band and by how long its note had sounded in the
// track: an excerpt peak there (within 2 frames), a candidate the density
// left out, a candidate 3 to 6 frames earlier or later only, or none, and
// then whether what tops it in its peak neighbourhood lies earlier, later
// or in its own frame.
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

int BinOf(double logf) {
  return static_cast<int>(
      std::lround(kMinFrequency * std::exp(logf * kLogUnit) * kFftSize / kSampleRate));
}

// Frames since the stored peak's bin was 10 dB below the peak: how long its
// note has sounded there.
int NoteAge(const Spectrogram& s, const Peak& p) {
  const int bin = std::clamp(BinOf(p.logFrequency), s.firstBin, s.firstBin + s.bins - 1);
  if (p.frame >= s.frames) return 0;
  const float level = s.At(p.frame, bin) - 2.3f;
  int g = p.frame;
  while (g > 0 && s.At(g, bin) > level) --g;
  return p.frame - g;
}

constexpr int kAgeGroups = 4;  // frames since the note's onset: 0-6, 7-15, 16-40, 41+
int AgeGroup(int age) { return age <= 6 ? 0 : age <= 15 ? 1 : age <= 40 ? 2 : 3; }

// Why a stored peak is not among the excerpt's (at its place there).
enum Fate {
  kPicked,         // an excerpt peak within 2 frames and 1.5 units
  kCandidate,      // a local maximum of the excerpt there, not chosen (density)
  kMovedEarlier,   // a local maximum 3 to 6 frames earlier only
  kMovedLater,     // ... later only
  kMaskedEarlier,  // no local maximum: what tops it lies earlier (a tail)
  kMaskedLater,    // ... lies later
  kMaskedBeside,   // ... lies in the same frame, at another frequency
  kFates
};
const char* const kFateNames[kFates] = {"picked",  "candidate", "moved<", "moved>",
                                        "earlier", "later",     "beside"};

// The strongest point of the peak neighbourhood around (f, b): its frame
// and value.
std::pair<int, float> Strongest(const Spectrogram& s, int f, int b) {
  std::pair<int, float> best = {f, s.At(f, b)};
  const int last = s.firstBin + s.bins - 1;
  for (int g = std::max(0, f - kPeakTimeRadius); g <= std::min(s.frames - 1, f + kPeakTimeRadius);
       ++g) {
    for (int k = std::max(s.firstBin, b - kPeakFreqRadius);
         k <= std::min(last, b + kPeakFreqRadius); ++k) {
      if (s.At(g, k) > best.second) best = {g, s.At(g, k)};
    }
  }
  return best;
}

// Whether the excerpt's spectrogram has a candidate peak (a strict maximum
// of its frame's neighbours that tops its neighbourhood) at frame f, bin b.
bool IsCandidate(const Spectrogram& s, int f, int b) {
  if (f < 0 || f >= s.frames || b <= s.firstBin || b >= s.firstBin + s.bins - 1) return false;
  const float v = s.At(f, b);
  if (v <= s.At(f, b - 1) || v <= s.At(f, b + 1)) return false;
  return Strongest(s, f, b).second <= v;
}

// kFates when the place lies beyond the excerpt's spectrogram.
Fate FateOf(const Spectrogram& s, const std::vector<Peak>& peaks, double frame, double logf) {
  for (const Peak& q : peaks) {
    if (std::fabs(q.frame - frame) <= 2 && std::fabs(q.logFrequency - logf) <= 1.5) return kPicked;
  }
  const int f0 = static_cast<int>(std::lround(frame));
  const int b0 = BinOf(logf);
  int moved = 0;
  for (int df = -6; df <= 6; ++df) {
    for (int db = -1; db <= 1; ++db) {
      if (!IsCandidate(s, f0 + df, b0 + db)) continue;
      if (std::abs(df) <= 2) return kCandidate;
      if (moved == 0 || std::abs(df) < std::abs(moved)) moved = df;
    }
  }
  if (moved) return moved < 0 ? kMovedEarlier : kMovedLater;
  if (f0 < 0 || f0 >= s.frames || b0 < s.firstBin || b0 >= s.firstBin + s.bins) return kFates;
  const int strongest = Strongest(s, f0, b0).first;
  return strongest < f0 ? kMaskedEarlier : strongest > f0 ? kMaskedLater : kMaskedBeside;
}

constexpr int kStepGroups = 5;  // time steps 0-5, 6-11, 12-17, 18-23, 24-28
constexpr int kBandGroups = 5;  // below 250 Hz, then four log-equal bands
constexpr int kStrengthGroups = 3;

struct Condition {
  int excerpts = 0;
  Tally all, nearStep, peaks, peaksWithin5, steps[kStepGroups], bands[kBandGroups],
      strengths[kStrengthGroups];
  Tally peakBands[kBandGroups], peakStrengths[kStrengthGroups];
  int64_t fates[kBandGroups][kFates] = {}, ageFates[kAgeGroups][kFates] = {};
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
    std::vector<int> ages;    // NoteAge of each peak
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
      const Spectrogram spectrogram = LogSpectrogram(whole->samples);
      for (const Peak& p : ref.peaks) ref.ages.push_back(NoteAge(spectrogram, p));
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
    const Spectrogram heard = LogSpectrogram(excerpt->samples);
    for (size_t i = 0; i < ref.peaks.size(); ++i) {
      const Peak& p = ref.peaks[i];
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
      const Fate fate =
          FateOf(heard, peaks, (p.frame - offset) / at.timeScale, p.logFrequency + shift);
      if (fate != kFates) {  // kFates: beyond the excerpt's spectrogram
        ++c.fates[BandGroup(p.logFrequency)][fate];
        ++c.ageFates[AgeGroup(ref.ages[i])][fate];
      }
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
  // What became of the stored peaks in the excerpt's span, by band and by
  // the time their note had sounded.
  std::printf("\n%-26s %-10s", "condition", "group");
  for (const char* name : kFateNames) std::printf(" %9s", name);
  std::printf("\n");
  const char* const bandNames[kBandGroups] = {"bass", "band 1", "band 2", "band 3", "band 4"};
  const char* const ageNames[kAgeGroups] = {"age 0-6", "age 7-15", "age 16-40", "age 41+"};
  auto row = [](const std::string& cond, const char* group, const int64_t* counts) {
    int64_t total = 0;
    for (int k = 0; k < kFates; ++k) total += counts[k];
    std::printf("%-26s %-10s", cond.c_str(), group);
    for (int k = 0; k < kFates; ++k) {
      std::printf(" %8.0f%%", total ? 100.0 * counts[k] / total : 0.0);
    }
    std::printf("  (%lld)\n", static_cast<long long>(total));
  };
  for (const std::string& name : order) {
    const Condition& c = conditions[name];
    int64_t all[kFates] = {};
    for (const auto& band : c.fates) {
      for (int k = 0; k < kFates; ++k) all[k] += band[k];
    }
    row(name, "all", all);
    for (int g = 0; g < kBandGroups; ++g) row(name, bandNames[g], c.fates[g]);
    for (int g = 0; g < kAgeGroups; ++g) row(name, ageNames[g], c.ageFates[g]);
  }
  return 0;
}
