#include "fingerprint/fingerprint.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>

#include "fingerprint/fft.h"

namespace zv::fingerprint {
namespace {

constexpr int kBins = kFftSize / 2 + 1;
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

namespace {

// The windowed transform of one frame, as ln(power) of the bins from
// FirstBin() on. One thread at a time.
class FrameTransform {
 public:
  FrameTransform()
      : lo_(FirstBin()),
        width_(LastBin() - FirstBin() + 1),
        in_(fftwf_alloc_real(kFftSize)),
        out_(fftwf_alloc_complex(kBins)),
        window_(HannWindow(kFftSize)),
        plan_(RealFft(kFftSize)) {}

  int width() const { return width_; }

  // The frame of the first `na` samples from `a` and the rest from `b`,
  // into row[0 .. width()).
  void LogPower(const float* a, size_t na, const float* b, float* row) {
    float* in = in_.get();
    for (size_t i = 0; i < kFftSize; ++i) in[i] = (i < na ? a[i] : b[i - na]) * window_[i];
    fftwf_execute_dft_r2c(plan_, in, out_.get());
    for (int k = 0; k < width_; ++k) {
      const float re = out_.get()[lo_ + k][0], im = out_.get()[lo_ + k][1];
      row[k] = std::log(re * re + im * im + 1e-9f);
    }
  }

 private:
  const int lo_;
  const int width_;
  FftwReal in_;
  FftwComplex out_;
  std::vector<float> window_;
  const fftwf_plan plan_;
};

}  // namespace

Spectrogram LogSpectrogram(const std::vector<float>& samples) {
  FrameTransform transform;
  Spectrogram s;
  s.firstBin = FirstBin();
  s.bins = transform.width();
  s.frames = samples.size() < static_cast<size_t>(kFftSize)
                 ? 0
                 : static_cast<int>((samples.size() - kFftSize) / kHop) + 1;
  s.logPower.resize(static_cast<size_t>(s.frames) * s.bins);
  for (int f = 0; f < s.frames; ++f) {
    transform.LogPower(samples.data() + static_cast<size_t>(f) * kHop, kFftSize, nullptr,
                       &s.logPower[static_cast<size_t>(f) * s.bins]);
  }
  return s;
}

// The peak picking, frame by frame. Frame f is the windowed FFT of samples
// f * kHop .. f * kHop + kFftSize - 1. Its candidates (strict local maxima
// of the log power, topping their neighbourhood of +/-kPeakFreqRadius bins
// and +/-kPeakTimeRadius frames) are known once frame f + kPeakTimeRadius
// is; whether a candidate is kept depends on its band's candidates within
// the selection radius, so frame f is final once the candidates of frame
// f + radius are known. Only the rows and candidates still needed are kept.
class PeakStream::Impl {
 public:
  explicit Impl(Density density)
      : keep_(density == Density::kReference ? 3 : 5),
        radius_(density == Density::kReference ? kReferenceSelectRadius : kSelectRadius),
        width_(transform_.width()),
        power_(static_cast<size_t>(kRows) * width_),
        freqMax_(static_cast<size_t>(kRows) * width_),
        areaMax_(width_),
        prefix_(width_ + 1) {
    tail_.reserve(kFftSize);
  }

  void Push(const float* data, size_t n, std::vector<Peak>* peaks) {
    // Frames that begin in the samples kept from before and end in `data`.
    size_t next = 0;  // where in `data` the next frame begins, once tail_ is used up
    while (!tail_.empty()) {
      const size_t need = kFftSize - tail_.size();
      if (n < need) {
        tail_.insert(tail_.end(), data, data + n);
        return;
      }
      AddFrame(tail_.data(), tail_.size(), data, peaks);
      if (tail_.size() > static_cast<size_t>(kHop)) {
        tail_.erase(tail_.begin(), tail_.begin() + kHop);
      } else {
        next = kHop - tail_.size();
        tail_.clear();
      }
    }
    for (; next + kFftSize <= n; next += kHop) AddFrame(data + next, kFftSize, nullptr, peaks);
    if (next < n) tail_.assign(data + next, data + n);
  }

  void Finish(std::vector<Peak>* peaks) {
    while (candidated_ < computed_) AddCandidates(candidated_++);
    while (decided_ < candidated_) Decide(decided_++, peaks);
    tail_.clear();
  }

 private:
  static constexpr int kRows = 2 * kPeakTimeRadius + 1;  // rows a frame's candidates need

  float* PowerRow(int64_t f) { return &power_[static_cast<size_t>(f % kRows) * width_]; }
  float* FreqMaxRow(int64_t f) { return &freqMax_[static_cast<size_t>(f % kRows) * width_]; }

