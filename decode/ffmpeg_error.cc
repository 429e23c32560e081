/*
 * Turns FFmpeg error numbers into failed statuses with short reasons a user can read. The original
 * number stays as the status code even where the wording is changed, and FileError adds the action
 * and the quoted path in front.
 */
#include "decode/ffmpeg_error.h"

#include <cerrno>
#include <mutex>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace zv::decode {

std::string FfmpegReason(int averror) {
  switch (averror) {
    case AVERROR(ENOENT):
      return "no such file";
    case AVERROR(EACCES):
    case AVERROR(EPERM):
      return "permission denied";
    case AVERROR(EISDIR):
      return "it's a folder";
    case AVERROR(ENOMEM):
      return "out of memory";
    case AVERROR(EIO):
      return "input/output error";
    case AVERROR_INVALIDDATA:
      return "it isn't a sound file, or it's damaged";
    case AVERROR_DECODER_NOT_FOUND:
      return "no decoder for its kind of sound";
    case AVERROR_STREAM_NOT_FOUND:
      return "it has no sound in it";
    case AVERROR_EOF:
      return "it ends too early";
    case AVERROR_EXIT:
      return "it takes too long to read";
    default:
      break;
  }
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  // A negative result means FFmpeg has no description for the number, so the number itself is
  // shown.
  if (av_strerror(averror, text, sizeof text) < 0) return "error " + std::to_string(averror);
  std::string reason(text);
  // Lower-cases the first letter unless a second capital follows: "Invalid argument" becomes
  // "invalid argument", while a word starting with an acronym is kept.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

Status FfmpegFailure(int averror) { return Status::Error(averror, FfmpegReason(averror)); }

Status FfmpegOpenFailure(int averror) {
  // While opening, these three all read as "it isn't a sound file, or it's damaged"; elsewhere
  // AVERROR_EOF reads "it ends too early".
  const bool notSound =
      averror == AVERROR(EINVAL) || averror == AVERROR_EOF || averror == AVERROR_INVALIDDATA;
  return Status::Error(averror, FfmpegReason(notSound ? AVERROR_INVALIDDATA : averror));
}

Status Failure(std::string_view reason) { return Status::Failed(std::string(reason)); }

// For example `can't read "a.mp3": no such file`; an ok status passes through unchanged.
Status FileError(std::string_view action, const std::string& path, const Status& failure) {
  std::string context(action);
  context += " \"";
  context += path;
  context += "\"";
  return failure.WithContext(context);
}

void SilenceFfmpegLogging() {
  // The level is global to the process; concurrent callers wait until it is set, and later calls
  // do nothing.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace zv::decode
