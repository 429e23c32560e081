/*
 * Loops over write(2) until all bytes are out, and swaps the stderr stream for one that drops its
 * input.
 */
#include "common/fdio.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace zv {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteLine(int fd, std::string_view line) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  return WriteAll(fd, bytes);
}

void DiscardStderrStream() {
  cookie_io_functions_t io{};
  // Reports every byte as written, so the stream never sees an error.
  io.write = [](void*, const char*, size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
  if (FILE* discard = fopencookie(nullptr, "w", io)) {
    // Text still buffered goes to the old stream before the swap.
    std::fflush(stderr);
    stderr = discard;  // the stream libraries find under that name from now on
  }
}

}  // namespace zv
