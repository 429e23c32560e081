#include "fingerprint/loudness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "fingerprint/fft.h"
#include "fingerprint/fingerprint.h"

namespace zv::fingerprint {
namespace {

constexpr int kBins = kLoudnessWindow / 2 + 1;
constexpr std::array<double, kLoudnessBands + 1> kEdges = {0,    125,  250,  500,
                                                           1000, 2000, 3000, 4001};
constexpr int kMinBlocks = 4;  // blocks both tracks must cover to compare them
// The largest squared cosine between two tracks' band powers that still
// separates them.
constexpr double kMaxAlike = 0.8;
// A band whose gain is this far below the median band's was removed from
// the excerpt (-12 dB).
constexpr double kRemovedBand = 1.0 / 16;

uint8_t Level(double power) {
  const double db = 10 * std::log10(power + 1e-30);
  return static_cast<uint8_t>(std::clamp(std::lround((db - kLevelFloor) / kLevelStep), 0L, 255L));
}

}  // namespace

double LevelPower(uint8_t level) { return std::pow(10.0, (kLevelFloor + level * kLevelStep) / 10); }

// Windows of kLoudnessWindow samples, each added into the band powers of
// its block; a block's levels are handed out when its last window is in.
class LoudnessStream::Impl {
 public:
  explicit Impl(int blockSamples)
      : windowsPerBlock_(std::max(1, blockSamples / kLoudnessWindow)),
        in_(fftwf_alloc_real(kLoudnessWindow)),
        out_(fftwf_alloc_complex(kBins)),
        window_(HannWindow(kLoudnessWindow)),
        plan_(RealFft(kLoudnessWindow)) {
    for (float w : window_) windowPower_ += w * w;
    for (int b = 0; b <= kLoudnessBands; ++b) {
      edgeBin_[b] =
          std::min(kBins, static_cast<int>(std::ceil(kEdges[b] * kLoudnessWindow / kSampleRate)));
    }
    partial_.reserve(kLoudnessWindow);
  }

  void Push(const float* data, size_t n, std::vector<uint8_t>* levels) {
    size_t next = 0;
    if (!partial_.empty()) {
      const size_t take = std::min(n, kLoudnessWindow - partial_.size());
      partial_.insert(partial_.end(), data, data + take);
      next = take;
      if (partial_.size() < static_cast<size_t>(kLoudnessWindow)) return;
      AddWindow(partial_.data(), levels);
      partial_.clear();
    }
    for (; next + kLoudnessWindow <= n; next += kLoudnessWindow) AddWindow(data + next, levels);
    partial_.assign(data + next, data + n);
  }

 private:
  void AddWindow(const float* src, std::vector<uint8_t>* levels) {
    for (int i = 0; i < kLoudnessWindow; ++i) in_.get()[i] = src[i] * window_[i];
    fftwf_execute_dft_r2c(plan_, in_.get(), out_.get());
    for (int b = 0; b < kLoudnessBands; ++b) {
      for (int k = edgeBin_[b]; k < edgeBin_[b + 1]; ++k) {
        const double re = out_.get()[k][0], im = out_.get()[k][1];
        power_[b] += re * re + im * im;
      }
    }
    if (++windows_ < windowsPerBlock_) return;
    // Mean power per sample of the band: Parseval over the windows.
    for (int b = 0; b < kLoudnessBands; ++b) {
      levels->push_back(Level(2 * power_[b] / (windowPower_ * kLoudnessWindow * windowsPerBlock_)));
    }
    power_ = {};
    windows_ = 0;
  }

