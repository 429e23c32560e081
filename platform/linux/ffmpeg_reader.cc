#include "platform/linux/ffmpeg_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/utf8.h"
#include "platform/linux/ffmpeg_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace zv::platform {
namespace {

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct IoFreer {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};

// The demuxers a file may be read with: sound containers (and the common
// video containers that carry sound) that read nothing but the file itself.
// Playlists, concat scripts, image sequences, manifests and anything else
// that opens further files or URLs are not among them.
constexpr const char* kFormats =
    "aac,ac3,aiff,amr,amrnb,amrwb,ape,asf,au,avi,caf,dsf,dts,dtshd,eac3,flac,flv,loas,matroska,"
    "mlp,mov,mp3,mpc,mpc8,mpeg,mpegts,ogg,oma,shn,tak,truehd,tta,w64,wav,wv,xwma";

// No demuxer may open another file or URL: the file named is all it reads.
int RefuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
  return AVERROR(EPERM);
}

// Opens `path` as a regular file for reading: never a pipe, device or
// socket, which could block or never end.
int OpenRegularFile(const std::string& path, Error* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = FfmpegFailure(AVERROR(errno));
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *error = FfmpegFailure(AVERROR(errno));
  } else if (S_ISDIR(st.st_mode)) {
    *error = FfmpegFailure(AVERROR(EISDIR));
  } else if (!S_ISREG(st.st_mode)) {
    *error = Failure("it isn't a regular file");
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// The first non-empty value of `keys`, in the container's tags and then the
// stream's.
std::string Tag(const AVFormatContext* format, const AVStream* stream,
                std::initializer_list<const char*> keys) {
  for (const AVDictionary* dict : {format->metadata, stream->metadata}) {
    for (const char* key : keys) {
      const AVDictionaryEntry* entry = av_dict_get(dict, key, nullptr, 0);
      if (entry && entry->value && *entry->value) return Trim(entry->value);
    }
  }
  return "";
}

std::vector<std::string> SplitGenres(const std::string& text) {
  std::vector<std::string> genres;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(";,/", start);
    if (end == std::string::npos) end = text.size();
    std::string genre = Trim(text.substr(start, end - start));
    if (!genre.empty()) genres.push_back(genre);
    start = end + 1;
  }
  return genres;
}

// Title, artist, ISRC and genres as the container's (else the stream's) tags
// give them.
AudioTags ReadTags(const AVFormatContext* format, const AVStream* stream) {
  // Tags that aren't UTF-8 are made valid here, once: MP3, WAV and AVI tags
  // are read as Latin-1, any other ill-formed byte becomes U+FFFD.
  const char* container = format->iformat->name;
  AudioTags tags;
  tags.title = TagText(Tag(format, stream, {"title"}), container);
  tags.artist = TagText(Tag(format, stream, {"artist", "album_artist"}), container);
  tags.isrc = TagText(Tag(format, stream, {"isrc", "TSRC"}), container);
  tags.genres = SplitGenres(TagText(Tag(format, stream, {"genre"}), container));
  return tags;
}

}  // namespace

// What FFmpeg reads the file through: its descriptor, at a position of its
// own, and the deadline of the work.
struct FfmpegReader::Input {
  int fd = -1;
  int64_t position = 0;
  Deadline deadline = Deadline::max();

  bool Late() const { return deadline != Deadline::max() && Clock::now() >= deadline; }

  static int Read(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<Input*>(opaque);
    if (in->Late()) return AVERROR_EXIT;
    ssize_t got;
    do {
      got = ::pread(in->fd, buf, static_cast<size_t>(size), in->position);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    in->position += got;
    return static_cast<int>(got);
  }

  static int64_t Seek(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<Input*>(opaque);
    struct stat st;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE:
        return ::fstat(in->fd, &st) == 0 ? st.st_size : AVERROR(errno);
      case SEEK_SET:
        break;
      case SEEK_CUR:
        offset += in->position;
        break;
      case SEEK_END:
        if (::fstat(in->fd, &st) != 0) return AVERROR(errno);
        offset += st.st_size;
        break;
      default:
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    in->position = offset;
    return offset;
  }

  static int Interrupt(void* opaque) { return static_cast<Input*>(opaque)->Late() ? 1 : 0; }
};

// An open container with its audio stream's decoder.
struct FfmpegReader::Stream {
  // Declared first, so the container is closed before its input is freed.
  std::unique_ptr<AVIOContext, IoFreer> io;
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecFreer> codec;
  std::unique_ptr<AVFrame, FrameFreer> frame;
  std::unique_ptr<AVPacket, PacketFreer> packet;
  int index = -1;
  int rate = 0;
  int channels = 0;

  // The converter to float planes at `rate`, and its input, to notice a
  // change of sample format or rate mid-stream.
  std::unique_ptr<SwrContext, SwrFreer> convert;
  int convertFormat = -1;
  int convertRate = 0;
  std::vector<std::vector<float>> planes;
  std::vector<float*> pointers;

  bool draining = false;
  int64_t decoded = 0;  // frames handed out
  int refused = 0;      // packets or frames the decoder refused as damaged
  int lastRefusal = 0;

