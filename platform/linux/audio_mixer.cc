#include "platform/linux/audio_mixer.h"

#include <algorithm>
#include <cstdint>

namespace zv::platform {
namespace {

void Compact(std::vector<float>& fifo, size_t& head) {
  if (head > 0 && head * 2 >= fifo.size()) {
    fifo.erase(fifo.begin(), fifo.begin() + static_cast<ptrdiff_t>(head));
    head = 0;
  }
}

}  // namespace

StreamMixer::Limits StreamMixer::LimitsFor(uint32_t rate) {
  Limits l;
  l.hold = rate / 10;
  l.idle = rate / 2;
  l.late = rate * 2;
  l.cap = rate;
  return l;
}

StreamMixer::FeedID StreamMixer::AddFeed() {
  feeds_[++serial_] = Feed{};
  return serial_;
}

bool StreamMixer::Open(FeedID feed) const {
  auto it = feeds_.find(feed);
  return it != feeds_.end() && it->second.open;
}

void StreamMixer::End(FeedID feed) {
  if (auto it = feeds_.find(feed); it != feeds_.end()) it->second.open = false;
}

void StreamMixer::Push(FeedID id, const float* stereo, size_t frames) {
  auto it = feeds_.find(id);
  if (it == feeds_.end() || !it->second.open || frames == 0) return;
  Feed& f = it->second;
  f.fifo.insert(f.fifo.end(), stereo, stereo + frames * 2);
  f.started = true;
  f.missed = 0;
  if (f.Frames() > limits_.cap) {
    const size_t dropped = f.Frames() - limits_.cap;
    f.head += dropped * 2;
    f.owed -= std::min(f.owed, dropped);
  }
  Compact(f.fifo, f.head);
}

void StreamMixer::Realign(Feed& f) {
  if (f.owed == 0) return;
  if (emitted_ > f.owedUntil) {
    f.owed = 0;
    return;
  }
  // More than a hold ahead of the output: the data zeros stood in for came
  // late, all at once. What the zeros replaced is dropped, so the stream
  // keeps its place beside the others.
  if (f.Frames() <= credit_ + limits_.hold) return;
  const size_t drop = std::min(f.owed, f.Frames() - credit_);
  f.head += drop * 2;
  f.owed -= drop;
}

size_t StreamMixer::Pull(std::vector<float>* out) {
  for (auto& [id, f] : feeds_) Realign(f);
  if (credit_ == 0) return 0;
  size_t avail = SIZE_MAX;
  for (const auto& [id, f] : feeds_) {
    if (f.open && f.missed < limits_.idle) avail = std::min(avail, f.Frames());
  }
  size_t frames = std::min(credit_, avail);
  if (credit_ - frames > limits_.hold) frames = credit_ - limits_.hold;
  if (frames == 0) return 0;
  const size_t base = out->size();
  out->resize(base + frames * 2, 0.0f);
  float* dst = out->data() + base;
  for (auto& [id, f] : feeds_) {
    const size_t n = std::min(frames, f.Frames());
    const float* src = f.fifo.data() + f.head;
    for (size_t i = 0; i < n * 2; ++i) dst[i] += src[i];
    f.head += n * 2;
    if (n < frames && f.open) {
      // Zeros stand in for what it has not delivered yet.
      f.missed += frames - n;
      if (f.started) {
        f.owed = std::min(f.owed + (frames - n), limits_.late);
        f.owedUntil = emitted_ + frames + limits_.late;
      }
    }
    Compact(f.fifo, f.head);
  }
  credit_ -= frames;
  emitted_ += frames;
  for (auto it = feeds_.begin(); it != feeds_.end();) {
    if (!it->second.open && it->second.Frames() == 0) {
      it = feeds_.erase(it);
    } else {
      ++it;
    }
  }
  return frames;
}

}  // namespace zv::platform
