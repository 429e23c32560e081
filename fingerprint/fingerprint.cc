#include "fingerprint/fingerprint.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "fingerprint/audio_decoder.h"
#include "fingerprint/fft.h"

namespace zv::fingerprint {
namespace {

constexpr int kBins = kFftSize / 2 + 1;
constexpr int kFreqRadius = 5;  // bins either side a peak must top
constexpr int kTimeRadius = 6;  // frames either side a peak must top
constexpr int kContrastRadius = 24;
constexpr int kBands = 5;
// Frames: a peak competes with its band's peaks this close. The query's
// radius is not above the reference's, so that (with more peaks kept) a
// reference peak is a query peak too.
constexpr int kSelectRadius = 32;
constexpr int kReferenceSelectRadius = 38;
constexpr double kTimeStepRatio = 1.12;
constexpr int kDlStep = 2;  // log units per step of the frequency difference
constexpr int kMaxDl = 31;  // steps either way
static_assert(2 * kMaxDl + 1 < 1 << (kHashBits - kAnchorBits - kTimeStepBits),
              "the frequency difference fits above the time step and the anchor");
constexpr int kReferenceFanOut = 3;
constexpr int kQueryFanOut = 10;

// Selection bands: the bass below 250 Hz on its own, so a track whose
// weight is there keeps its peaks when another sound fills the bands above;
// the rest in four bands of equal log width.
constexpr double kBassTop = 69.66;  // log frequency of 250 Hz
int BandOf(double logf) {
  if (logf < kBassTop) return 0;
  return 1 + std::min(kBands - 2,
                      static_cast<int>((logf - kBassTop) * (kBands - 1) / (kLogBins - kBassTop)));
}

int FirstBin() { return static_cast<int>(std::ceil(kMinFrequency * kFftSize / kSampleRate)); }
int LastBin() { return static_cast<int>(std::floor(kMaxFrequency * kFftSize / kSampleRate)); }

}  // namespace

double TimeStep(int dt) {
  return std::log(static_cast<double>(dt) / kMinDt) / std::log(kTimeStepRatio);
}

double TimeStepShift(double scale) { return std::log(scale) / std::log(kTimeStepRatio); }

std::vector<Peak> ExtractPeaks(const std::vector<float>& samples, Density density) {
  std::vector<Peak> peaks;
  if (samples.size() < static_cast<size_t>(kFftSize)) return peaks;
  const int frames = static_cast<int>((samples.size() - kFftSize) / kHop) + 1;
  const int lo = FirstBin(), hi = LastBin();
  const int width = hi - lo + 1;

  // Log power of the bins lo..hi, frame by frame.
  std::vector<float> power(static_cast<size_t>(frames) * width);
  {
    FftwReal in(fftwf_alloc_real(kFftSize));
    FftwComplex out(fftwf_alloc_complex(kBins));
    std::vector<float> window(kFftSize);
    for (int i = 0; i < kFftSize; ++i) {
      window[i] = 0.5f - 0.5f * std::cos(2 * M_PI * i / kFftSize);
    }
    const fftwf_plan plan = RealFft(kFftSize);
    for (int f = 0; f < frames; ++f) {
      const float* src = samples.data() + static_cast<size_t>(f) * kHop;
      for (int i = 0; i < kFftSize; ++i) in.get()[i] = src[i] * window[i];
      fftwf_execute_dft_r2c(plan, in.get(), out.get());
      float* row = &power[static_cast<size_t>(f) * width];
      for (int b = 0; b < width; ++b) {
        const float re = out.get()[lo + b][0], im = out.get()[lo + b][1];
        row[b] = std::log(re * re + im * im + 1e-9f);
      }
    }
  }

  // Maximum over the frequency neighbourhood, then over the time one.
  std::vector<float> freqMax(power.size()), areaMax(power.size());
  for (int f = 0; f < frames; ++f) {
    const float* row = &power[static_cast<size_t>(f) * width];
    float* dst = &freqMax[static_cast<size_t>(f) * width];
    for (int b = 0; b < width; ++b) {
      float m = row[b];
      for (int k = std::max(0, b - kFreqRadius); k <= std::min(width - 1, b + kFreqRadius); ++k) {
        m = std::max(m, row[k]);
      }
      dst[b] = m;
    }
  }
  for (int f = 0; f < frames; ++f) {
    float* dst = &areaMax[static_cast<size_t>(f) * width];
    std::copy_n(&freqMax[static_cast<size_t>(f) * width], width, dst);
    for (int g = std::max(0, f - kTimeRadius); g <= std::min(frames - 1, f + kTimeRadius); ++g) {
      const float* src = &freqMax[static_cast<size_t>(g) * width];
      for (int b = 0; b < width; ++b) dst[b] = std::max(dst[b], src[b]);
    }
  }

  // Candidates: strict local maxima above silence, with their contrast.
  const float silence = std::log(1e-4f);
  std::vector<float> prefix(width + 1);
  std::vector<std::vector<Peak>> bands(kBands);
  for (int f = 0; f < frames; ++f) {
    const float* row = &power[static_cast<size_t>(f) * width];
    const float* top = &areaMax[static_cast<size_t>(f) * width];
    for (int b = 0; b < width; ++b) prefix[b + 1] = prefix[b] + row[b];
    for (int b = 1; b + 1 < width; ++b) {
      const float v = row[b];
      if (v < top[b] || v <= silence || v <= row[b - 1] || v <= row[b + 1]) continue;
      const int c0 = std::max(0, b - kContrastRadius),
                c1 = std::min(width, b + kContrastRadius + 1);
      const float mean = (prefix[c1] - prefix[c0]) / (c1 - c0);
      // Parabolic interpolation of the log power for the peak's frequency.
      const float a = row[b - 1], c = row[b + 1];
      const float denom = a - 2 * v + c;
      const float delta = denom < 0 ? 0.5f * (a - c) / denom : 0.0f;
      const double hz = (lo + b + delta) * static_cast<double>(kSampleRate) / kFftSize;
      const double logf = std::log(hz / kMinFrequency) / kLogUnit;
      if (logf < 0 || logf >= kLogBins) continue;
      Peak p;
      p.frame = f;
      p.logFrequency = static_cast<float>(logf);
      p.strength = v - mean;
      bands[BandOf(logf)].push_back(p);
    }
  }

  // Keep a peak when fewer than `keep` peaks of its band within
  // `radius` frames are stronger: the choice does not depend on where
  // the signal starts.
  const int keep = density == Density::kReference ? 3 : 5;
  const int radius = density == Density::kReference ? kReferenceSelectRadius : kSelectRadius;
  for (const auto& band : bands) {
    size_t begin = 0;
    for (size_t i = 0; i < band.size(); ++i) {
      while (band[begin].frame < band[i].frame - radius) ++begin;
      int stronger = 0;
      for (size_t j = begin; j < band.size() && band[j].frame <= band[i].frame + radius; ++j) {
        if (band[j].strength > band[i].strength) ++stronger;
        if (stronger >= keep) break;
      }
      if (stronger < keep) peaks.push_back(band[i]);
    }
  }
  std::sort(peaks.begin(), peaks.end(), [](const Peak& x, const Peak& y) {
    return x.frame != y.frame ? x.frame < y.frame : x.logFrequency < y.logFrequency;
  });
  return peaks;
}

namespace {

// Calls emit(anchor, target, dt, dlStep) for each pair of `peaks`, with up
// to `fanOut` targets per anchor.
template <typename Emit>
void ForEachPair(const std::vector<Peak>& peaks, int fanOut, Emit emit) {
  for (size_t i = 0; i < peaks.size(); ++i) {
    int made = 0;
    for (size_t j = i + 1; j < peaks.size() && made < fanOut; ++j) {
      const int dt = peaks[j].frame - peaks[i].frame;
      if (dt < kMinDt) continue;
      if (dt > kMaxDt) break;
      const int dl =
          static_cast<int>(std::lround((peaks[j].logFrequency - peaks[i].logFrequency) / kDlStep));
      if (dl < -kMaxDl || dl > kMaxDl) continue;
      emit(peaks[i], dt, dl);
      ++made;
    }
  }
}

uint32_t Key(int dl, int timeStep) {
  return (static_cast<uint32_t>(dl + kMaxDl + 1) << (kAnchorBits + kTimeStepBits)) |
         (static_cast<uint32_t>(timeStep) << kAnchorBits);
}

}  // namespace

std::vector<Landmark> ReferenceLandmarks(const std::vector<Peak>& peaks) {
  std::vector<Landmark> out;
  ForEachPair(peaks, kReferenceFanOut, [&](const Peak& anchor, int dt, int dl) {
    const int step = static_cast<int>(std::floor(TimeStep(dt)));
    const uint32_t l1 = static_cast<uint32_t>(
        std::clamp(static_cast<int>(std::floor(anchor.logFrequency)), 0, kLogBins - 1));
    out.push_back({Key(dl, step) | l1, anchor.frame});
  });
  std::sort(out.begin(), out.end(), [](const Landmark& a, const Landmark& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const Landmark& a, const Landmark& b) {
                          return a.hash == b.hash && a.frame == b.frame;
                        }),
            out.end());
  return out;
}

std::vector<QueryPair> QueryPairs(const std::vector<Peak>& peaks) {
  std::vector<QueryPair> out;
  ForEachPair(peaks, kQueryFanOut, [&](const Peak& anchor, int dt, int dl) {
    QueryPair q;
    q.timeStep = static_cast<float>(TimeStep(dt));
    q.key = Key(dl, 0);
    q.anchor = anchor.logFrequency;
    q.frame = anchor.frame;
    out.push_back(q);
  });
  return out;
}

}  // namespace zv::fingerprint
