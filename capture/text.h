// Text helpers of zv-tap: the decimal parses of the command line and of the
// process-ID target, and the Unicode operations on names and bundle
// identifiers (ICU): canonical (NFC) form and locale-independent lower case.
//
// Pure functions, callable from any thread; no allocation beyond the
// returned strings.
#ifndef ZV_CAPTURE_TEXT_H_
#define ZV_CAPTURE_TEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::capture {

// An optional single '+' or '-', then one or more ASCII digits and nothing
// else, with a value inside the signed 64-bit range. Leading zeros are
// allowed ("007" is 7, "-0" is 0). Anything else gives none.
std::optional<int64_t> ParseInt64(std::string_view text);

// The same syntax, with a value inside the signed 32-bit range.
std::optional<int32_t> ParseInt32(std::string_view text);

// The NFC form of UTF-8 `text`, as UTF-8 bytes, so that canonically
// equivalent texts compare equal byte for byte. Text that is not valid UTF-8
// is returned unchanged (it then equals only itself).
std::string Canonical(std::string_view text);

// `text` lower-cased with the root locale's full Unicode case mapping
// (locale-independent: "I" always gives "i"). Invalid UTF-8 sequences come
// back as U+FFFD.
std::string LowerCase(std::string_view text);

}  // namespace zv::capture

#endif  // ZV_CAPTURE_TEXT_H_
