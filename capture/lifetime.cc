#include "capture/lifetime.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "common/fdio.h"
#include "platform/runtime.h"

namespace zv::capture {
namespace {

std::atomic<bool> exiting{false};
int signalPipeWrite = -1;

void NoteSignal(int) {
  const int saved = errno;
  const char byte = 1;
  // A full pipe already holds a noted signal; the result does not matter.
  [[maybe_unused]] ssize_t n = ::write(signalPipeWrite, &byte, 1);
  errno = saved;
}

[[noreturn]] void BlockForever() {
  for (;;) ::pause();
}

void SignalExitLoop(int readFd) {
  char byte;
  for (;;) {
    const ssize_t n = ::read(readFd, &byte, 1);
    if (n == 1) EndProcess(0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) BlockForever();  // cannot happen: this process holds the write end
  }
}

[[noreturn]] void SetupFailure(const char* what) {
  zv::WriteAll(2, std::string("zv-tap: ") + what + "\n");
  std::_Exit(70);
}

void LifelineLoop() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) continue;
    if (n == 0) EndProcess(0);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{0, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    EndProcess(0);
  }
}

}  // namespace

void WriteErrorLine(std::string_view text) { zv::WriteLine(2, text); }

void fail(std::string_view message, int code) {
  WriteErrorLine(std::string("error ") + std::string(message));
  EndProcess(code);
}

void EndProcess(int status) {
  if (exiting.exchange(true)) BlockForever();
  std::exit(status);
}

void InstallSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) SetupFailure("can't create the signal pipe");
  signalPipeWrite = fds[1];
  // The exit thread is the one thread that takes SIGINT and SIGTERM: it is
  // started with them unblocked, then every other thread blocks them (the
  // main thread here, and every thread it starts later inherits the mask).
  // So the handler always interrupts the exit thread's pipe read, never a
  // thread busy elsewhere, and the noted signal is read at once.
  pthread_t thread;
  auto* readFd = new int(fds[0]);  // never freed: the thread lives until the end
  const int made = pthread_create(
      &thread, nullptr,
      [](void* arg) -> void* {
        SignalExitLoop(*static_cast<int*>(arg));
        return nullptr;
      },
      readFd);
  if (made != 0) SetupFailure("can't start the signal thread");
  pthread_detach(thread);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);

  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = NoteSignal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: an interrupted call returns EINTR (every loop here
  // retries), so the interrupted thread leaves the call and the noted signal
  // is never held up behind a restarted blocking call (ThreadSanitizer, for
  // one, runs a handler only once the interrupted call has returned).
  action.sa_flags = 0;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

std::string ReadyLine(double rate) {
  int64_t value;
  if (std::isnan(rate)) {
    value = 0;
  } else if (rate >= 9223372036854775808.0) {
    value = INT64_MAX;
  } else if (rate < -9223372036854775808.0) {
    value = INT64_MIN;
  } else {
    value = static_cast<int64_t>(rate);  // truncates toward zero
  }
  return "ready " + std::to_string(value);
}

void StartLifeline() {
  try {
    std::thread(LifelineLoop).detach();
  } catch (...) {
    SetupFailure("can't start the stdin lifeline");
  }
}

void CompleteStartup(double rate) {
  WriteErrorLine(ReadyLine(rate));
  StartLifeline();
  platform::GetRuntime().RunMainLoopForever();
  BlockForever();  // not reached: the run loop never returns
}

}  // namespace zv::capture
