// A private audio server for tests and benchmarks: headless, in its own
// temporary runtime, state and configuration folders, no D-Bus, never
// autospawned. Either PulseAudio (the default) or the PipeWire stack
// (pipewire, the WirePlumber session manager and pipewire-pulse, PipeWire's
// PulseAudio server); ZV_AUDIO_SERVER=pipewire picks the latter for the
// tests. Clients talk to either one through the PulseAudio protocol.
//
// The server has a stereo float32 output "test_out" ("Test_Output", the
// default output, 48 kHz) and a 4-channel output "test_quad" whose sound comes
// out of the 4-channel input "test_quad_in" ("Test Quad Input"): a remapped
// monitor on PulseAudio, a loopback on PipeWire. Programs that should talk to
// it get Env() on top of their environment (the server's socket in
// PULSE_SERVER, private XDG/HOME folders, no D-Bus session).
//
// The servers' configuration is in tests/capture_linux/server/, shared with
// scripts/audio-server.
//
// Threads: one test thread uses one AudioServer. Start and Stop block until
// the server is ready or gone.
#ifndef ZV_TESTS_CAPTURE_LINUX_AUDIO_SERVER_H_
#define ZV_TESTS_CAPTURE_LINUX_AUDIO_SERVER_H_

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv::testing {

enum class ServerKind { kPulseAudio, kPipeWire };

// The server named by ZV_AUDIO_SERVER: "pipewire", or "pulseaudio" (also when
// unset or empty); nothing for any other value.
std::optional<ServerKind> ServerKindFromEnv();
const char* ServerKindName(ServerKind kind);

class AudioServer {
 public:
  // Uses `dir` (an empty folder) for everything.
  explicit AudioServer(std::string dir, ServerKind kind = ServerKind::kPulseAudio);
  ~AudioServer();  // stops the server
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  // Starts the daemons and waits (up to 15 s) until the server reports its
  // default output. False when it did not come up (the logs are in
  // LogText()); whatever was started is stopped again.
  bool Start();
  // Terminates the daemons by their PIDs, last started first, and waits for
  // each of them.
  void Stop();
  bool running() const { return !pids_.empty(); }
  ServerKind kind() const { return kind_; }

  // Environment for clients of this server.
  std::map<std::string, std::optional<std::string>> Env() const;
  // Sets Env() on this process (for in-process clients).
  void ExportEnv() const;

  // Runs pactl with `args` against the server; its stdout, or nothing on
  // failure.
  std::optional<std::string> Pactl(const std::vector<std::string>& args) const;
  std::string LogText() const;
  const std::string& dir() const { return dir_; }

 private:
  // Starts `args` with Env() applied, stdin from /dev/null and both outputs
  // into `dir_/<log>`; adds its PID to pids_. False when it could not start.
  bool Spawn(std::vector<std::string> args, const std::string& log);
  // Waits up to the deadline for `ready`; false when it never held or a
  // daemon ended first.
  bool WaitReady(const std::function<bool()>& ready);
  bool StartPulseAudio();
  bool StartPipeWire();

  std::string dir_;
  ServerKind kind_;
  std::vector<pid_t> pids_;
  std::vector<std::string> logs_;
};

// The absolute path of program `name` found on PATH ("" when missing).
std::string FindProgram(const std::string& name);

}  // namespace zv::testing

#endif  // ZV_TESTS_CAPTURE_LINUX_AUDIO_SERVER_H_
