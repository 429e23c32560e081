// Audio files: the Linux side of platform/audio_file.h, on the reader of
// ffmpeg_reader.h. Every format FFmpeg reads (MP3, AAC/M4A, ALAC, FLAC, WAV,
// AIFF, Ogg Vorbis, Opus...) opens; its best audio stream is the one read.
// Plain WAV files are read without loading FFmpeg's demuxers and decoders,
// with the same samples, length and failures (ffmpeg_reader.h).
//
// Processing format: deinterleaved float32 at the stream's own sample rate
// and channel count; samples are converted, never remixed or resampled.
//
// Length in frames, from the stream's duration in its time base, rescaled to
// the sample rate and rounded to the nearest frame, less the time before the
// stream's first sound (else the container's duration):
//   - WAV, AIFF, FLAC, and other PCM or lossless containers: the exact frame
//     count from the header (data size / block size; FLAC's total samples).
//   - MP3: the Xing/Info or VBRI header's frame count times 1152, less the
//     encoder delay the decoder drops; the encoder's padding at the end stays
//     in, so it may exceed the decoded frames by less than one MPEG frame
//     (1152). Without such a header, an estimate from the bit rate.
//   - M4A (AAC, ALAC): the track's media duration (the edit list's).
//   - Ogg (Vorbis, Opus, FLAC): from the last page's granule position (Opus
//     counts its pre-skip, a few hundred frames, in).
//   - No duration anywhere (a WAV with no sound, some raw streams): Open
//     counts the frames that decode, up to 12 seconds and one frame, holding
//     none of them; a file that ends before that is as long as what decoded,
//     a longer one counts as endless (INT64_MAX).
// A damaged file may hold fewer frames than its header says; Read then
// returns what there is.
//
// Reads decode from the start of the file, each going on where the last
// stopped (the rest of a decoded chunk a read didn't take is the next
// read's first frames), and stop as soon as the frames asked for are in:
// a 60-minute file costs what a 3-minute one does. The buffer grows with
// the frames that decode, never beyond its capacity. A packet the decoder
// refuses as damaged is skipped; if nothing decodes at all, Read fails.
//
// Only the named regular file is read (see ffmpeg_reader.h): an argument is
// never a URL or a protocol, and a pipe or device fails to open at once.
// Opening and reading a file take at most kReadSeconds between them; past
// that the open or read fails ("it takes too long to read").
//
// Every failure is an Error whose description names the file and what went
// wrong (`can't open "x.mp3": no such file`); FFmpeg's own logging is off.
//
// Threads: one file is used by one thread at a time (the main thread).
#ifndef ZV_PLATFORM_LINUX_RECOGNITION_FFMPEG_AUDIO_FILE_H_
#define ZV_PLATFORM_LINUX_RECOGNITION_FFMPEG_AUDIO_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "decode/ffmpeg_reader.h"
#include "platform/audio_file.h"
#include "platform/types.h"

namespace zv::platform {

class FfmpegAudioFile final : public AudioFile {
 public:
  static constexpr double kReadSeconds = 10.0;

  // Opens `path` and its best audio stream's decoder. On failure returns
  // null and describes it in *error.
  static std::unique_ptr<FfmpegAudioFile> Open(const std::string& path, Error* error);
  ~FfmpegAudioFile() override;

  ProcessingFormat processingFormat() const override { return format_; }
  int64_t length() const override { return length_; }
  bool Read(PcmBuffer* buffer, uint32_t frames, Error* error) override;

 private:
  FfmpegAudioFile(std::string path, std::unique_ptr<decode::FfmpegReader> reader);

  std::string path_;
  std::unique_ptr<decode::FfmpegReader> reader_;
  // The decoded chunk the last read stopped in and its first frame not
  // yet read; `ended` once the reader found the end.
  decode::AudioChunk chunk_;
  int chunkAt_ = 0;
  bool ended_ = false;
  std::vector<const float*> from_;  // chunk_'s channels from chunkAt_
  ProcessingFormat format_;
  int64_t length_ = 0;
};

}  // namespace zv::platform

#endif  // ZV_PLATFORM_LINUX_RECOGNITION_FFMPEG_AUDIO_FILE_H_
