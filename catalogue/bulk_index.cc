/*
 * Adds index entries in one transaction: a failure rolls the whole batch back and fills *error,
 * which success leaves untouched.
 */
#include "catalogue/bulk_index.h"

namespace zv::catalogue {

bool AppendIndex(SqliteCatalogue* catalogue, const std::vector<Hit>& entries, std::string* error) {
  const Status added = catalogue->InTransaction([&] {
    std::string e;
    return catalogue->AddEntries(entries, true, &e) ? Status::Ok() : catalogue->Noted(std::move(e));
  });
  if (!added.ok()) *error = added.message();
  return added.ok();
}

}  // namespace zv::catalogue
