// Property-list values: what the hardware layer takes as an aggregate-device
// description (text, booleans, arrays and dictionaries of them).
//
// A dictionary keeps its entries in the order they were added. The order means
// nothing to the platform; it only makes logs and tests readable. Values are
// plain data: copy them freely, share them between threads read-only.
#ifndef ZV_PLATFORM_PLIST_H_
#define ZV_PLATFORM_PLIST_H_

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zv::platform {

struct PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::vector<std::pair<std::string, PlistValue>>;

struct PlistValue {
  std::variant<std::string, bool, PlistArray, PlistDict> value;

  PlistValue() : value(std::string()) {}
  PlistValue(std::string text) : value(std::move(text)) {}    // NOLINT
  PlistValue(const char* text) : value(std::string(text)) {}  // NOLINT
  PlistValue(bool flag) : value(flag) {}                      // NOLINT
  PlistValue(PlistArray array) : value(std::move(array)) {}   // NOLINT
  PlistValue(PlistDict dict) : value(std::move(dict)) {}      // NOLINT

  const std::string* AsString() const { return std::get_if<std::string>(&value); }
  const bool* AsBool() const { return std::get_if<bool>(&value); }
  const PlistArray* AsArray() const { return std::get_if<PlistArray>(&value); }
  const PlistDict* AsDict() const { return std::get_if<PlistDict>(&value); }
};

// The value under `key` in `dict`, or null when there is none.
const PlistValue* PlistFind(const PlistDict& dict, const std::string& key);

}  // namespace zv::platform

#endif  // ZV_PLATFORM_PLIST_H_
