// The WAV files the reader (ffmpeg_reader.h) reads itself, without loading
// FFmpeg's demuxing and decoding libraries: plain RIFF/WAVE files of PCM
// (8-bit unsigned, 16-, 24- and 32-bit signed) or IEEE float (32 and 64
// bits), in the basic or the extensible format, 1 to 64 channels at 1 Hz to
// 768 kHz, whose sound chunk lies whole inside the file.
//
// The samples come out exactly as FFmpeg's PCM decoders give them (the same
// sample formats, in chunks of the same sizes), so what the reader makes of
// them afterwards is the same bit for bit whichever way a file was read.
// Anything else a RIFF/WAVE file may be, or any way it departs from the
// plain layout (a length past the end of the file or none at all, a second
// format or sound chunk, an ID3 or video chunk, a block size that doesn't
// match, extra codec data, what may be IEC 61937 or DTS data carried as
// PCM, ...), is left to FFmpeg, which reads such files as it always has.
// "May be": an IEC 61937 sync word anywhere in the first 128 KB of sound,
// or a DTS one at an even offset there (FFmpeg reads DTS words as 16-bit
// samples; a pattern straddling two samples is the music's own).
//
// Tags: the title, artist, ISRC and genre of a LIST/INFO chunk (INAM, IART,
// ISRC, IGNR), raw bytes up to the first NUL, the last of a repeated key.
//
// Pure functions of the file's bytes; any thread.
#ifndef ZV_DECODE_FFMPEG_WAV_H_
#define ZV_DECODE_FFMPEG_WAV_H_

#include <cstdint>
#include <string>

namespace zv::decode {

struct WavSound {
  int rate = 0;
  int channels = 0;
  int sampleBytes = 0;  // bytes of one sample in the file: 1, 2, 3, 4 or 8
  bool isFloat = false;
  int blockAlign = 0;  // bytes of one frame: channels * sampleBytes
  int64_t dataOffset = 0;
  int64_t frames = 0;  // whole frames in the sound chunk
  // The frames of one chunk of samples handed out (FFmpeg's packet size).
  int chunkFrames = 0;
  // The sample format FFmpeg's decoder gives (an AVSampleFormat, packed).
  int decodedFormat = -1;
  int decodedBytes = 0;  // bytes of one decoded sample

  // Tags as the file has them, untrimmed, in no particular encoding.
  std::string title, artist, isrc, genre;
};

// Reads the header of the file open as `fd` (of `size` bytes): true, with
// *sound describing it, for a plain WAV file read here; false for any other
// file (a WAV file or not), which is FFmpeg's to read. A read that fails
// here is FFmpeg's to report.
bool ReadPlainWav(int fd, int64_t size, WavSound* sound);

// Turns `frames` frames of the file's bytes into FFmpeg's decoded samples
// (`frames * channels` samples of decodedBytes each, interleaved) at `out`.
void UnpackWav(const WavSound& sound, const uint8_t* bytes, int64_t frames, uint8_t* out);

}  // namespace zv::decode

#endif  // ZV_DECODE_FFMPEG_WAV_H_
