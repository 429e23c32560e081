// Unbuffered writes straight to a file descriptor.
//
// The tools write their standard-error lines and audio frames with these:
// one call hands over the whole byte sequence (retried on partial writes and
// interrupts), nothing is buffered, and a reader that has gone away (EPIPE,
// with SIGPIPE ignored) or any other write error ends the attempt quietly.
// Safe to call from any thread; async-signal-safe.
#ifndef ZV_COMMON_FDIO_H_
#define ZV_COMMON_FDIO_H_

#include <cstddef>
#include <string_view>

namespace zv {

// Writes all `size` bytes to `fd`. Returns true when every byte was written,
// false when a write failed (the rest is dropped).
bool WriteAll(int fd, const void* data, size_t size);
inline bool WriteAll(int fd, std::string_view text) {
  return WriteAll(fd, text.data(), text.size());
}

// Writes `line` and one line feed with a single write, so lines written by
// several threads or processes to one pipe never interleave (up to
// PIPE_BUF bytes). Returns what WriteAll returns.
bool WriteLine(int fd, std::string_view line);

// Points the C library's `stderr` stream at a stream that discards what it
// is given, so that the libraries a tool loads (audio servers' clients,
// FFmpeg, GLib, ALSA), which log through that stream, write nothing to the
// process's standard error, whatever their configuration or environment asks
// for. Descriptor 2 itself is untouched: the tool's own lines (WriteAll on
// descriptor 2) and sanitizer reports still reach it. Every tool calls it
// first thing in main, on the main thread, before any library is used.
void DiscardStderrStream();

}  // namespace zv

#endif  // ZV_COMMON_FDIO_H_
