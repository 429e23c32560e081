// Frames per second of zv-tap's two frame converters on 512-frame cycles,
// each beside a plain memcpy of the same output bytes (4096 bytes), with the
// ratio printed at the end, and the heap allocations counted during the
// steady run (operator new is counted process-wide).
//
//   device 2 of 8: one interleaved 8-channel buffer, channels 3 and 4
//   tap 6 interleaved: one 6-channel buffer, channels 0 and 1
//   tap 2 non-interleaved: two one-channel buffers
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "capture/device_io.h"
#include "capture/tap_io.h"
#include "capture/test_buffers.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

// The replaced pair below is matched (malloc/free); GCC cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zv::capture {
namespace {

constexpr uint32_t kFrames = 512;
constexpr size_t kOutBytes = kFrames * 8;

// Runs `convert` per iteration; reports frames/s and allocations per cycle.
template <typename Convert>
void RunConverter(benchmark::State& state, Convert convert) {
  std::vector<float> scratch(kScratchFloats, 0.0f);
  convert(scratch);  // warm
  const long before = allocations.load();
  for (auto _ : state) {
    auto out = convert(scratch);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  const long allocs = allocations.load() - before;
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(state.iterations() * kOutBytes);
  state.counters["allocs"] = static_cast<double>(allocs);
}

void RunMemcpy(benchmark::State& state) {
  std::vector<char> src(kOutBytes, 1), dst(kOutBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kOutBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(state.iterations() * kOutBytes);
}

void BM_Device2of8(benchmark::State& state) {
  TestBufferList in({{8, kFrames * 32}});
  RunConverter(state, [&](std::vector<float>& s) {
    return DeviceFrames(in.list(), {0, 3, 8}, {0, 4, 8}, s);
  });
}
void BM_Device2of8_memcpy(benchmark::State& state) { RunMemcpy(state); }

void BM_Tap6Interleaved(benchmark::State& state) {
  TestBufferList in({{6, kFrames * 24}});
  RunConverter(state, [&](std::vector<float>& s) { return TapFrames(in.list(), {true, 6}, s); });
}
void BM_Tap6Interleaved_memcpy(benchmark::State& state) { RunMemcpy(state); }

void BM_Tap2NonInterleaved(benchmark::State& state) {
  TestBufferList in({{1, kFrames * 4}, {1, kFrames * 4}});
  RunConverter(state, [&](std::vector<float>& s) { return TapFrames(in.list(), {false, 2}, s); });
}
void BM_Tap2NonInterleaved_memcpy(benchmark::State& state) { RunMemcpy(state); }

BENCHMARK(BM_Device2of8);
BENCHMARK(BM_Device2of8_memcpy);
BENCHMARK(BM_Tap6Interleaved);
BENCHMARK(BM_Tap6Interleaved_memcpy);
BENCHMARK(BM_Tap2NonInterleaved);
BENCHMARK(BM_Tap2NonInterleaved_memcpy);

// Console output plus, at the end, each converter's speed as a share of
// memcpy's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
      if (run.counters.count("allocs")) allocs_[run.benchmark_name()] = run.counters.at("allocs");
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-24s %14s %14s %8s %8s\n", "converter", "Mframes/s", "memcpy Mf/s", "ratio",
                "allocs");
    for (const auto& [name, ns] : ns_) {
      auto it = ns_.find(name + "_memcpy");
      if (it == ns_.end()) continue;
      const double mine = kFrames / ns * 1e3, copy = kFrames / it->second * 1e3;
      std::printf("%-24s %14.1f %14.1f %8.2f %8.0f\n", name.c_str(), mine, copy, mine / copy,
                  allocs_[name]);
    }
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, double> allocs_;
};

}  // namespace
}  // namespace zv::capture

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  zv::capture::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
