/*
 * Parses signed decimals without overflow and runs names through ICU. Both parsers share one
 * template, which strips the sign and lets digits() check the magnitude against the limit for that
 * sign. Canonical validates its input first, because the ICU conversion would replace bad bytes
 * with U+FFFD and make different texts equal; LowerCase accepts that replacement.
 */
#include "capture/text.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <limits>

namespace zv::capture {
namespace {

bool ValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Advances `i` past the sequence and sets `c` negative when it is ill-formed.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The magnitude of the digits, or none when there are none, something else
// follows, or it exceeds `limit`.
std::optional<uint64_t> digits(std::string_view text, uint64_t limit) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so `value` can't wrap. With limit 2147483647 and value 214748364,
    // digit 7 passes (214748364 allowed) and digit 8 fails (214748363 allowed).
    if (value > (limit - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

template <typename Int>
std::optional<Int> ParseSigned(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<Int>::max());
  // The negative range reaches one further: 2147483648 is valid only after a minus sign.
  const auto magnitude = digits(text, negative ? maxPositive + 1 : maxPositive);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<Int>(*magnitude);
  // This magnitude doesn't fit in a positive Int, so the minimum is returned without negating.
  if (*magnitude == maxPositive + 1) return std::numeric_limits<Int>::min();
  return static_cast<Int>(-static_cast<Int>(*magnitude));
}

}  // namespace

std::optional<int64_t> ParseInt64(std::string_view text) { return ParseSigned<int64_t>(text); }

std::optional<int32_t> ParseInt32(std::string_view text) { return ParseSigned<int32_t>(text); }

std::string Canonical(std::string_view text) {
  if (!ValidUtf8(text)) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString normal = nfc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

std::string LowerCase(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace zv::capture
