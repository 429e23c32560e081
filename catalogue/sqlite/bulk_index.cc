/*
 * Wraps a bulk append and its index merges in one transaction.
 */
#include "catalogue/sqlite/bulk_index.h"

namespace zv::catalogue {

Status AppendIndex(SqliteCatalogue* catalogue, const std::vector<Hit>& entries) {
  return catalogue->InTransaction([&] {
    // Asked for on each call, since RunIndex::Commit clears mergeWhole_ once it has set its
    // budget.
    catalogue->index_.MergeWholeAtCommit();
    return catalogue->AddEntries(entries, true);
  });
}

}  // namespace zv::catalogue
