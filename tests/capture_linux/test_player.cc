// zv-test-player: a small application for the capture tests that plays
// stereo float32 at 48 kHz on the audio server named by the environment,
// one playback stream per named channel, and takes commands on stdin:
//   open NAME noise SEED        seeded noise (see test_signal.h)
//   open NAME tone HZ           a sine tone at amplitude 0.5
//   close NAME                  ends that stream
// It answers "opened NAME" once the stream plays (or "failed NAME"), and
// "closed NAME"; it ends all streams and exits at the end of stdin. A stream
// whose server went away is made again once a server answers. Its
// application identifier comes from PULSE_PROP (application.id=...).
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/capture_linux/test_signal.h"

namespace {

struct Stream {
  std::atomic<bool> stop{false};
  std::thread thread;
};

void Say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) < 0) return;
}

// Plays until stopped; when the server goes away the stream is made again
// as soon as a server answers, continuing the signal where it was.
void Play(Stream* st, const std::string& name, const std::string& kind, double param) {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
  pa_buffer_attr attr{static_cast<uint32_t>(-1), 48000 * 8 / 50, static_cast<uint32_t>(-1),
                      static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
  zv::testing::NoiseSignal noise(static_cast<uint32_t>(param));
  zv::testing::ToneSignal tone(param, 0.5);
  bool said = false;
  std::vector<float> block;
  // A fresh PipeWire stack now and then refuses a first stream (seen about
  // once in 20 starts), so the first open is tried for up to 5 s.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!st->stop) {
    int error = 0;
    pa_simple* s = pa_simple_new(nullptr, "zv-test-player", PA_STREAM_PLAYBACK, nullptr,
                                 name.c_str(), &spec, nullptr, &attr, &error);
    if (s == nullptr) {
      std::cerr << "zv-test-player: " << name << ": " << pa_strerror(error) << std::endl;
      if (!said && std::chrono::steady_clock::now() > giveUp) {
        Say("failed " + name);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    if (!said) Say("opened " + name);
    said = true;
    while (!st->stop) {
      if (block.empty()) block = kind == "noise" ? noise.Frames(480) : tone.Frames(480);
      if (pa_simple_write(s, block.data(), block.size() * sizeof(float), &error) < 0) break;
      block.clear();
    }
    pa_simple_free(s);
  }
}

}  // namespace

int main() {
  std::map<std::string, std::unique_ptr<Stream>> streams;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, name, kind;
    double param = 0;
    in >> cmd >> name;
    if (cmd == "open") {
      in >> kind >> param;
      auto st = std::make_unique<Stream>();
      Stream* raw = st.get();
      st->thread = std::thread(Play, raw, name, kind, param);
      streams[name] = std::move(st);
    } else if (cmd == "close") {
      auto it = streams.find(name);
      if (it == streams.end()) continue;
      it->second->stop = true;
      it->second->thread.join();
      streams.erase(it);
      Say("closed " + name);
    }
  }
  for (auto& [n, st] : streams) {
    st->stop = true;
    st->thread.join();
  }
  return 0;
}
