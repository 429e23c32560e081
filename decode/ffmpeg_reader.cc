#include "decode/ffmpeg_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/utf8.h"
#include "decode/ffmpeg_error.h"
#include "decode/ffmpeg_library.h"
#include "decode/ffmpeg_wav.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace zv::decode {
namespace {

// FFmpeg's objects, freed through the loaded library.
struct FormatCloser {
  const FfmpegLibrary* lib;
  void operator()(AVFormatContext* c) const { lib->avformat_close_input(&c); }
};
struct CodecFreer {
  const FfmpegLibrary* lib;
  void operator()(AVCodecContext* c) const { lib->avcodec_free_context(&c); }
};
struct PacketFreer {
  const FfmpegLibrary* lib;
  void operator()(AVPacket* p) const { lib->av_packet_free(&p); }
};
struct IoFreer {
  const FfmpegLibrary* lib;
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);
    lib->avio_context_free(&io);
  }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFreer {
  void operator()(SwrContext* s) const { swr_free(&s); }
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
// socket, which could block or never end. *size is its size.
int OpenRegularFile(const std::string& path, int64_t* size, Status* error) {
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
    *size = st.st_size;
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

// The same of a WAV file read here, by FFmpeg's rules for WAV.
AudioTags ReadTags(const WavSound& wav) {
  const auto text = [](const std::string& raw) {
    return TagText(raw.empty() ? raw : Trim(raw), "wav");
  };
  AudioTags tags;
  tags.title = text(wav.title);
  tags.artist = text(wav.artist);
  tags.isrc = text(wav.isrc);
  tags.genres = SplitGenres(text(wav.genre));
  return tags;
}

}  // namespace

// What FFmpeg reads the file through: its descriptor, at a position of its
// own, and the deadline of the work.
struct FfmpegReader::Input {
  int fd = -1;
  int64_t size = 0;  // at opening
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

// An open file: a container with its audio stream's decoder (FFmpeg), or
// a plain WAV file read here.
struct FfmpegReader::Stream {
  // FFmpeg's side; `lib` is null for a WAV file read here. The input block
  // is declared first, so the container is closed before it is freed.
  const FfmpegLibrary* lib = nullptr;
  std::unique_ptr<AVIOContext, IoFreer> io{nullptr, IoFreer{}};
  std::unique_ptr<AVFormatContext, FormatCloser> format{nullptr, FormatCloser{}};
  std::unique_ptr<AVCodecContext, CodecFreer> codec{nullptr, CodecFreer{}};
  std::unique_ptr<AVPacket, PacketFreer> packet{nullptr, PacketFreer{}};
  std::unique_ptr<AVFrame, FrameFreer> frame;
  int index = -1;

  // The WAV side: the file's layout, the next frame to read, the file's
  // bytes read ahead (from byte rawAt of the file) and one chunk's samples.
  WavSound wav;
  int64_t wavAt = 0;
  std::vector<uint8_t> raw, unpacked;
  int64_t rawAt = 0;
  size_t rawBytes = 0;  // of raw, those read
  AVChannelLayout wavLayout{};

  int rate = 0;
  int channels = 0;
  AudioTags tags;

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

  ~Stream() { av_channel_layout_uninit(&wavLayout); }

  static std::unique_ptr<Stream> Open(const std::string& path, Input* input, Decoding decoding,
                                      Status* error);
  static std::unique_ptr<Stream> OpenFfmpeg(const std::string& path, Input* input, Status* error);
  int64_t headerLength() const;
  bool NextFfmpeg(Input* input, AudioChunk* chunk, Status* error);
  bool NextWav(Input* input, AudioChunk* chunk, Status* error);
  int Convert(int format, int inRate, AVChannelLayout* layout, const uint8_t** data, int samples,
              AudioChunk* chunk);
};

std::unique_ptr<FfmpegReader::Stream> FfmpegReader::Stream::Open(const std::string& path,
                                                                 Input* input, Decoding decoding,
                                                                 Status* error) {
  SilenceFfmpegLogging();
  if (input->Late()) {
    *error = FfmpegFailure(AVERROR_EXIT);
    return nullptr;
  }
  auto s = std::make_unique<Stream>();
  if (decoding == Decoding::kAny && ReadPlainWav(input->fd, input->size, &s->wav)) {
    s->rate = s->wav.rate;
    s->channels = s->wav.channels;
    s->tags = ReadTags(s->wav);
    av_channel_layout_default(&s->wavLayout, s->channels);
    return s;
  }
  return OpenFfmpeg(path, input, error);
}

std::unique_ptr<FfmpegReader::Stream> FfmpegReader::Stream::OpenFfmpeg(const std::string& path,
                                                                       Input* input,
                                                                       Status* error) {
  StatusOr<const FfmpegLibrary*> loaded = FfmpegLibrary::Get();
  if (!loaded.ok()) {
    *error = loaded.status();
    return nullptr;
  }
  const FfmpegLibrary* lib = *loaded;
  auto s = std::make_unique<Stream>();
  s->lib = lib;
  s->io = {nullptr, IoFreer{lib}};
  s->format = {nullptr, FormatCloser{lib}};
  s->codec = {nullptr, CodecFreer{lib}};
  s->packet = {nullptr, PacketFreer{lib}};
  constexpr int kBlock = 64 * 1024;
  auto* block = static_cast<unsigned char*>(av_malloc(kBlock));
  if (block) {
    s->io.reset(
        lib->avio_alloc_context(block, kBlock, 0, input, Input::Read, nullptr, Input::Seek));
    if (!s->io) av_free(block);
  }
  AVFormatContext* format = s->io ? lib->avformat_alloc_context() : nullptr;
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
  const int opened = lib->avformat_open_input(&format, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (opened < 0) {  // the context is freed
    *error = input->Late() ? FfmpegFailure(AVERROR_EXIT) : FfmpegOpenFailure(opened);
    return nullptr;
  }
  s->format.reset(format);
  if (int err = lib->avformat_find_stream_info(format, nullptr); err < 0 || input->Late()) {
    *error = input->Late() ? FfmpegFailure(AVERROR_EXIT) : FfmpegOpenFailure(err);
    return nullptr;
  }
  const AVCodec* codec = nullptr;
  s->index = lib->av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (s->index < 0) {
    *error = FfmpegFailure(s->index);
    return nullptr;
  }
  s->codec.reset(lib->avcodec_alloc_context3(codec));
  s->frame.reset(av_frame_alloc());
  s->packet.reset(lib->av_packet_alloc());
  if (!s->codec || !s->frame || !s->packet) {
    *error = FfmpegFailure(AVERROR(ENOMEM));
    return nullptr;
  }
  const AVCodecParameters* params = format->streams[s->index]->codecpar;
  if (int err = lib->avcodec_parameters_to_context(s->codec.get(), params); err < 0) {
    *error = FfmpegFailure(err);
    return nullptr;
  }
  if (int err = lib->avcodec_open2(s->codec.get(), codec, nullptr); err < 0) {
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
  s->tags = ReadTags(format, format->streams[s->index]);
  return s;
}

// Converts decoded samples to float planes at the stream's rate.
int FfmpegReader::Stream::Convert(int format, int inRate, AVChannelLayout* layout,
                                  const uint8_t** data, int samples, AudioChunk* chunk) {
  if (!convert || convertFormat != format || convertRate != inRate) {
    SwrContext* c = nullptr;
    int err = swr_alloc_set_opts2(&c, layout, AV_SAMPLE_FMT_FLTP, rate, layout,
                                  static_cast<AVSampleFormat>(format), inRate, 0, nullptr);
    convert.reset(c);
    if (err < 0) return err;
    if ((err = swr_init(c)) < 0) return err;
    convertFormat = format;
    convertRate = inRate;
  }
  const int room = swr_get_out_samples(convert.get(), samples);
  if (room < 0) return room;
  planes.resize(channels);
  pointers.resize(channels);
  for (int c = 0; c < channels; ++c) {
    if (planes[c].size() < static_cast<size_t>(std::max(room, 1))) planes[c].resize(room);
    pointers[c] = planes[c].data();
  }
  const int got =
      swr_convert(convert.get(), reinterpret_cast<uint8_t**>(pointers.data()), room, data, samples);
  if (got < 0) return got;
  chunk->channels = pointers.data();
  chunk->frames = got;
  return 0;
}

int64_t FfmpegReader::Stream::headerLength() const {
  if (!lib) return wav.frames;
  const AVStream* stream = format->streams[index];
  const AVRational perFrame = {1, rate};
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

bool FfmpegReader::Stream::NextWav(Input* input, AudioChunk* chunk, Status* error) {
  if (input->Late()) {
    *error = FfmpegFailure(AVERROR_EXIT);
    return false;
  }
  int64_t frames = std::min<int64_t>(wav.chunkFrames, wav.frames - wavAt);
  if (frames <= 0) return true;  // the end: no frames
  const int64_t at = wav.dataOffset + wavAt * wav.blockAlign;
  const auto want = static_cast<size_t>(frames * wav.blockAlign);
  if (at < rawAt || at + static_cast<int64_t>(want) > rawAt + static_cast<int64_t>(rawBytes)) {
    // The chunk isn't in what was read ahead: read it and the next ones,
    // up to kReadAheadChunks chunks (one read, not one per chunk).
    constexpr int64_t kReadAheadChunks = 16;
    const auto ahead = static_cast<size_t>(
        std::min(kReadAheadChunks * wav.chunkFrames, wav.frames - wavAt) * wav.blockAlign);
    if (raw.size() < ahead) raw.resize(ahead);
    rawAt = at;
    rawBytes = 0;
    while (rawBytes < ahead) {
      const ssize_t r = ::pread(input->fd, raw.data() + rawBytes, ahead - rawBytes,
                                at + static_cast<int64_t>(rawBytes));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        rawBytes = 0;
        *error = FfmpegFailure(AVERROR(errno));
        return false;
      }
      if (r == 0) break;  // the file was cut short meanwhile: what is there
      rawBytes += static_cast<size_t>(r);
    }
  }
  const size_t skip = static_cast<size_t>(at - rawAt);
  const uint8_t* bytes = raw.data() + skip;
  frames = static_cast<int64_t>(std::min(want, rawBytes - skip)) / wav.blockAlign;
  if (frames == 0) {
    wavAt = wav.frames;
    return true;
  }
  unpacked.resize(static_cast<size_t>(frames * wav.channels * wav.decodedBytes));
  UnpackWav(wav, bytes, frames, unpacked.data());
  const uint8_t* data[1] = {unpacked.data()};
  if (int err = Convert(wav.decodedFormat, rate, &wavLayout, data, static_cast<int>(frames), chunk);
      err < 0) {
    *error = FfmpegFailure(err);
    return false;
  }
  wavAt += frames;
  decoded += chunk->frames;
  return true;
}

bool FfmpegReader::Stream::NextFfmpeg(Input* input, AudioChunk* chunk, Status* error) {
  while (true) {
    if (input->Late()) {
      *error = FfmpegFailure(AVERROR_EXIT);
      return false;
    }
    int err = lib->avcodec_receive_frame(codec.get(), frame.get());
    if (err == 0) {
      AVFrame* f = frame.get();
      err = f->ch_layout.nb_channels != channels
                ? AVERROR_INVALIDDATA
                : Convert(f->format, f->sample_rate, &f->ch_layout,
                          const_cast<const uint8_t**>(f->extended_data), f->nb_samples, chunk);
      av_frame_unref(f);
      if (err == AVERROR_INVALIDDATA) {
        ++refused;
        lastRefusal = err;
        continue;
      }
      if (err < 0) {
        *error = FfmpegFailure(err);
        return false;
      }
      if (chunk->frames == 0) continue;
      decoded += chunk->frames;
      return true;
    }
    if (err == AVERROR_INVALIDDATA) {
      ++refused;
      lastRefusal = err;
      continue;
    }
    if (err != AVERROR_EOF && err != AVERROR(EAGAIN)) {
      *error = FfmpegFailure(err);
      return false;
    }
    if (err == AVERROR_EOF || draining) {
      if (decoded == 0 && refused > 0) {
        *error = FfmpegFailure(lastRefusal);
        return false;
      }
      return true;  // the end: no frames
    }
    // The decoder wants more: the next packet of our stream.
    err = lib->av_read_frame(format.get(), packet.get());
    if (err == AVERROR_EOF || (err == AVERROR_INVALIDDATA && decoded > 0)) {
      // The end, or damage after sound that decoded: flush what the decoder holds.
      draining = true;
      lib->avcodec_send_packet(codec.get(), nullptr);
      continue;
    }
    if (err < 0) {
      *error = FfmpegFailure(err);
      return false;
    }
    if (packet->stream_index == index) {
      err = lib->avcodec_send_packet(codec.get(), packet.get());
      if (err == AVERROR_INVALIDDATA) {
        ++refused;
        lastRefusal = err;
      } else if (err < 0 && err != AVERROR(EAGAIN)) {
        lib->av_packet_unref(packet.get());
        *error = FfmpegFailure(err);
        return false;
      }
    }
    lib->av_packet_unref(packet.get());
  }
}

FfmpegReader::FfmpegReader(std::string path, std::unique_ptr<Input> input, Decoding decoding)
    : path_(std::move(path)), input_(std::move(input)), decoding_(decoding) {}

FfmpegReader::~FfmpegReader() {
  stream_.reset();
  if (input_->fd >= 0) ::close(input_->fd);
}

StatusOr<std::unique_ptr<FfmpegReader>> FfmpegReader::Open(const std::string& path,
                                                           Deadline deadline, Decoding decoding) {
  Status error;
  auto input = std::make_unique<Input>();
  input->fd = OpenRegularFile(path, &input->size, &error);
  if (input->fd < 0) return error;
  input->deadline = deadline;
  std::unique_ptr<FfmpegReader> reader(new FfmpegReader(path, std::move(input), decoding));
  reader->stream_ = Stream::Open(path, reader->input_.get(), decoding, &error);
  if (!reader->stream_) return error;
  reader->rate_ = reader->stream_->rate;
  reader->channels_ = reader->stream_->channels;
  reader->tags_ = reader->stream_->tags;
  return reader;
}

void FfmpegReader::setDeadline(Deadline deadline) { input_->deadline = deadline; }

bool FfmpegReader::native() const { return stream_ && !stream_->lib; }

int64_t FfmpegReader::headerLength() const { return stream_ ? stream_->headerLength() : -1; }

Status FfmpegReader::Next(AudioChunk* chunk) {
  *chunk = AudioChunk{};
  if (!stream_) return FfmpegFailure(AVERROR(EBADF));
  Status error;
  const bool ok = stream_->lib ? stream_->NextFfmpeg(input_.get(), chunk, &error)
                               : stream_->NextWav(input_.get(), chunk, &error);
  return ok ? Status::Ok() : error;
}

Status FfmpegReader::Rewind() {
  stream_.reset();
  input_->position = 0;
  struct stat st;
  if (::fstat(input_->fd, &st) == 0) input_->size = st.st_size;
  Status error;
  std::unique_ptr<Stream> fresh = Stream::Open(path_, input_.get(), decoding_, &error);
  if (!fresh) return error;
  if (fresh->rate != rate_ || fresh->channels != channels_) {  // the file changed meanwhile
    return FfmpegFailure(AVERROR_INVALIDDATA);
  }
  stream_ = std::move(fresh);
  return Status::Ok();
}

}  // namespace zv::decode
