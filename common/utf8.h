// Text that enters the tools from outside (tags, file names, a catalogue
// written by an older version) made valid UTF-8 once, where it enters, so
// everything downstream (the catalogue, JSON lines, listings) can rely on it.
//
// Pure functions; any thread.
#ifndef ZV_COMMON_UTF8_H_
#define ZV_COMMON_UTF8_H_

#include <string>
#include <string_view>

namespace zv {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsUtf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed subpart, as Unicode recommends); valid text comes back as it is.
std::string ValidUtf8(std::string_view text);

// `text` read as ISO 8859-1 (Latin-1): every byte is the code point of the
// same number.
std::string Latin1ToUtf8(std::string_view text);

// A tag's text as UTF-8. Text that already is UTF-8 is kept. Otherwise,
// when the container's tags may be in Latin-1 (ID3v1 in MP3 files, RIFF INFO
// in WAV and AVI files), the text is read as Latin-1, as tag readers do; for
// any other container each ill-formed sequence becomes U+FFFD.
// `container` is the demuxer's short name ("mp3", "wav", "ogg", ...).
std::string TagText(std::string_view text, std::string_view container);

}  // namespace zv

#endif  // ZV_COMMON_UTF8_H_
