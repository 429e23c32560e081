// The sim runtime: the virtual clock of SimWorld, scripted sleeps, and the
// main run loop as a series of virtual slices, each ended early by a
// delivery at the delivery's virtual time.
//
// Scenario section "runtime":
//   "block_sleep_at": n   the n-th Sleep call (1-based) blocks for real, for
//                         ever, after logging "sleep.blocked"; tests use it to
//                         send signals while a tool waits.
//   "uuids": [..]         UUIDs to hand out first, in order; then random ones.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>

#include "platform/runtime.h"
#include "platform/sim/sim_world.h"

namespace zv::platform {
namespace {

class SimRuntime final : public Runtime {
 public:
  double Now() override { return sim::SimWorld::Get().Now(); }

  void Sleep(double seconds) override {
    auto& world = sim::SimWorld::Get();
    const long n = ++sleeps_;
    world.Log("sleep", {{"seconds", seconds}, {"n", n}});
    const auto& section = world.Section("runtime");
    if (section.is_object() && section.value("block_sleep_at", 0L) == n) {
      world.Log("sleep.blocked", {{"n", n}});
      for (;;) ::pause();
    }
    world.Advance(seconds);
  }

  void RunMainLoopOnce(double limitDate) override {
    sim::SimWorld::Get().RunMainLoopOnce(limitDate);
  }

  [[noreturn]] void RunMainLoopForever() override {
    sim::SimWorld::Get().Log("runloop.forever");
    for (;;) ::pause();
  }

  // A served task is a delivery: it ends the slice, as on a real run loop.
  void PerformOnMainThread(std::function<void()> task) override {
    auto& world = sim::SimWorld::Get();
    world.Schedule(world.Now(), sim::Where::kMainThread, [task = std::move(task)] {
      task();
      sim::SimWorld::Get().Wake();
    });
  }

  void WakeMainLoop() override { sim::SimWorld::Get().Wake(); }

  std::string NewUUID() override {
    std::lock_guard<std::mutex> lock(mu_);
    const auto& section = sim::SimWorld::Get().Section("runtime");
    if (section.is_object() && section.contains("uuids") && section["uuids"].is_array() &&
        scripted_ < section["uuids"].size()) {
      return section["uuids"][scripted_++].get<std::string>();
    }
    std::uniform_int_distribution<int> digit(0, 15);
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
      text += kHex[digit(rng_)];
    }
    return text;
  }

  std::optional<std::string> GetEnv(const std::string& name) override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

 private:
  std::atomic<long> sleeps_{0};
  std::mutex mu_;
  size_t scripted_ = 0;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace

Runtime& GetRuntime() {
  static Runtime* runtime = new SimRuntime();  // never destroyed
  return *runtime;
}

}  // namespace zv::platform
