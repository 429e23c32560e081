// Reading sound files: the one decoder under both zv-shazam's audio file
// (ffmpeg_audio_file.h) and zv-catalog's indexer. It opens a file, picks its
// best audio stream, reads its tags, and decodes the sound chunk by chunk as
// deinterleaved float32 at the stream's own rate and channel count; it holds
// no more than one decoded chunk at a time (and, for a WAV file read here,
// the file's bytes of up to 16 chunks, read ahead in one pread).
//
// Two ways in, one way out. A plain WAV file (PCM or float, see
// ffmpeg_wav.h for exactly which) is read here, with pread on its
// descriptor; every other file, WAV files that depart from the plain layout
// included, goes through FFmpeg's demuxers and decoders (libavformat,
// libavcodec), which are loaded only when the first such file is opened
// (ffmpeg_library.h): a tool that reads a WAV file never pays for loading
// them. Either way the decoded samples, in the sample format FFmpeg's PCM
// decoders give, pass through the same libswresample conversion to float
// planes, so a WAV file gives the same samples, the same length and the same
// tags bit for bit whichever way it is read.
//
// Only the named local file is read, whatever its name or content: the path
// is opened here (relative to the current folder; a name like "a:b.wav" or
// "http://x" is just a file name), it must be a regular file (a pipe,
// device or socket is refused at once, before anything could block), and
// FFmpeg reads it through that descriptor with no protocol at all. Only
// demuxers of sound (and sound-carrying video) containers are allowed, and
// none may open another file: a playlist, concat script, image sequence or
// manifest fails to open whatever its name, and an MP4's references to
// other files are not followed.
//
// A file is believed only as far as it decodes: a sample rate above 768 kHz
// or more than 64 channels is refused, and nothing is sized from a length
// the headers claim. A deadline bounds the work: once it passes, probing
// and decoding stop with "it takes too long to read".
//
// Failures are statuses whose message is the reason alone ("no such
// file", "it isn't a sound file, or it's damaged"); the caller adds what it
// was doing and with which file (ffmpeg_error.h). FFmpeg's own logging is
// off. When FFmpeg's libraries can't be loaded, a file that needs them fails
// with that reason ("FFmpeg's libavformat.so.59 can't be loaded: ...").
//
// Threads: one reader is used by one thread at a time; readers on different
// threads are independent.
#ifndef ZV_DECODE_FFMPEG_READER_H_
#define ZV_DECODE_FFMPEG_READER_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"

namespace zv::decode {

// What a file's tags say about it; empty texts where a tag is missing.
struct AudioTags {
  std::string title;
  std::string artist;
  std::string isrc;
  std::vector<std::string> genres;
};

// A stretch of decoded sound: `frames` frames, one array of floats per
// channel. Valid until the reader's next call.
struct AudioChunk {
  const float* const* channels = nullptr;
  int frames = 0;
};

class FfmpegReader {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = Clock::time_point;

  static constexpr int kMaxSampleRate = 768000;
  static constexpr int kMaxChannels = 64;

  // Which way a file is read: a plain WAV file here and any other with
  // FFmpeg (kAny, what the tools use), or every file with FFmpeg (to check
  // one way against the other).
  enum class Decoding { kAny, kFfmpegOnly };

  // Opens `path` and its best audio stream's decoder, positioned at the
  // start; work past `deadline` (Deadline::max() for none) fails.
  static StatusOr<std::unique_ptr<FfmpegReader>> Open(const std::string& path, Deadline deadline,
                                                      Decoding decoding = Decoding::kAny);
  ~FfmpegReader();
  FfmpegReader(const FfmpegReader&) = delete;
  FfmpegReader& operator=(const FfmpegReader&) = delete;

  int sampleRate() const { return rate_; }
  int channels() const { return channels_; }
  // The stream's length in frames as the headers give it (see
  // ffmpeg_audio_file.h for what each format says), or -1 when none does.
  // A damaged file may hold fewer frames; nothing is sized from this.
  int64_t headerLength() const;
  const AudioTags& tags() const { return tags_; }
  // Whether the file is read here, without FFmpeg's demuxers and decoders.
  bool native() const;

  // Decodes the next chunk of sound into *chunk; chunk->frames is 0 at the
  // end. A packet the decoder refuses as damaged is skipped; a file where
  // nothing decodes at all fails.
  Status Next(AudioChunk* chunk);

  // Starts again from the start of the same file (its descriptor). After a
  // failure the reader reads nothing more.
  Status Rewind();

  // The deadline for the work from now on.
  void setDeadline(Deadline deadline);

 private:
  struct Input;
  struct Stream;
  FfmpegReader(std::string path, std::unique_ptr<Input> input, Decoding decoding);

  std::string path_;
  std::unique_ptr<Input> input_;
  Decoding decoding_;
  std::unique_ptr<Stream> stream_;
  int rate_ = 0;
  int channels_ = 0;
  AudioTags tags_;
};

}  // namespace zv::decode

#endif  // ZV_DECODE_FFMPEG_READER_H_
