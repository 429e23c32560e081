// The recognition benchmark tools' way to open their SQLite catalogue.
//
// Benchmark tools only; one thread.
#ifndef ZV_BENCH_RECOGNITION_OPEN_CATALOGUE_H_
#define ZV_BENCH_RECOGNITION_OPEN_CATALOGUE_H_

#include <cstdio>
#include <memory>
#include <string>

#include "catalogue/sqlite/sqlite_catalogue.h"

namespace zv::bench {

// The catalogue at `path`, opened in `mode`; null, with the failure's
// message written to stderr, when it can't be opened.
inline std::unique_ptr<catalogue::SqliteCatalogue> OpenCatalogue(const std::string& path,
                                                                 catalogue::Catalogue::Mode mode) {
  auto opened = catalogue::SqliteCatalogue::Open(path, mode);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.status().message().c_str());
    return nullptr;
  }
  return std::move(opened).value();
}

}  // namespace zv::bench

#endif  // ZV_BENCH_RECOGNITION_OPEN_CATALOGUE_H_
