/*
 * Finds keys by linear scan, so the first of duplicates wins.
 */
#include "platform/plist.h"

namespace zv::platform {

const PlistValue* PlistFind(const PlistDict& dict, const std::string& key) {
  for (const auto& [k, v] : dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace zv::platform
