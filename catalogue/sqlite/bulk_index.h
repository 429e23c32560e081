// Bulk index writes for building large synthetic catalogues: the scale
// benchmark (bench/recognition) and the catalogue's tests. Built into a
// library of its own (zv_catalogue_bulk) that no shipped tool links.
//
// Threads: as the SqliteCatalogue it is given.
#ifndef ZV_CATALOGUE_SQLITE_BULK_INDEX_H_
#define ZV_CATALOGUE_SQLITE_BULK_INDEX_H_

#include <string>
#include <vector>

#include "catalogue/sqlite/sqlite_catalogue.h"

namespace zv::catalogue {

// Adds index entries of tracks already stored, in one transaction (one run
// of the index), and counts them in the key counts; entries already there
// are left alone (they are looked up first: calls over a narrow span of
// hashes are fastest). The transaction carries out the index's merges
// whole, as the writes of a store that grew to this size would have by
// now, rather than leaving them to the writes that follow. The tracks'
// landmark counts
// and the hash lists that Remove uses are not updated, so such a track
// can't be removed cleanly.
Status AppendIndex(SqliteCatalogue* catalogue, const std::vector<Hit>& entries);

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_SQLITE_BULK_INDEX_H_
