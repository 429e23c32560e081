// Audio files, as the recognition tool (zv-shazam) reads them: open a path,
// learn its processing format (deinterleaved 32-bit float at the file's own
// rate and channel count) and length in frames, make a PCM buffer of a frame
// capacity, and fill it with the file's frames in reads that each go on
// where the last one stopped.
//
// Threads: main thread only. Objects are owned by the caller.
#ifndef ZV_PLATFORM_AUDIO_FILE_H_
#define ZV_PLATFORM_AUDIO_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zv::platform {

// Deinterleaved float32 at `sampleRate`, `channels` channels.
struct ProcessingFormat {
  double sampleRate = 0;
  uint32_t channels = 0;
};

// Frames of deinterleaved float32 samples: one array per channel, up to a
// frame capacity. Room is made as frames arrive (Append, setFrameLength), so
// a buffer holds no more than what was put in it; writing through the
// non-const channel() makes room for the whole capacity at once.
class PcmBuffer {
 public:
  PcmBuffer(const ProcessingFormat& format, uint32_t frameCapacity);

  const ProcessingFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return capacity_; }
  uint32_t frameLength() const { return length_; }
  // Sets the frame length (at most the capacity); frames that were never
  // written are silence. False when there is no memory for them.
  bool setFrameLength(uint32_t frames);
  // Appends up to `frames` frames of `count` channels (one array each) and
  // as many as fit; channels past `count` get silence. False when there is
  // no memory for them.
  bool Append(const float* const* channels, uint32_t count, uint32_t frames);
  // Channel `c`'s samples for writing: frameCapacity() floats (the room is
  // made on the first call).
  float* channel(uint32_t c);
  // Channel `c`'s samples: frameLength() floats.
  const float* channel(uint32_t c) const { return channels_[c].data(); }

 private:
  bool Grow(size_t frames);

  ProcessingFormat format_;
  uint32_t capacity_;
  uint32_t length_ = 0;
  std::vector<std::vector<float>> channels_;
};

// A PCM buffer for `capacity` frames of `format`, or null when none can be
// made (no channels or a capacity of 0). It holds no frames yet.
std::unique_ptr<PcmBuffer> MakePcmBuffer(const ProcessingFormat& format, uint32_t capacity);

class AudioFile {
 public:
  virtual ~AudioFile() = default;
  virtual ProcessingFormat processingFormat() const = 0;
  // The number of frames in the file.
  virtual int64_t length() const = 0;
  // A PCM buffer of `frameCapacity` frames in the processing format, or null
  // when none can be made. The default is MakePcmBuffer(processingFormat(),
  // frameCapacity); a backend may script or log it.
  virtual std::unique_ptr<PcmBuffer> MakeBuffer(uint32_t frameCapacity) {
    return MakePcmBuffer(processingFormat(), frameCapacity);
  }
  // Reads the file's next `frames` frames (at most the buffer's capacity)
  // into `buffer`, from where the last read stopped (the start of the file
  // for the first), and sets its frame length to what was read: fewer
  // frames at the end of the file, none past it. On failure returns false
  // and describes it in *error.
  virtual bool Read(PcmBuffer* buffer, uint32_t frames, Error* error) = 0;
};

// Opens `path` (a file-system path; relative to the current directory) for
// reading. On failure returns null and describes it in *error.
std::unique_ptr<AudioFile> OpenAudioFile(const std::string& path, Error* error);

}  // namespace zv::platform

#endif  // ZV_PLATFORM_AUDIO_FILE_H_