  static std::unique_ptr<Stream> Open(const std::string& path, Input* input, Error* error);
  int Convert(AudioChunk* chunk);
};

std::unique_ptr<FfmpegReader::Stream> FfmpegReader::Stream::Open(const std::string& path,
                                                                 Input* input, Error* error) {
  SilenceFfmpegLogging();
  auto s = std::make_unique<Stream>();
  constexpr int kBlock = 64 * 1024;
  auto* block = static_cast<unsigned char*>(av_malloc(kBlock));
  if (block) {
    s->io.reset(avio_alloc_context(block, kBlock, 0, input, Input::Read, nullptr, Input::Seek));
    if (!s->io) av_free(block);
  }
  AVFormatContext* format = s->io ? avformat_alloc_context() : nullptr;
  if (!format) {
    *error = FfmpegFailure(AVERROR(ENOMEM));
    return nullptr;
  }
  // The file comes through our descriptor, never a protocol: the name is only
  // a hint for probing (its extension).
  format->pb = s->io.get();
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = RefuseOpen;
  format->interrupt_callback = {Input::Interrupt, input};
  format->format_whitelist = av_strdup(kFormats);
  format->protocol_whitelist = av_strdup("none");
  AVDictionary* options = nullptr;
  av_dict_set(&options, "enable_drefs", "0", 0);  // MP4/MOV references to other files
  const int opened = avformat_open_input(&format, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {  // the context is freed
    *error = input->Late() ? FfmpegFailure(AVERROR_EXIT) : FfmpegOpenFailure(opened);
    return nullptr;
  }
  s->format.reset(format);
  if (int err = avformat_find_stream_info(format, nullptr); err < 0 || input->Late()) {
    *error = input->Late() ? FfmpegFailure(AVERROR_EXIT) : FfmpegOpenFailure(err);
    return nullptr;
  }
  const AVCodec* codec = nullptr;
  s->index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (s->index < 0) {
    *error = FfmpegFailure(s->index);
    return nullptr;
  }
  s->codec.reset(avcodec_alloc_context3(codec));
  s->frame.reset(av_frame_alloc());
  s->packet.reset(av_packet_alloc());
  if (!s->codec || !s->frame || !s->packet) {
    *error = FfmpegFailure(AVERROR(ENOMEM));
    return nullptr;
  }
  const AVCodecParameters* params = format->streams[s->index]->codecpar;
  if (int err = avcodec_parameters_to_context(s->codec.get(), params); err < 0) {
    *error = FfmpegFailure(err);
    return nullptr;
  }
  if (int err = avcodec_open2(s->codec.get(), codec, nullptr); err < 0) {
    *error = FfmpegFailure(err);
    return nullptr;
  }
  s->rate = s->codec->sample_rate;
  s->channels = s->codec->ch_layout.nb_channels;
  if (s->rate <= 0 || s->channels <= 0) {
    *error = Failure("it doesn't say its sample rate or channel count");
    return nullptr;
  }
  // No sound is recorded faster, and no such file has more channels: a
  // header that says so lies, and nothing is sized from it.
  if (s->rate > kMaxSampleRate) {
    *error = Failure("its sample rate of " + std::to_string(s->rate) + " Hz is past the " +
                     std::to_string(kMaxSampleRate) + " Hz any sound uses");
    return nullptr;
  }
  if (s->channels > kMaxChannels) {
    *error = Failure("it has " + std::to_string(s->channels) + " channels, more than " +
                     std::to_string(kMaxChannels));
    return nullptr;
  }
  // Discard the packets of every other stream (cover art, a second track).
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    if (static_cast<int>(i) != s->index) format->streams[i]->discard = AVDISCARD_ALL;
  }
  return s;
}

// Converts the decoded frame to float planes at the stream's rate.
int FfmpegReader::Stream::Convert(AudioChunk* chunk) {
  AVFrame* f = frame.get();
  if (f->ch_layout.nb_channels != channels) return AVERROR_INVALIDDATA;
  if (!convert || convertFormat != f->format || convertRate != f->sample_rate) {
    SwrContext* c = nullptr;
    int err =
        swr_alloc_set_opts2(&c, &f->ch_layout, AV_SAMPLE_FMT_FLTP, rate, &f->ch_layout,
                            static_cast<AVSampleFormat>(f->format), f->sample_rate, 0, nullptr);
    convert.reset(c);
    if (err < 0) return err;
    if ((err = swr_init(c)) < 0) return err;
    convertFormat = f->format;
    convertRate = f->sample_rate;
  }
  const int room = swr_get_out_samples(convert.get(), f->nb_samples);
  if (room < 0) return room;
  planes.resize(channels);
  pointers.resize(channels);
  for (int c = 0; c < channels; ++c) {
    if (planes[c].size() < static_cast<size_t>(std::max(room, 1))) planes[c].resize(room);
    pointers[c] = planes[c].data();
  }
  const int got = swr_convert(convert.get(), reinterpret_cast<uint8_t**>(pointers.data()), room,
                              const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
  if (got < 0) return got;
  chunk->channels = pointers.data();
  chunk->frames = got;
  return 0;
}

FfmpegReader::FfmpegReader(std::string path, std::unique_ptr<Input> input)
    : path_(std::move(path)), input_(std::move(input)) {}

FfmpegReader::~FfmpegReader() {
  stream_.reset();
  if (input_->fd >= 0) ::close(input_->fd);
}

std::unique_ptr<FfmpegReader> FfmpegReader::Open(const std::string& path, Deadline deadline,
                                                 Error* error) {
  auto input = std::make_unique<Input>();
  input->fd = OpenRegularFile(path, error);
  if (input->fd < 0) return nullptr;
  input->deadline = deadline;
  std::unique_ptr<FfmpegReader> reader(new FfmpegReader(path, std::move(input)));
  reader->stream_ = Stream::Open(path, reader->input_.get(), error);
  if (!reader->stream_) return nullptr;
  reader->rate_ = reader->stream_->rate;
  reader->channels_ = reader->stream_->channels;
  reader->tags_ = ReadTags(reader->stream_->format.get(),
                           reader->stream_->format->streams[reader->stream_->index]);
  return reader;
}

void FfmpegReader::setDeadline(Deadline deadline) { input_->deadline = deadline; }

int64_t FfmpegReader::headerLength() const {
  if (!stream_) return -1;
  const AVFormatContext* format = stream_->format.get();
  const AVStream* stream = format->streams[stream_->index];
  const AVRational perFrame = {1, stream_->rate};
  const auto toFrames = [&](int64_t t, AVRational base) {
    return av_rescale_q_rnd(t, base, perFrame, static_cast<AVRounding>(AV_ROUND_NEAR_INF));
  };
  if (stream->duration != AV_NOPTS_VALUE && stream->duration >= 0) {
    int64_t length = toFrames(stream->duration, stream->time_base);
    // Sound that starts after time 0 (an MP3 encoder's delay, which the
    // decoder drops) is part of the duration but not of the frames.
    if (stream->start_time != AV_NOPTS_VALUE && stream->start_time > 0) {
      length = std::max<int64_t>(0, length - toFrames(stream->start_time, stream->time_base));
    }
    return length;
  }
  if (format->duration != AV_NOPTS_VALUE && format->duration >= 0) {
    return toFrames(format->duration, AV_TIME_BASE_Q);
  }
  return -1;
}

bool FfmpegReader::Next(AudioChunk* chunk, Error* error) {
  *chunk = AudioChunk{};
  if (!stream_) {
    *error = FfmpegFailure(AVERROR(EBADF));
    return false;
  }
  Stream& s = *stream_;
  while (true) {
    if (input_->Late()) {
      *error = FfmpegFailure(AVERROR_EXIT);
      return false;
    }
    int err = avcodec_receive_frame(s.codec.get(), s.frame.get());
    if (err == 0) {
      err = s.Convert(chunk);
      av_frame_unref(s.frame.get());
      if (err == AVERROR_INVALIDDATA) {
        ++s.refused;
        s.lastRefusal = err;
        continue;
      }
      if (err < 0) {
        *error = FfmpegFailure(err);
        return false;
      }
      if (chunk->frames == 0) continue;
      s.decoded += chunk->frames;
      return true;
    }
    if (err == AVERROR_INVALIDDATA) {
      ++s.refused;
      s.lastRefusal = err;
      continue;
    }
    if (err != AVERROR_EOF && err != AVERROR(EAGAIN)) {
      *error = FfmpegFailure(err);
      return false;
    }
    if (err == AVERROR_EOF || s.draining) {
      if (s.decoded == 0 && s.refused > 0) {
        *error = FfmpegFailure(s.lastRefusal);
        return false;
      }
      return true;  // the end: no frames
    }
    // The decoder wants more: the next packet of our stream.
    err = av_read_frame(s.format.get(), s.packet.get());
    if (err == AVERROR_EOF || (err == AVERROR_INVALIDDATA && s.decoded > 0)) {
      // The end, or damage after sound that decoded: flush what the decoder holds.
      s.draining = true;
      avcodec_send_packet(s.codec.get(), nullptr);
      continue;
    }
    if (err < 0) {
      *error = FfmpegFailure(err);
      return false;
    }
    if (s.packet->stream_index == s.index) {
      err = avcodec_send_packet(s.codec.get(), s.packet.get());
      if (err == AVERROR_INVALIDDATA) {
        ++s.refused;
        s.lastRefusal = err;
      } else if (err < 0 && err != AVERROR(EAGAIN)) {
        av_packet_unref(s.packet.get());
        *error = FfmpegFailure(err);
        return false;
      }
    }
    av_packet_unref(s.packet.get());
  }
}

bool FfmpegReader::Rewind(Error* error) {
  stream_.reset();
  input_->position = 0;
  std::unique_ptr<Stream> fresh = Stream::Open(path_, input_.get(), error);
  if (!fresh) return false;
  if (fresh->rate != rate_ || fresh->channels != channels_) {  // the file changed meanwhile
    *error = FfmpegFailure(AVERROR_INVALIDDATA);
    return false;
  }
  stream_ = std::move(fresh);
  return true;
}

}  // namespace zv::platform
