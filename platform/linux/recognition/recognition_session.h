// The recognition session on Linux: matches a signature against the
// catalogue of the user's own music (see catalogue/catalogue.h) on a
// worker thread of its own and answers the delegate exactly once from it:
//   - a match with one media item: title, artist and ISRC from the tags,
//     the reference file's file:// URL as the link, the frequency skew,
//     genres and a confidence in [0, 1];
//   - no match, without an error, when no track clears the threshold;
//   - no match with an error (recognition_errors.h) when the catalogue is missing or
//     can't be read, or the signature isn't a fingerprint; for a catalogue
//     on a database server also when the server can't be reached, refuses
//     the login or doesn't answer in time (catalogue/postgres/).
// The worker holds its own copies of everything it uses, so the process may
// exit while it works.
#ifndef ZV_PLATFORM_LINUX_RECOGNITION_RECOGNITION_SESSION_H_
#define ZV_PLATFORM_LINUX_RECOGNITION_RECOGNITION_SESSION_H_

#include <cstdint>
#include <memory>
#include <string>

#include "platform/linux/recognition/recognition_errors.h"
#include "platform/recognition.h"

namespace zv::platform {

// A session on the catalogue at `cataloguePath` (a file, or a connection
// string naming a server).
std::unique_ptr<Session> MakeCatalogueSession(const std::string& cataloguePath);

// The file:// URL of an absolute path, every byte outside the unreserved
// characters and '/' percent-encoded.
std::string FileUrl(const std::string& path);

// Skews smaller than this are measurement noise and reported as 0.
constexpr double kSkewResolution = 0.002;

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_RECOGNITION_RECOGNITION_SESSION_H_
