// The Linux runtime: the system clock, real sleeps, and a main run loop that
// serves tasks queued for the main thread and returns early on a delivery.
#include <uuid/uuid.h>

#include <chrono>
#include <condition_variable>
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

  std::string NewUUID() override {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_upper(id, text);
    return text;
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
