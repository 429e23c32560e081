#include "common/utf8.h"

#include <cstdint>

namespace zv {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed sequence at `at`, or 0 when it is
// ill-formed; *bad is then the length of its maximal ill-formed subpart
// (at least 1), which becomes one U+FFFD.
size_t SequenceAt(std::string_view text, size_t at, size_t* bad) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  *bad = 1;
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) lo = 0xA0;  // no overlong forms
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) lo = 0x90;  // no overlong forms
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    if (at + i >= text.size()) return 0;
    const uint8_t b = byte(at + i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
    *bad = i + 1;
  }
  return length;
}

bool MayBeLatin1(std::string_view container) {
  return container == "mp3" || container == "wav" || container == "avi";
}

}  // namespace

bool IsUtf8(std::string_view text) {
  size_t bad;
  for (size_t at = 0; at < text.size();) {
    const size_t n = SequenceAt(text, at, &bad);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string ValidUtf8(std::string_view text) {
  if (IsUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  size_t bad;
  for (size_t at = 0; at < text.size();) {
    const size_t n = SequenceAt(text, at, &bad);
    if (n == 0) {
      out += kReplacement;
      at += bad;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::string TagText(std::string_view text, std::string_view container) {
  if (IsUtf8(text)) return std::string(text);
  return MayBeLatin1(container) ? Latin1ToUtf8(text) : ValidUtf8(text);
}

}  // namespace zv