  const int windowsPerBlock_;
  FftwReal in_;
  FftwComplex out_;
  std::vector<float> window_;
  double windowPower_ = 0;
  std::array<int, kLoudnessBands + 1> edgeBin_;
  const fftwf_plan plan_;
  std::vector<float> partial_;                  // samples of a window not yet complete
  std::array<double, kLoudnessBands> power_{};  // of the block in progress
  int windows_ = 0;                             // windows in it so far
};

LoudnessStream::LoudnessStream(int blockSamples) : impl_(std::make_unique<Impl>(blockSamples)) {}
LoudnessStream::~LoudnessStream() = default;

void LoudnessStream::Push(const float* samples, size_t count, std::vector<uint8_t>* levels) {
  impl_->Push(samples, count, levels);
}

std::vector<uint8_t> LoudnessEnvelope(const std::vector<float>& samples, int blockSamples) {
  std::vector<uint8_t> levels;
  LoudnessStream stream(blockSamples);
  stream.Push(samples.data(), samples.size(), &levels);
  return levels;
}

namespace {

constexpr double kWindowSeconds = static_cast<double>(kLoudnessWindow) / kSampleRate;
constexpr double kBlockSeconds = static_cast<double>(kLoudnessBlock) / kSampleRate;

// The block of a placed track heard in the middle of excerpt window j,
// whether the track has one there or not.
int64_t BlockAt(const Placement& p, size_t j) {
  const double t = p.offset + p.scale * (j + 0.5) * kWindowSeconds;
  return static_cast<int64_t>(std::floor(t / kBlockSeconds));
}

// BlockAt, or -1 when the track has no block there.
int64_t BlockOf(const Placement& p, size_t j) {
  const int64_t k = BlockAt(p, j);
  const int64_t count = static_cast<int64_t>(p.envelope->size() / kLoudnessBands);
  return k >= 0 && k < count ? k : -1;
}

// The excerpt's windows grouped by the placed track's block they fall in
// (BlockAt, whether the track has that block or not), keeping the groups
// that cover a whole block: per group, the block and each band's mean
// power over the group's windows. (At a time scale above 1 a block may get
// too few windows to be whole, so the blocks are not always consecutive.)
struct Group {
  int64_t block;
  std::array<double, kLoudnessBands> power;
};

std::vector<Group> WholeBlocks(const std::vector<uint8_t>& excerpt, const Placement& track) {
  const size_t windows = excerpt.size() / kLoudnessBands;
  const double perBlock = kBlockSeconds / (kWindowSeconds * std::max(track.scale, 1e-3));
  std::vector<Group> groups;
  size_t j = 0;
  while (j < windows) {
    const int64_t k = BlockAt(track, j);
    size_t end = j + 1;
    while (end < windows && BlockAt(track, end) == k) ++end;
    if (j > 0 && end < windows && (end - j) + 0.5 >= perBlock) {
      Group g{k, {}};
      for (int band = 0; band < kLoudnessBands; ++band) {
        double q = 0;
        for (size_t i = j; i < end; ++i) q += LevelPower(excerpt[i * kLoudnessBands + band]);
        g.power[band] = q / static_cast<double>(end - j);
      }
      groups.push_back(g);
    }
    j = end;
  }
  return groups;
}

}  // namespace

double PowerShare(const std::vector<uint8_t>& excerpt, const Placement& track) {
  // The excerpt's windows are grouped by the block of the track they fall
  // in; a block counts when the excerpt covers all of it and the track has
  // it.
  const int64_t count = static_cast<int64_t>(track.envelope->size() / kLoudnessBands);
  // Powers add: in every block and band the excerpt holds at least the
  // track's power times its gain, and about that much where nothing else
  // sounds. So each band's gain is read from its quieter ratios (a low
  // quantile over the blocks), and the track's gain is the least over the
  // bands that carry its power. A band far below the others was taken out
  // of the excerpt (a band-pass, a codec): it is left out, and the share is
  // of the bands the excerpt kept.
  std::array<std::vector<double>, kLoudnessBands> ratios;
  std::array<double, kLoudnessBands> bandA{}, bandQ{};
  for (const Group& g : WholeBlocks(excerpt, track)) {
    if (g.block < 0 || g.block >= count) continue;
    for (int band = 0; band < kLoudnessBands; ++band) {
      const double q = g.power[band];
      const double a = LevelPower((*track.envelope)[g.block * kLoudnessBands + band]);
      ratios[band].push_back(q / a);
      bandA[band] += a;
      bandQ[band] += q;
    }
  }
  if (ratios[0].size() < static_cast<size_t>(kMinBlocks)) return -1;
  double totalA = 0;
  for (double a : bandA) totalA += a;
  std::array<double, kLoudnessBands> gains;
  std::array<bool, kLoudnessBands> carries{};
  for (int band = 0; band < kLoudnessBands; ++band) {
    auto& r = ratios[band];
    const size_t at = r.size() / 4;
    std::nth_element(r.begin(), r.begin() + at, r.end());
    gains[band] = r[at];
    carries[band] = bandA[band] >= 0.02 * totalA;
  }
  std::vector<double> carried;
  for (int band = 0; band < kLoudnessBands; ++band) {
    if (carries[band]) carried.push_back(gains[band]);
  }
  std::nth_element(carried.begin(), carried.begin() + carried.size() / 2, carried.end());
  const double median = carried[carried.size() / 2];
  double gain = -1, sumA = 0, sumQ = 0;
  for (int band = 0; band < kLoudnessBands; ++band) {
    if (carries[band] && gains[band] < median * kRemovedBand) continue;
    sumA += bandA[band];
    sumQ += bandQ[band];
    if (carries[band] && (gain < 0 || gains[band] < gain)) gain = gains[band];
  }
  if (gain < 0 || sumQ <= 0) return -1;
  return std::clamp(gain * sumA / sumQ, 0.0, 1.0);
}

bool CompareLoudness(const std::vector<uint8_t>& excerpt, const Placement& first,
                     const Placement& second, double* firstLoudness, double* secondLoudness) {
  const size_t blocks = excerpt.size() / kLoudnessBands;
  // Each band's equations are divided by the band's mean power in the
  // excerpt, so every band counts alike (music's power lies mostly in the
  // bass, where one loud note would otherwise decide).
  std::array<double, kLoudnessBands> weight{};
  int used = 0;
  for (size_t j = 0; j < blocks; ++j) {
    if (BlockOf(first, j) < 0 || BlockOf(second, j) < 0) continue;
    ++used;
    for (int band = 0; band < kLoudnessBands; ++band) {
      weight[band] += LevelPower(excerpt[j * kLoudnessBands + band]);
    }
  }
  if (used < kMinBlocks) return false;
  for (double& w : weight) w = w > 0 ? used / w : 0;
  // Normal equations of q = g1 a + g2 b over every band of every block
  // both tracks cover.
  double aa = 0, ab = 0, bb = 0, qa = 0, qb = 0, sumA = 0, sumB = 0;
  for (size_t j = 0; j < blocks; ++j) {
    const int64_t ka = BlockOf(first, j), kb = BlockOf(second, j);
    if (ka < 0 || kb < 0) continue;
    for (int band = 0; band < kLoudnessBands; ++band) {
      const double w = weight[band];
      const double q = w * LevelPower(excerpt[j * kLoudnessBands + band]);
      const double rawA = LevelPower((*first.envelope)[ka * kLoudnessBands + band]);
      const double rawB = LevelPower((*second.envelope)[kb * kLoudnessBands + band]);
      const double a = w * rawA, b = w * rawB;
      sumA += rawA;
      sumB += rawB;
      aa += a * a;
      ab += a * b;
      bb += b * b;
      qa += q * a;
      qb += q * b;
    }
  }
  if (aa <= 0 || bb <= 0) return false;
  // Tracks whose band powers rise and fall together over the excerpt (the
  // same music in two files, say) can't be told apart by their gains.
  if (ab * ab > kMaxAlike * aa * bb) return false;
  const double det = aa * bb - ab * ab;
  double g1 = (qa * bb - qb * ab) / det;
  double g2 = (qb * aa - qa * ab) / det;
  // A gain below zero: the best fit with that gain held at zero.
  if (g1 < 0 || g2 < 0) {
    const double only1 = std::max(0.0, qa / aa), only2 = std::max(0.0, qb / bb);
    const double err1 = only1 * only1 * aa - 2 * only1 * qa;  // the residual less q.q
    const double err2 = only2 * only2 * bb - 2 * only2 * qb;
    g1 = err1 <= err2 ? only1 : 0;
    g2 = err1 <= err2 ? 0 : only2;
  }
  *firstLoudness = g1 * sumA;
  *secondLoudness = g2 * sumB;
  return true;
}

namespace {

double Decibels(double power) { return 10 * std::log10(std::max(power, 1e-30)); }

// The correlation of the excerpt's and the track's levels, with the track
// moved by `shift` blocks, over the groups whose blocks the track has
// (`groups` hold decibels here, not powers): of their changes from one
// block to the next (about zero, not about the mean), or of the levels
// about each band's mean over those groups. NaN when fewer than
// kMinEnvelopeBlocks are covered or either side is flat.
double Correlation(const std::vector<Group>& groups, const std::vector<uint8_t>& envelope,
                   int64_t shift, Evidence evidence) {
  const int64_t count = static_cast<int64_t>(envelope.size() / kLoudnessBands);
  auto has = [&](int64_t k) { return k >= 0 && k < count; };
  auto level = [&](int64_t k, int band) {
    return kLevelStep * envelope[k * kLoudnessBands + band];
  };
  int covered = 0;
  std::array<double, kLoudnessBands> meanX{}, meanY{};
  for (const Group& g : groups) {
    const int64_t k = g.block + shift;
    if (!has(k)) continue;
    ++covered;
    for (int band = 0; band < kLoudnessBands && evidence == Evidence::kLevels; ++band) {
      meanX[band] += g.power[band];
      meanY[band] += level(k, band);
    }
  }
  if (covered < kMinEnvelopeBlocks) return std::nan("");
  for (int band = 0; band < kLoudnessBands; ++band) {
    meanX[band] /= covered;
    meanY[band] /= covered;
  }
  double xy = 0, xx = 0, yy = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const int64_t k = groups[i].block + shift;
    if (!has(k)) continue;
    const bool changes = evidence == Evidence::kChanges;
    if (changes && (i == 0 || groups[i - 1].block + 1 != groups[i].block || !has(k - 1))) {
      continue;
    }
    for (int band = 0; band < kLoudnessBands; ++band) {
      const double x = groups[i].power[band] - (changes ? groups[i - 1].power[band] : meanX[band]);
      const double y = level(k, band) - (changes ? level(k - 1, band) : meanY[band]);
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
  }
  if (xx <= 0 || yy <= 0) return std::nan("");
  return xy / std::sqrt(xx * yy);
}

}  // namespace

double EnvelopeAgreement(const std::vector<uint8_t>& excerpt, const Placement& track,
                         Evidence evidence) {
  std::vector<Group> groups = WholeBlocks(excerpt, track);
  for (Group& g : groups) {  // from here on in decibels
    for (double& p : g.power) p = Decibels(p);
  }
  const double at = Correlation(groups, *track.envelope, 0, evidence);
  if (std::isnan(at)) return at;
  // Moving the track by whole blocks moves every group by as many blocks.
  const int64_t count = static_cast<int64_t>(track.envelope->size() / kLoudnessBands);
  const int64_t first = groups.front().block, last = groups.back().block;
  double sum = 0, squares = 0;
  int n = 0;
  for (int64_t shift = -last; shift < count - first; ++shift) {
    if (std::abs(shift) < kEnvelopeAside) continue;
    const double c = Correlation(groups, *track.envelope, shift, evidence);
    if (std::isnan(c)) continue;
    sum += c;
    squares += c * c;
    ++n;
  }
  if (n < kMinEnvelopeShifts) return std::nan("");
  const double mean = sum / n;
  const double sd = std::sqrt(std::max(squares / n - mean * mean, 1e-12));
  return (at - mean) / sd;
}

}  // namespace zv::fingerprint
