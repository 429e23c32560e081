#include "platform/linux/pulse/audio_mixer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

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

void StreamMixer::Clock(size_t frames) {
  credit_ += frames;
  hearing_ = false;
  heard_.clear();
  rest_.clear();
  restHead_ = 0;
}

void StreamMixer::Clock(const float* stereo, size_t frames) {
  if (!hearing_) {
    // Kept from the next frame on: what went before is unknown.
    hearing_ = credit_ == 0;
    heard_.clear();
    rest_.clear();
    restHead_ = 0;
  }
  credit_ += frames;
  if (!hearing_) return;
  if (stereo == nullptr) {
    heard_.insert(heard_.end(), frames * 2, 0.0f);
  } else {
    heard_.insert(heard_.end(), stereo, stereo + frames * 2);
  }
}

int64_t StreamMixer::Match(FeedID id, int64_t at, int64_t reach) const {
  auto it = feeds_.find(id);
  if (!hearing_ || it == feeds_.end()) return at;
  const Feed& f = it->second;
  // Where its oldest queued frame played, for the server's place.
  const int64_t head = at + static_cast<int64_t>(f.received - f.Frames());
  const int64_t restFrames = static_cast<int64_t>((rest_.size() - restHead_) / 2);
  const std::optional<int64_t> found =
      OnlyEqualOffset(f, head, reach, static_cast<int64_t>(emitted_) - restFrames);
  return found ? at + *found : at;
}

std::optional<int64_t> StreamMixer::OnlyEqualOffset(const Feed& f, int64_t head, int64_t reach,
                                                    int64_t from) const {
  std::optional<int64_t> found;
  for (int64_t offset = -reach; offset <= reach; ++offset) {
    if (!Equals(f, head + offset, from)) continue;
    if (found) return std::nullopt;  // equal at several places: it can't tell
    found = offset;
  }
  return found;
}

size_t StreamMixer::Settle(int64_t reach) {
  if (!hearing_) return 0;
  reach = std::min<int64_t>(reach, static_cast<int64_t>(kSettleFrames));
  const int64_t next = static_cast<int64_t>(emitted_);
  size_t moved = 0;
  // A feed's check can depend on another's place: again until none moves.
  for (bool again = true; again;) {
    again = false;
    for (auto& [id, f] : feeds_) {
      if (!f.told || f.confirmed || f.placedWhen != emitted_ || f.skip != 0) continue;
      // Placed, its oldest queued frame plays next.
      const std::optional<int64_t> found = OnlyEqualOffset(f, next, reach, next);
      if (!found) continue;
      f.confirmed = true;
      if (*found != 0) {
        Shift(f, *found);
        ++moved;
        again = true;
      }
      f.before.clear();
    }
  }
  return moved;
}

void StreamMixer::Shift(Feed& f, int64_t offset) {
  if (offset < 0) {
    const uint64_t earlier = static_cast<uint64_t>(-offset);
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(earlier, f.Frames()));
    f.head += drop * 2;
    f.skip += earlier - drop;
    Compact(f.fifo, f.head);
    return;
  }
  // Later: the frames before its queue come back (those Place dropped),
  // zeros where it had not started.
  const size_t later = static_cast<size_t>(offset);
  const size_t back = std::min(later, f.before.size() / 2);
  std::vector<float> lead((later - back) * 2, 0.0f);
  lead.insert(lead.end(), f.before.end() - static_cast<ptrdiff_t>(back * 2), f.before.end());
  f.fifo.insert(f.fifo.begin() + static_cast<ptrdiff_t>(f.head), lead.begin(), lead.end());
}

bool StreamMixer::Equals(const Feed& feed, int64_t head, int64_t from) const {
  // Positions where the output's data is kept and every placed feed that
  // delivered has its data queued; feeds not delivering count as silence.
  const int64_t start = static_cast<int64_t>(emitted_);
  const int64_t restFrames = static_cast<int64_t>((rest_.size() - restHead_) / 2);
  from = std::max({from, start - restFrames, head});
  int64_t end = start + static_cast<int64_t>(heard_.size() / 2);
  for (const auto& [id, f] : feeds_) {
    if (f.placed && f.started && f.Frames() > 0) {
      end = std::min(end, start + static_cast<int64_t>(f.Frames()));
    }
  }
  const int64_t to = std::min(end, head + static_cast<int64_t>(feed.Frames()));
  if (to - from < static_cast<int64_t>(kMatchFrames)) return false;
  // The output sums the streams in floating point: equal within a few
  // units in the last place of full-scale samples.
  constexpr float kTolerance = 1.0f / (1 << 20);
  const float* mine = feed.fifo.data() + feed.head;
  for (int64_t p = from; p < to; ++p) {
    for (size_t c = 0; c < 2; ++c) {
      float rest;
      if (p < start) {
        rest = rest_[rest_.size() - static_cast<size_t>(start - p) * 2 + c];
      } else {
        rest = heard_[static_cast<size_t>(p - start) * 2 + c];
        for (const auto& [id, f] : feeds_) {
          if (!f.placed || &f == &feed || static_cast<int64_t>(f.Frames()) <= p - start) continue;
          rest -= f.fifo[f.head + static_cast<size_t>(p - start) * 2 + c];
        }
      }
      if (std::fabs(rest - mine[static_cast<size_t>(p - head) * 2 + c]) > kTolerance) return false;
    }
  }
  return true;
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
  f.told = true;
  f.placedWhen = emitted_;
  // Where its oldest queued frame played, against the next frame to go out.
  const int64_t head = at + static_cast<int64_t>(f.received - f.Frames());
  const int64_t next = static_cast<int64_t>(emitted_);
  if (head < next) {
    const uint64_t behind = static_cast<uint64_t>(next - head);
    const size_t drop = static_cast<size_t>(std::min<uint64_t>(behind, f.Frames()));
    // Kept for Settle, which may move the feed later.
    const size_t keep = std::min(drop, kSettleFrames);
    const float* dropEnd = f.fifo.data() + f.head + drop * 2;
    f.before.assign(dropEnd - keep * 2, dropEnd);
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
  if (hearing_) {
    // What the output played beside what went out.
    for (size_t i = 0; i < frames * 2; ++i) rest_.push_back(heard_[i] - dst[i]);
    heard_.erase(heard_.begin(), heard_.begin() + static_cast<ptrdiff_t>(frames * 2));
    restHead_ = std::max(restHead_, rest_.size() - std::min(rest_.size(), limits_.cap * 2));
    Compact(rest_, restHead_);
  }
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
