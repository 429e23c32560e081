// The codes of the errors zv-shazam's Linux backend reports: the `code` of
// the Error a signature generator fails with and of the one a session
// answers "no match" with. One name per condition; the parent sees the
// numbers, so they never change.
#ifndef ZV_PLATFORM_LINUX_RECOGNITION_RECOGNITION_ERRORS_H_
#define ZV_PLATFORM_LINUX_RECOGNITION_RECOGNITION_ERRORS_H_

#include <cstdint>

namespace zv::platform {

constexpr int64_t kCatalogueMissing = 1;      // no catalogue at its place, or no place for it
constexpr int64_t kCatalogueUnreadable = 2;   // it can't be read, or isn't a catalogue
constexpr int64_t kSignatureUnusable = 3;     // no signature can be made of the sound, or a
                                              // signature isn't a fingerprint
constexpr int64_t kCatalogueUnreachable = 4;  // the server, or one of its shards
constexpr int64_t kCatalogueRefused = 5;      // the server refused the login
constexpr int64_t kCatalogueTimedOut = 6;     // the server didn't answer in time

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_RECOGNITION_RECOGNITION_ERRORS_H_
