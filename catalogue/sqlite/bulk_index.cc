#include "catalogue/sqlite/bulk_index.h"

namespace zv::catalogue {

Status AppendIndex(SqliteCatalogue* catalogue, const std::vector<Hit>& entries) {
  return catalogue->InTransaction([&] {
    std::string e;
    return catalogue->AddEntries(entries, true, &e) ? Status::Ok() : catalogue->Noted(std::move(e));
  });
}

}  // namespace zv::catalogue
