// Spans of row keys that one lookup statement reads. A statement takes a
// bounded number of spans (each is two of its parameters), so a search
// stage's spans are joined across their smallest gaps until they fit: the
// rows in a joined gap are read too, and left out afterwards by their
// hashes. Pure functions; any thread.
#ifndef ZV_CATALOGUE_POSTGRES_KEY_SPANS_H_
#define ZV_CATALOGUE_POSTGRES_KEY_SPANS_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace zv::catalogue {

// Inclusive spans [first, second] of row keys.
using KeySpans = std::vector<std::pair<int64_t, int64_t>>;

// `spans` (sorted, none touching the next) unchanged when there are at most
// `most` (at least 1) of them; otherwise at most `most` spans covering every
// key they covered, made by joining neighbours across the smallest gaps
// first.
KeySpans JoinClosestSpans(KeySpans spans, size_t most);

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_POSTGRES_KEY_SPANS_H_
