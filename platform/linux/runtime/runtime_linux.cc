// The Linux runtime: the system clock, real sleeps, a main run loop that
// serves tasks queued for the main thread and returns early on a delivery,
// random UUIDs made from the kernel's random bytes (no UUID library: a tool
// that never makes one doesn't load one), and the allocator's policy for a
// short-lived process.
#include <malloc.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/runtime.h"

namespace zv::platform {
namespace {

class LinuxRuntime final : public Runtime {
 public:
  double Now() override {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
  }

  void Sleep(double seconds) override {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }

  void RunMainLoopOnce(double limitDate) override {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        return;
      }
      if (woken_) {
        woken_ = false;
        return;
      }
      const double left = limitDate - Now();
      if (left <= 0) return;
      cv_.wait_for(lock, std::chrono::duration<double>(left));
    }
  }

  [[noreturn]] void RunMainLoopForever() override {
    for (;;) RunMainLoopOnce(Now() + 3600.0);
  }

  void PerformOnMainThread(std::function<void()> task) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }

  void WakeMainLoop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  // A version-4 (random) UUID, RFC 4122 variant.
  std::string NewUUID() override {
    uint8_t id[16];
    size_t got = 0;
    while (got < sizeof id) {
      const ssize_t n = ::getrandom(id + got, sizeof id - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        std::abort();  // no random bytes: the kernel is older than getrandom
      }
    }
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);  // version 4
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);  // variant 10
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < sizeof id; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
      text += kHex[id[i] >> 4];
      text += kHex[id[i] & 15];
    }
    return text;
  }

  // glibc's allocator: blocks below 512 KB come from the heap, whose top
  // is never given back, and every thread allocates from the one heap, so
  // the pages a freed block held serve the next blocks, whichever thread
  // asks. Larger blocks are mappings of their own, from the first such
  // block on (the threshold is fixed, not raised by frees): a large block
  // that grows is remapped, its pages moved rather than copied into new
  // ones, as the matcher's vote arrays grow by doubling.
  void KeepFreedMemory() override {
    mallopt(M_MMAP_THRESHOLD, 512 << 10);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    mallopt(M_ARENA_MAX, 1);
  }

  std::optional<std::string> GetEnv(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool woken_ = false;  // a delivery not yet seen by a slice
};

}  // namespace

Runtime& GetRuntime() {
  static Runtime* runtime = new LinuxRuntime();  // never destroyed
  return *runtime;
}

}  // namespace zv::platform
