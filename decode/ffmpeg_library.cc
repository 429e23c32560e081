/*
 * Opens libavcodec and libavformat with dlopen and fills a table of function pointers from them
 * with dlsym. Get triggers one Load, which has LoadInto open both libraries and then resolve the
 * entries in order; the first step that fails ends the load with its Status. Table and Status are
 * kept together in one static Loaded, and Get gives out the table only if that Status is ok.
 */
#include "decode/ffmpeg_library.h"

#include <dlfcn.h>

#include <string>

#include "decode/ffmpeg_error.h"

namespace zv::decode {
namespace {

// The # operator doesn't expand its argument, so a second macro does it first: a major version of
// 59 gives "59", not the macro's name.
#define ZV_STRINGIFY2(x) #x
#define ZV_STRINGIFY(x) ZV_STRINGIFY2(x)

// The SONAMEs of the libraries the headers describe. libavcodec first: the
// demuxers need it, and it must be the version the headers describe too.
constexpr const char* kCodec = "libavcodec.so." ZV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* kFormat = "libavformat.so." ZV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

struct Loaded {
  FfmpegLibrary library{};
  Status failure;  // ok when loaded
};

// Opens `soname` for good (the process keeps it until it exits).
StatusOr<void*> OpenLibrary(const char* soname) {
  // RTLD_NOW binds every symbol at once, so a missing one fails here and not in the middle of
  // decoding.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return Failure(std::string("FFmpeg's ") + soname + " can't be loaded" +
                   (why ? std::string(": ") + why : std::string()));
  }
  return handle;
}

template <typename F>
Status Resolve(void* handle, const char* soname, const char* name, F* function) {
  void* symbol = ::dlsym(handle, name);
  if (!symbol) return Failure(std::string("FFmpeg's ") + soname + " lacks " + name);
  *function = reinterpret_cast<F>(symbol);
  return Status::Ok();
}

// A failure partway leaves the later pointers null.
Status LoadInto(FfmpegLibrary* l) {
  ZV_ASSIGN_OR_RETURN(void* codec, OpenLibrary(kCodec));
  ZV_ASSIGN_OR_RETURN(void* format, OpenLibrary(kFormat));
#define ZV_RESOLVE(handle, soname, name) \
  ZV_RETURN_IF_ERROR(Resolve(handle, soname, #name, &l->name))
  // The one name is both the symbol looked up and the field filled, so they can't drift apart.
  ZV_RESOLVE(format, kFormat, avformat_alloc_context);
  ZV_RESOLVE(format, kFormat, avio_alloc_context);
  ZV_RESOLVE(format, kFormat, avio_context_free);
  ZV_RESOLVE(format, kFormat, avformat_open_input);
  ZV_RESOLVE(format, kFormat, avformat_find_stream_info);
  ZV_RESOLVE(format, kFormat, av_find_best_stream);
  ZV_RESOLVE(format, kFormat, av_read_frame);
  ZV_RESOLVE(format, kFormat, avformat_close_input);
  ZV_RESOLVE(codec, kCodec, avcodec_alloc_context3);
  ZV_RESOLVE(codec, kCodec, avcodec_free_context);
  ZV_RESOLVE(codec, kCodec, avcodec_parameters_to_context);
  ZV_RESOLVE(codec, kCodec, avcodec_open2);
  ZV_RESOLVE(codec, kCodec, avcodec_send_packet);
  ZV_RESOLVE(codec, kCodec, avcodec_receive_frame);
  ZV_RESOLVE(codec, kCodec, av_packet_alloc);
  ZV_RESOLVE(codec, kCodec, av_packet_free);
  ZV_RESOLVE(codec, kCodec, av_packet_unref);
#undef ZV_RESOLVE
  return Status::Ok();
}

Loaded Load() {
  Loaded loaded;
  loaded.failure = LoadInto(&loaded.library);
  return loaded;
}

}  // namespace

StatusOr<const FfmpegLibrary*> FfmpegLibrary::Get() {
  // Threads that arrive during the load wait for it to finish.
  static const Loaded loaded = Load();  // once, whichever thread comes first
  if (!loaded.failure.ok()) return loaded.failure;
  return &loaded.library;
}

}  // namespace zv::decode
