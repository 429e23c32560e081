// Compares zv-tap with parec --monitor-stream capturing the same application
// on the same audio server in one run, and on PipeWire also with pw-record
// (a capture node of its own, not connected by the session manager, linked
// with pw-link from the application's output ports, writing to a pipe). This process is the
// application: a thread plays silence with a click every 300 ms (application id
// org.example.benchclick) and notes when it handed each click to the server.
// Both recorders run side by side; their stdout is read with time stamps.
// Prints median click latency per recorder, CPU time per minute captured
// (from /proc), the ratios zv-tap / anchor (goal <= 1) and zv-tap's time from
// start to the ready line.
//
// Usage: bench_capture_linux ZV_TAP_PATH [SECONDS]  (the server is the one
// PULSE_SERVER names; scripts/bench-capture-linux... see bench/README.md)
#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point kStart = Clock::now();
double Now() { return std::chrono::duration<double>(Clock::now() - kStart).count(); }

std::mutex mu;
std::vector<double> clickTimes;
std::atomic<bool> stopPlayer{false};

void Player() {
  pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
  pa_buffer_attr attr{static_cast<uint32_t>(-1), 48000 * 8 / 100, static_cast<uint32_t>(-1),
                      static_cast<uint32_t>(-1), static_cast<uint32_t>(-1)};
  int err = 0;
  pa_simple* s = pa_simple_new(nullptr, "bench-click", PA_STREAM_PLAYBACK, nullptr, "clicks", &spec,
                               nullptr, &attr, &err);
  if (s == nullptr) {
    std::fprintf(stderr, "player: %s\n", pa_strerror(err));
    std::exit(1);
  }
  std::vector<float> block(480 * 2);  // 10 ms
  int n = 0;
  while (!stopPlayer) {
    const bool click = ++n % 30 == 0;
    std::fill(block.begin(), block.end(), 0.0f);
    if (click) std::fill(block.begin(), block.begin() + 96, 0.9f);
    if (click) {
      std::lock_guard<std::mutex> lock(mu);
      clickTimes.push_back(Now());
    }
    pa_simple_write(s, block.data(), block.size() * 4, &err);
  }
  pa_simple_free(s);
}

struct Recorder {
  std::string name;
  pid_t pid = -1;
  int out = -1, err = -1, in = -1;
  std::vector<double> clicksSeen;
  uint64_t frames = 0;
  double ready = -1;
  std::thread reader;
};

