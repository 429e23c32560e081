// Shared helpers of the zv-tap process tests: scenarios for the sim build,
// the expected samples of scripted buffers, and the bytes of the stereo
// stream as floats.
#ifndef ZV_TESTS_CAPTURE_CAPTURE_TEST_SUPPORT_H_
#define ZV_TESTS_CAPTURE_CAPTURE_TEST_SUPPORT_H_

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sim_scenario.h"

namespace zv::testing {

using nlohmann::json;

inline std::string TapSim() { return Tool("zv-tap-sim"); }

inline const std::string kUsageLine =
    "error usage: zv-tap <bundle id prefix> | --device <name> <first channel>\n";
inline const std::string kDeviceUsageLine = "error usage: zv-tap --device <name> <first channel>\n";

// A buffer of the sim's cycle script: `bytes` bytes in `channels` channels,
// samples start + i (start defaults to 100000 * buffer index in the sim).
inline json Buf(uint32_t channels, uint32_t bytes) {
  return {{"channels", channels}, {"bytes", bytes}};
}
inline json NullBuf(uint32_t channels, uint32_t bytes) {
  return {{"channels", channels}, {"bytes", bytes}, {"null", true}};
}
inline json Cycle(std::vector<json> buffers) { return {{"buffers", buffers}}; }

// The sample value of element i in buffer b of a default-filled cycle.
inline float Sample(int b, uint64_t i) { return static_cast<float>(100000.0 * b + i); }

// The stereo stream's bytes for left/right sample lists.
inline std::string Stereo(const std::vector<std::pair<float, float>>& frames) {
  std::string out(frames.size() * 8, '\0');
  for (size_t j = 0; j < frames.size(); ++j) {
    std::memcpy(&out[8 * j], &frames[j].first, 4);
    std::memcpy(&out[8 * j + 4], &frames[j].second, 4);
  }
  return out;
}

// The raw bytes of a default-filled buffer b of `bytes` bytes (pass-through).
inline std::string RawBuffer(int b, uint32_t bytes) {
  std::string out(bytes, '\xEE');
  for (uint32_t i = 0; i < bytes / 4; ++i) {
    const float v = Sample(b, i);
    std::memcpy(&out[4 * i], &v, 4);
  }
  return out;
}

// A device-mode scenario with the given devices.
inline json DeviceScenario(std::vector<json> devices) {
  return {{"audio", {{"devices", devices}}}};
}

// A device that starts fine and delivers `cycles`.
inline json Device(int id, json name, std::vector<int> streams, std::vector<json> cycles = {}) {
  return {{"id", id}, {"name", name}, {"streams", streams}, {"rate", 48000}, {"cycles", cycles}};
}

// A tap-mode scenario: one process (pid 731, com.example.player), default
// output "speakers", tap 400 with `format`, aggregate 500 with `cycles`.
inline json TapScenario(json format = {{"rate", 48000}, {"flags", 0}, {"channels", 2}},
                        std::vector<json> cycles = {}) {
  return {{"audio",
           {{"processes", {{{"id", 100}, {"pid", 731}, {"bundle", "com.example.player"}}}},
            {"default_output", {{"id", 90}, {"uid", "speakers"}}},
            {"tap", {{"id", 400}, {"format", format}}},
            {"aggregate", {{"id", 500}, {"cycles", cycles}}}}}};
}

// The call names of the teardown and creation calls, in order.
inline std::vector<std::string> HardwareObjectCalls(const SimScenario& sim) {
  return sim.CallNames({"audio.create_tap", "audio.create_aggregate", "audio.create_ioproc",
                        "audio.start", "audio.stop", "audio.destroy_ioproc",
                        "audio.destroy_aggregate", "audio.destroy_tap"});
}

// Waits until the call log holds an entry `call` (at most 10 s).
inline bool WaitForCall(const SimScenario& sim, const std::string& call) {
  for (int i = 0; i < 5000; ++i) {
    if (!sim.Calls(call).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Runs zv-tap-sim until the ready line and the end of the scripted cycles,
// then closes its stdin and waits for the end. Without a ready line it just
// waits for the end.
inline RunResult RunCapture(const SimScenario& sim, const std::vector<std::string>& args,
                            ChildOptions base = {}) {
  ChildProcess child(TapSim(), args, sim.Options(base));
  if (child.WaitForStderrLine("ready*")) WaitForCall(sim, "audio.cycles_done");
  child.CloseStdin();
  return child.Finish();
}

// Runs to the end with stdin at end of file from the start.
inline RunResult RunQuick(const SimScenario& sim, const std::vector<std::string>& args,
                          ChildOptions base = {}) {
  base.stdinPipe = false;
  ChildProcess child(TapSim(), args, sim.Options(base));
  return child.Finish();
}

}  // namespace zv::testing

#endif  // ZV_TESTS_CAPTURE_CAPTURE_TEST_SUPPORT_H_
