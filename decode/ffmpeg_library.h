// FFmpeg's demuxing and decoding libraries (libavformat, libavcodec), loaded
// the first time a file needs them rather than at every start of a tool:
// loading them costs a process most of its start-up (over a hundred shared
// libraries to map and relocate), and a plain WAV file never needs them
// (ffmpeg_wav.h). libavutil and libswresample stay linked as usual.
//
// The libraries are opened by the SONAMEs of the versions the build was
// made against (e.g. "libavformat.so.59"), so the functions resolved match
// the headers the code was compiled with; the Debian package depends on
// those same versions.
//
// Threads: Get may be called from any thread; the first call loads, every
// later one returns the same table. The functions are FFmpeg's own, with
// FFmpeg's rules.
#ifndef ZV_DECODE_FFMPEG_LIBRARY_H_
#define ZV_DECODE_FFMPEG_LIBRARY_H_

#include "common/status.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace zv::decode {

struct FfmpegLibrary {
  // The loaded libraries, or the failure that says why they can't be
  // loaded ("FFmpeg's libavformat.so.59 can't be loaded: ..."); a failure is
  // remembered, and every later call fails the same way.
  static StatusOr<const FfmpegLibrary*> Get();

  decltype(&::avformat_alloc_context) avformat_alloc_context;
  decltype(&::avio_alloc_context) avio_alloc_context;
  decltype(&::avio_context_free) avio_context_free;
  decltype(&::avformat_open_input) avformat_open_input;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info;
  decltype(&::av_find_best_stream) av_find_best_stream;
  decltype(&::av_read_frame) av_read_frame;
  decltype(&::avformat_close_input) avformat_close_input;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
  decltype(&::avcodec_free_context) avcodec_free_context;
  decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context;
  decltype(&::avcodec_open2) avcodec_open2;
  decltype(&::avcodec_send_packet) avcodec_send_packet;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame;
  decltype(&::av_packet_alloc) av_packet_alloc;
  decltype(&::av_packet_free) av_packet_free;
  decltype(&::av_packet_unref) av_packet_unref;
};

}  // namespace zv::decode

#endif  // ZV_DECODE_FFMPEG_LIBRARY_H_
