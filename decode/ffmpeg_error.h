// FFmpeg failures as statuses: the one place where an AVERROR code
// becomes the words a user reads. The reader (ffmpeg_reader.h) and the
// resampler (ffmpeg_resampler.h) describe a failure by its reason alone
// ("no such file"); whoever reports it adds what was being done and with
// which file (`can't open "a.mp3": no such file`).
//
// Pure functions; any thread.
#ifndef ZV_DECODE_FFMPEG_ERROR_H_
#define ZV_DECODE_FFMPEG_ERROR_H_

#include <string>
#include <string_view>

#include "common/status.h"

namespace zv::decode {

// A short, lower-case reason for `averror` ("no such file", "it isn't a sound
// file", ...); FFmpeg's own text for codes without one of ours.
std::string FfmpegReason(int averror);

// A failure with code `averror` and its reason as the message.
Status FfmpegFailure(int averror);

// A failure to open a container. One that turns out not to be what its name
// or first bytes promised (invalid data, an invalid argument, or the end of
// the file during probing) is reported as not a sound file or damaged; the
// code stays `averror`.
Status FfmpegOpenFailure(int averror);

// A failure without an FFmpeg code (Status::kUnspecified, -1) whose message
// is `reason`.
Status Failure(std::string_view reason);

// `failure` with its message framed as `{action} "{path}": {reason}`,
// e.g. `can't open "a.mp3": no such file`; the code is kept.
Status FileError(std::string_view action, const std::string& path, const Status& failure);

// Turns FFmpeg's own logging off for the process, so nothing of it reaches
// standard error. Safe to call any number of times from any thread.
void SilenceFfmpegLogging();

}  // namespace zv::decode

#endif  // ZV_DECODE_FFMPEG_ERROR_H_
