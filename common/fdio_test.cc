// Unbuffered writes: whole lines in one write, the bytes exactly, and a
// reader that has gone away.
#include "common/fdio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace zv {
namespace {

// What `write` puts into a pipe, read back after it ends.
template <typename F>
std::string Written(F write) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  write(fds[1]);
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  ::close(fds[0]);
  return out;
}

TEST(WriteLine, WritesTheTextAndOneLineFeed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\n"},
      {"ready 48000", "ready 48000\n"},
      {"error \"a\nb\"", "error \"a\nb\"\n"},  // written as it is
      {std::string("a\0b", 3), std::string("a\0b\n", 4)},
      {std::string(20000, 'x'), std::string(20000, 'x') + "\n"},  // under the pipe's buffer
  };
  for (const auto& [line, bytes] : cases) {
    SCOPED_TRACE(line.size());
    bool ok = false;
    EXPECT_EQ(Written([&](int fd) { ok = WriteLine(fd, line); }), bytes);
    EXPECT_TRUE(ok);
  }
}

TEST(WriteLine, AReaderGoneIsAFailedWriteNotACrash) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);  // as the tools run
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_FALSE(WriteLine(fds[1], "lost"));
  EXPECT_FALSE(WriteAll(fds[1], "lost"));
  ::close(fds[1]);
  EXPECT_FALSE(WriteLine(-1, "no descriptor"));
  ::sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace zv