  // The next frame: the first `na` samples from `a`, the rest from `b`.
  void AddFrame(const float* a, size_t na, const float* b, std::vector<Peak>* peaks) {
    const int64_t f = computed_++;
    float* row = PowerRow(f);
    transform_.LogPower(a, na, b, row);
    // Maximum over the frequency neighbourhood.
    float* dst = FreqMaxRow(f);
    for (int b = 0; b < width_; ++b) {
      float m = row[b];
      for (int k = std::max(0, b - kPeakFreqRadius); k <= std::min(width_ - 1, b + kPeakFreqRadius);
           ++k) {
        m = std::max(m, row[k]);
      }
      dst[b] = m;
    }
    while (candidated_ + kPeakTimeRadius < computed_) AddCandidates(candidated_++);
    while (decided_ + radius_ < candidated_) Decide(decided_++, peaks);
  }

  // Candidates of frame f, whose time neighbourhood (up to the last frame
  // computed) is at hand.
  void AddCandidates(int64_t f) {
    const int64_t first = std::max<int64_t>(0, f - kPeakTimeRadius);
    const int64_t last = std::min(computed_ - 1, f + kPeakTimeRadius);
    float* top = areaMax_.data();
    std::copy_n(FreqMaxRow(f), width_, top);
    for (int64_t g = first; g <= last; ++g) {
      const float* src = FreqMaxRow(g);
      for (int b = 0; b < width_; ++b) top[b] = std::max(top[b], src[b]);
    }
    const float silence = std::log(1e-4f);
    const float* row = PowerRow(f);
    for (int b = 0; b < width_; ++b) prefix_[b + 1] = prefix_[b] + row[b];
    for (int b = 1; b + 1 < width_; ++b) {
      const float v = row[b];
      if (v < top[b] || v <= silence || v <= row[b - 1] || v <= row[b + 1]) continue;
      const int c0 = std::max(0, b - kContrastRadius),
                c1 = std::min(width_, b + kContrastRadius + 1);
      const float mean = (prefix_[c1] - prefix_[c0]) / (c1 - c0);
      // Parabolic interpolation of the log power for the peak's frequency.
      const float a = row[b - 1], c = row[b + 1];
      const float denom = a - 2 * v + c;
      const float delta = denom < 0 ? 0.5f * (a - c) / denom : 0.0f;
      const double hz = (FirstBin() + b + delta) * static_cast<double>(kSampleRate) / kFftSize;
      const double logf = std::log(hz / kMinFrequency) / kLogUnit;
      if (logf < 0 || logf >= kLogBins) continue;
      Peak p;
      p.frame = static_cast<int32_t>(f);
      p.logFrequency = static_cast<float>(logf);
      p.strength = v - mean;
      bands_[BandOf(logf)].push_back(p);
    }
  }

  // Keeps a candidate of frame f when fewer than `keep_` candidates of its
  // band within `radius_` frames are stronger (so the choice does not
  // depend on where the signal starts); appends the kept ones by frequency.
  void Decide(int64_t f, std::vector<Peak>* peaks) {
    const size_t before = peaks->size();
    for (auto& band : bands_) {
      while (!band.empty() && band.front().frame < f - radius_) band.pop_front();
      for (size_t i = 0; i < band.size() && band[i].frame <= f; ++i) {
        if (band[i].frame < f) continue;
        int stronger = 0;
        for (size_t j = 0; j < band.size() && band[j].frame <= f + radius_; ++j) {
          if (band[j].strength > band[i].strength) ++stronger;
          if (stronger >= keep_) break;
        }
        if (stronger < keep_) peaks->push_back(band[i]);
      }
    }
    std::sort(peaks->begin() + before, peaks->end(),
              [](const Peak& x, const Peak& y) { return x.logFrequency < y.logFrequency; });
  }

  const int keep_;
  const int radius_;
  FrameTransform transform_;
  const int width_;
  std::vector<float> tail_;     // samples from the next frame's start on (fewer than a frame)
  std::vector<float> power_;    // log power of the last kRows frames, row f % kRows
  std::vector<float> freqMax_;  // its maximum over the frequency neighbourhood
  std::vector<float> areaMax_;  // scratch: one frame's maximum over its neighbourhood
  std::vector<float> prefix_;   // scratch: one frame's prefix sums of log power
  std::array<std::deque<Peak>, kBands> bands_;  // candidates not yet final or still compared
  int64_t computed_ = 0;                        // frames whose power rows were computed
  int64_t candidated_ = 0;                      // frames whose candidates are in bands_
  int64_t decided_ = 0;                         // frames whose peaks were handed out
};

PeakStream::PeakStream(Density density) : impl_(std::make_unique<Impl>(density)) {}
PeakStream::~PeakStream() = default;

void PeakStream::Push(const float* samples, size_t count, std::vector<Peak>* peaks) {
  impl_->Push(samples, count, peaks);
}

void PeakStream::Finish(std::vector<Peak>* peaks) { impl_->Finish(peaks); }

std::vector<Peak> ExtractPeaks(const std::vector<float>& samples, Density density) {
  std::vector<Peak> peaks;
  PeakStream stream(density);
  stream.Push(samples.data(), samples.size(), &peaks);
  stream.Finish(&peaks);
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
