#include "catalogue/postgres/key_spans.h"

#include <algorithm>

namespace zv::catalogue {

KeySpans JoinClosestSpans(KeySpans spans, size_t most) {
  most = std::max<size_t>(most, 1);
  if (spans.size() <= most) return spans;
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < spans.size(); ++i) gaps.push_back(spans[i].first - spans[i - 1].second);
  const size_t joins = spans.size() - most;
  std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(joins - 1), gaps.end());
  const int64_t widest = gaps[joins - 1];
  // Gaps equal to the widest joined may be more than needed; join those
  // only while too many spans are left.
  size_t left = spans.size();
  KeySpans out = {spans[0]};
  for (size_t i = 1; i < spans.size(); ++i) {
    const int64_t gap = spans[i].first - out.back().second;
    if (gap < widest || (gap == widest && left > most)) {
      out.back().second = spans[i].second;
      --left;
    } else {
      out.push_back(spans[i]);
    }
  }
  return out;
}

}  // namespace zv::catalogue
