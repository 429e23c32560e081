// A private PulseAudio server for tests and benchmarks: headless, in its own
// temporary runtime and state folders, no D-Bus, never autospawned.
//
// The server has a stereo float32 null sink "test_out" (the default output,
// 48 kHz) and a 4-channel null sink "test_quad" whose monitor is remapped
// into the 4-channel input "test_quad_in" ("Test Quad Input"). Programs that
// should talk to it get Env() on top of their environment (the server's
// socket in PULSE_SERVER, private XDG/HOME folders, no D-Bus session).
//
// Threads: one test thread uses one AudioServer. Start and Stop block until
// the server is ready or gone.
#ifndef ZV_TESTS_CAPTURE_LINUX_AUDIO_SERVER_H_
#define ZV_TESTS_CAPTURE_LINUX_AUDIO_SERVER_H_

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zv::testing {

class AudioServer {
 public:
  // Uses `dir` (an empty folder) for everything.
  explicit AudioServer(std::string dir);
  ~AudioServer();  // stops the server
  AudioServer(const AudioServer&) = delete;
  AudioServer& operator=(const AudioServer&) = delete;

  // Starts the daemon and waits (up to 15 s) until it reports its default
  // sink. False when it did not come up (the log is in LogText()).
  bool Start();
  // Terminates the daemon by its PID and waits for it.
  void Stop();
  bool running() const { return pid_ > 0; }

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
  std::string dir_;
  pid_t pid_ = -1;
};

// The absolute path of program `name` found on PATH ("" when missing).
std::string FindProgram(const std::string& name);

}  // namespace zv::testing

#endif  // ZV_TESTS_CAPTURE_LINUX_AUDIO_SERVER_H_
