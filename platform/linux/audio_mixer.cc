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

bool StreamMixer::Placed(FeedID feed) const {
  auto it = feeds_.find(feed);
  return it != feeds_.end() && it->second.placed;
}

void StreamMixer::End(FeedID feed) {
  auto it = feeds_.find(feed);
  if (it == feeds_.end()) return;
  Feed& f = it->second;
  f.open = false;
  if (!f.placed) f.head = f.fifo.size();  // nowhere to put it
}

void StreamMixer::Place(FeedID id, int64_t at) {
  auto it = feeds_.find(id);
  if (it == feeds_.end() || it->second.placed) return;
  Feed& f = it->second;
  f.placed = true;
  // Where its oldest queued frame played, against the next frame to go out.
  const int64_t head = at + static_cast<int64_t>(f.received - f.Frames());
  const int64_t next = static_cast<int64_t>(emitted_);
  if (head < next) {
    const uint64_t behind = static_cast<uint64_t>(next - head);
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(behind, f.Frames()));
    f.head += drop * 2;
    f.skip = behind - drop;
    Compact(f.fifo, f.head);
  } else if (head > next) {
    // The output played frames before its first one: zeros there.
    const size_t lead = static_cast<size_t>(std::min<int64_t>(head - next, limits_.cap));
    f.fifo.insert(f.fifo.begin() + static_cast<ptrdiff_t>(f.head), lead * 2, 0.0f);
  }
}

void StreamMixer::PlaceAtArrival(FeedID id) {
  if (auto it = feeds_.find(id); it != feeds_.end()) it->second.placed = true;
}

void StreamMixer::Push(FeedID id, const float* stereo, size_t frames) {
  auto it = feeds_.find(id);
  if (it == feeds_.end() || !it->second.open || frames == 0) return;
  Feed& f = it->second;
  f.received += frames;
  f.started = true;
  f.missed = 0;
  const size_t skip = static_cast<size_t>(std::min<uint64_t>(f.skip, frames));
  f.skip -= skip;
  frames -= skip;
  if (stereo == nullptr) {
    f.fifo.insert(f.fifo.end(), frames * 2, 0.0f);
  } else {
    f.fifo.insert(f.fifo.end(), stereo + skip * 2, stereo + (skip + frames) * 2);
  }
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
    if (f.open && f.missed < limits_.idle) avail = std::min(avail, f.placed ? f.Frames() : 0);
  }
  size_t frames = std::min(credit_, avail);
  if (credit_ - frames > limits_.hold) frames = credit_ - limits_.hold;
  if (frames == 0) return 0;
  const size_t base = out->size();
  out->resize(base + frames * 2, 0.0f);
  float* dst = out->data() + base;
  for (auto& [id, f] : feeds_) {
    if (!f.placed) {
      // Kept until it is placed; meanwhile zeros stand in for it.
      if (f.open) f.missed += frames;
      continue;
    }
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
