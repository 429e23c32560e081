#include "catalogue/bulk_index.h"

namespace zv::catalogue {

bool AppendIndex(SqliteCatalogue* catalogue, const std::vector<Hit>& entries, std::string* error) {
  return catalogue->InTransaction(
      [&](std::string* e) { return catalogue->AddEntries(entries, true, e); }, error);
}

}  // namespace zv::catalogue
