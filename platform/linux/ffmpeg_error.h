// FFmpeg failures as platform errors: the one place where an AVERROR code
// becomes the description a user reads, naming the file and what went wrong.
//
// Pure functions; any thread.
#ifndef ZV_PLATFORM_LINUX_FFMPEG_ERROR_H_
#define ZV_PLATFORM_LINUX_FFMPEG_ERROR_H_

#include <string>
#include <string_view>

#include "platform/types.h"

namespace zv::platform {

// A short, lower-case reason for `averror` ("no such file", "it isn't a sound
// file", ...); FFmpeg's own text for codes without one of ours.
std::string FfmpegReason(int averror);

// An error with code `averror` and the description
// `{action} "{path}": {reason}`, e.g. `can't open "a.mp3": no such file`.
Error FfmpegError(std::string_view action, const std::string& path, int averror);

// A failure to open `path` (`can't open "{path}": {reason}`). A container
// that turns out not to be what its name or first bytes promised (invalid
// data, an invalid argument, or the end of the file during probing) is
// reported as not a sound file or damaged.
Error FfmpegOpenError(const std::string& path, int averror);

// An error without an FFmpeg code (code -1): `{action} "{path}": {reason}`.
Error FileError(std::string_view action, const std::string& path, std::string_view reason);

// Turns FFmpeg's own logging off for the process, so nothing of it reaches
// standard error. Safe to call any number of times from any thread.
void SilenceFfmpegLogging();

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_FFMPEG_ERROR_H_