void Spawn(Recorder& r, const std::vector<std::string>& args) {
  int o[2], e[2], i[2];
  if (pipe(o) || pipe(e) || pipe(i)) std::exit(1);
  const double t0 = Now();
  r.pid = fork();
  if (r.pid == 0) {
    dup2(i[0], 0);
    dup2(o[1], 1);
    dup2(e[1], 2);
    for (int fd : {o[0], o[1], e[0], e[1], i[0], i[1]}) close(fd);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(o[1]);
  close(e[1]);
  close(i[0]);
  r.out = o[0];
  r.err = e[0];
  r.in = i[1];
  r.reader = std::thread([&r, t0] {
    std::vector<char> buf(1 << 16);
    std::string pending;
    bool inClick = false;
    std::thread errReader([&r, t0] {
      char b[256];
      ssize_t n;
      while ((n = read(r.err, b, sizeof b)) > 0) {
        if (r.ready < 0 && std::string(b, n).find("ready") != std::string::npos)
          r.ready = Now() - t0;
      }
    });
    ssize_t n;
    while ((n = read(r.out, buf.data(), buf.size())) > 0) {
      const double t = Now();
      pending.append(buf.data(), n);
      const size_t whole = pending.size() / 8 * 8;
      for (size_t at = 0; at < whole; at += 8) {
        float left;
        std::memcpy(&left, pending.data() + at, 4);
        const bool loud = left > 0.5f;
        if (loud && !inClick) r.clicksSeen.push_back(t);
        inClick = loud;
      }
      r.frames += whole / 8;
      pending.erase(0, whole);
    }
    errReader.join();
  });
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / sysconf(_SC_CLK_TCK);
}

// Runs a shell command and returns its stdout.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

// Links the application's output ports (node `app`) to the pw-record
// anchor's input ports, FL to FL and FR to FR. False when they never showed.
bool LinkAnchor(const std::string& app, const std::string& anchor) {
  for (int i = 0; i < 200; ++i) {
    const std::string outs = Output("pw-link -o"), ins = Output("pw-link -i");
    bool all = true;
    for (const char* ch : {"FL", "FR"}) {
      const std::string from = app + ":output_" + ch, to = anchor + ":input_" + ch;
      all &=
          outs.find(from + "\n") != std::string::npos && ins.find(to + "\n") != std::string::npos;
    }
    if (all) {
      return std::system(("pw-link " + app + ":output_FL " + anchor + ":input_FL && pw-link " +
                          app + ":output_FR " + anchor + ":input_FR")
                             .c_str()) == 0;
    }
    usleep(50000);
  }
  return false;
}

double MedianLatency(const std::vector<double>& seen, const std::vector<double>& sent) {
  std::vector<double> lat;
  for (double t : seen) {
    // The latest click sent before it was seen.
    double best = -1;
    for (double s : sent) {
      if (s <= t) best = s;
    }
    if (best >= 0 && t - best < 1.0) lat.push_back(t - best);
  }
  if (lat.empty()) return NAN;
  std::sort(lat.begin(), lat.end());
  return lat[lat.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_capture_linux ZV_TAP [SECONDS]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
  setenv("PULSE_PROP", "application.id=org.example.benchclick", 1);
  signal(SIGPIPE, SIG_IGN);
  std::thread player(Player);
  // Wait for the playback stream, then find its index for parec.
  std::string index;
  for (int i = 0; i < 200 && index.empty(); ++i) {
    FILE* p = popen("pactl list sink-inputs short", "r");
    char line[512];
    while (p && fgets(line, sizeof line, p))
      index = std::string(line).substr(0, std::string(line).find('\t'));
    if (p) pclose(p);
    if (index.empty()) usleep(50000);
  }
  if (index.empty()) {
    std::fprintf(stderr, "no playback stream\n");
    stopPlayer = true;
    player.join();
    return 1;
  }
  // PipeWire answers natively: a pw-record anchor too.
  const bool pipewire = std::system("pw-cli info 0 >/dev/null 2>&1") == 0;
  Recorder tap, parec, pwrec;
  tap.name = "zv-tap";
  parec.name = "parec";
  pwrec.name = "pw-record";
  Spawn(tap, {argv[1], "org.example.benchclick"});
  Spawn(parec, {"parec", "--raw", "--rate=48000", "--channels=2", "--format=float32le",
                "--latency-msec=10", "--monitor-stream=" + index});
  std::vector<Recorder*> recorders = {&tap, &parec};
  if (pipewire) {
    Spawn(pwrec, {"pw-record", "-P",
                  "{ node.name=zvbench_anchor node.autoconnect=false node.always-process=true }",
                  "--format", "f32", "--channels", "2", "--rate", "48000", "-"});
    recorders.push_back(&pwrec);
    if (!LinkAnchor("bench-click", "zvbench_anchor")) {
      std::fprintf(stderr, "could not link the pw-record anchor\n");
    }
  }
  usleep(static_cast<useconds_t>(seconds * 1e6));
  const double cpuTap = CpuSeconds(tap.pid), cpuParec = CpuSeconds(parec.pid);
  const double cpuPw = pipewire ? CpuSeconds(pwrec.pid) : 0;
  close(tap.in);
  kill(parec.pid, SIGTERM);
  if (pipewire) kill(pwrec.pid, SIGTERM);
  for (Recorder* r : recorders) {
    waitpid(r->pid, nullptr, 0);
    r->reader.join();
  }
  stopPlayer = true;
  player.join();
  std::lock_guard<std::mutex> lock(mu);
  const double latTap = MedianLatency(tap.clicksSeen, clickTimes);
  const double latParec = MedianLatency(parec.clicksSeen, clickTimes);
  const double minTap = tap.frames / 48000.0 / 60, minParec = parec.frames / 48000.0 / 60;
  const double cpmTap = cpuTap / minTap, cpmParec = cpuParec / minParec;
  std::printf("captured: zv-tap %.1f s, parec %.1f s; clicks seen %zu / %zu of %zu\n", minTap * 60,
              minParec * 60, tap.clicksSeen.size(), parec.clicksSeen.size(), clickTimes.size());
  std::printf("click latency (median): zv-tap %.1f ms, parec %.1f ms, ratio %.2f\n", latTap * 1e3,
              latParec * 1e3, latTap / latParec);
  std::printf("CPU per minute captured: zv-tap %.2f s, parec %.2f s, ratio %.2f\n", cpmTap,
              cpmParec, cpmTap / cpmParec);
  if (pipewire) {
    const double latPw = MedianLatency(pwrec.clicksSeen, clickTimes);
    const double minPw = pwrec.frames / 48000.0 / 60, cpmPw = cpuPw / minPw;
    std::printf("pw-record (linked): captured %.1f s, clicks seen %zu\n", minPw * 60,
                pwrec.clicksSeen.size());
    std::printf("click latency (median): zv-tap %.1f ms, pw-record %.1f ms, ratio %.2f\n",
                latTap * 1e3, latPw * 1e3, latTap / latPw);
    std::printf("CPU per minute captured: zv-tap %.2f s, pw-record %.2f s, ratio %.2f\n", cpmTap,
                cpmPw, cpmTap / cpmPw);
  }
  std::printf("zv-tap start to ready line: %.0f ms\n", tap.ready * 1e3);
  return 0;
}
