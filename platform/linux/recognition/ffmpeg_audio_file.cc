/*
 * Reads PCM from one sound file through an FFmpeg-based reader. Open makes the reader with a
 * deadline and settles the length, counting decoded frames and then rewinding when the header
 * gives none. Read copies decoded chunks into the caller's buffer until it has the frames asked
 * for or the file ends, and chunk_ with chunkAt_ carries what one call leaves over to the next.
 */
#include "platform/linux/recognition/ffmpeg_audio_file.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "decode/ffmpeg_error.h"

extern "C" {
#include <libavutil/error.h>
}

namespace zv::platform {
namespace {

using decode::AudioChunk;
using decode::FfmpegReader;

constexpr const char* kOpen = "can't open";
constexpr const char* kRead = "can't read";

// The audio file interface's error for a decoding failure `failure` while
// doing `action` to `path`.
Error FileFailure(const char* action, const std::string& path, const Status& failure) {
  const Status framed = decode::FileError(action, path, failure);
  return Error{framed.code(), framed.message()};
}

}  // namespace

std::unique_ptr<FfmpegAudioFile> FfmpegAudioFile::Open(const std::string& path, Error* error) {
  const auto deadline =
      FfmpegReader::Clock::now() + std::chrono::duration_cast<FfmpegReader::Clock::duration>(
                                       std::chrono::duration<double>(kReadSeconds));
  auto reader = FfmpegReader::Open(path, deadline);
  if (!reader.ok()) {
    *error = FileFailure(kOpen, path, reader.status());
    return nullptr;
  }
  std::unique_ptr<FfmpegAudioFile> file(new FfmpegAudioFile(path, std::move(*reader)));
  if (file->length_ < 0) {
    // No header gives the length: count the frames that decode, up to one
    // more than 12 seconds. A file that ends before that is as long as what
    // decoded; a longer one counts as endless (its excerpt is 12 seconds
    // either way).
    const int64_t limit = static_cast<int64_t>(file->format_.sampleRate * 12.0) + 1;
    int64_t counted = 0;
    AudioChunk chunk;
    do {
      if (Status failure = file->reader_->Next(&chunk); !failure.ok()) {
        *error = FileFailure(kOpen, path, failure);
        return nullptr;
      }
      counted += chunk.frames;
    } while (chunk.frames > 0 && counted < limit);
    // At 44100 Hz the limit is 529201: a file of 529200 decoded frames gets that as its length,
    // and one that reaches the limit gets INT64_MAX.
    file->length_ = counted < limit ? counted : std::numeric_limits<int64_t>::max();
    // Counting used up the decoded sound, so the reader goes back for Read to begin at the first
    // frame.
    if (Status failure = file->reader_->Rewind(); !failure.ok()) {
      *error = FileFailure(kOpen, path, failure);
      return nullptr;
    }
  }
  return file;
}

FfmpegAudioFile::FfmpegAudioFile(std::string path, std::unique_ptr<decode::FfmpegReader> reader)
    : path_(std::move(path)), reader_(std::move(reader)) {
  format_.sampleRate = reader_->sampleRate();
  format_.channels = static_cast<uint32_t>(reader_->channels());
  length_ = reader_->headerLength();
}

FfmpegAudioFile::~FfmpegAudioFile() = default;

bool FfmpegAudioFile::Read(PcmBuffer* buffer, uint32_t frames, Error* error) {
  buffer->setFrameLength(0);
  frames = std::min(frames, buffer->frameCapacity());
  // A buffer with fewer channels than the file gets the file's first ones, with the others left
  // out, not mixed in.
  const uint32_t channels = std::min(buffer->format().channels, format_.channels);
  from_.resize(channels);
  while (buffer->frameLength() < frames && !ended_) {
    if (chunkAt_ == chunk_.frames) {
      chunk_ = decode::AudioChunk{};
      chunkAt_ = 0;
      if (Status failure = reader_->Next(&chunk_); !failure.ok()) {
        chunk_ = decode::AudioChunk{};
        *error = FileFailure(kRead, path_, failure);
        return false;
      }
      // An empty chunk marks the end. ended_ stays set, so later calls return true with no frames.
      ended_ = chunk_.frames == 0;
      continue;
    }
    // Takes the smaller of the chunk's rest and the frames still wanted: at 1000 in a chunk of
    // 1152 with 92 wanted, it takes 92 and leaves 60 for the next call.
    const auto take =
        std::min(static_cast<uint32_t>(chunk_.frames - chunkAt_), frames - buffer->frameLength());
    for (uint32_t c = 0; c < channels; ++c) from_[c] = chunk_.channels[c] + chunkAt_;
    if (!buffer->Append(from_.data(), channels, take)) {
      *error = FileFailure(kRead, path_, decode::FfmpegFailure(AVERROR(ENOMEM)));
      return false;
    }
    chunkAt_ += static_cast<int>(take);
  }
  return true;
}

std::unique_ptr<AudioFile> OpenAudioFile(const std::string& path, Error* error) {
  return FfmpegAudioFile::Open(path, error);
}

}  // namespace zv::platform
