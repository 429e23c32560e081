#include "catalogue/bulk_index.h"

namespace zv::fingerprint {

bool AppendIndex(Catalogue* catalogue, const std::vector<Hit>& entries, std::string* error) {
  return catalogue->InTransaction(
      [&](std::string* e) { return catalogue->AddEntries(entries, true, e); }, error);
}

}  // namespace zv::fingerprint
