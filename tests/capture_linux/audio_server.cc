/*
 * Runs a private sound server out of one folder. The constructor only writes folders and
 * configuration; Start spawns the daemons and polls until pactl reports the default output, and
 * Stop ends them. Env() ties the parts together: the daemons, pactl and the test's own clients
 * find the same sockets and folders through it. pids_ is the shared state: Spawn adds to it,
 * WaitReady drops a daemon that died, Stop empties it, and a non-empty list counts as running.
 */
#include "tests/capture_linux/audio_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/child_process.h"

extern char** environ;

namespace zv::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The server's configuration files, shared with scripts/audio-server.
std::string ServerFile(const std::string& name) {
  return ReadFile(std::string(ZV_AUDIO_SERVER_FILES) + "/" + name);
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void MakeDirs(const std::string& path) {
  // Works like mkdir -p: for /a/b/c it makes /a, then /a/b, then the whole path. Results are
  // ignored because mkdir also fails for a folder that already exists.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), 0700);
  ::mkdir(path.c_str(), 0700);
}

}  // namespace

std::optional<ServerKind> ServerKindFromEnv() {
  const char* v = std::getenv("ZV_AUDIO_SERVER");
  const std::string name = v ? v : "";
  if (name.empty() || name == "pulseaudio") return ServerKind::kPulseAudio;
  if (name == "pipewire") return ServerKind::kPipeWire;
  return std::nullopt;
}

const char* ServerKindName(ServerKind kind) {
  return kind == ServerKind::kPipeWire ? "pipewire" : "pulseaudio";
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  // The first match in PATH order wins. Spawn needs the full path, as posix_spawn does no search
  // of its own; an empty result makes it return false.
  while (std::getline(dirs, d, ':')) {
    const std::string candidate = d + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

AudioServer::AudioServer(std::string dir, ServerKind kind) : dir_(std::move(dir)), kind_(kind) {
  MakeDirs(dir_ + "/run");
  MakeDirs(dir_ + "/state");
  if (kind_ == ServerKind::kPulseAudio) {
    // The stream is a temporary, so the file is written out and closed at the end of the
    // statement, before a daemon can read it.
    std::ofstream(dir_ + "/server.pa") << Replace(ServerFile("pulseaudio.pa"), "@DIR@", dir_);
  } else {
    // These paths must stay in step with XDG_CONFIG_HOME in Env(), through which the daemons find
    // them.
    MakeDirs(dir_ + "/config/pipewire/pipewire.conf.d");
    MakeDirs(dir_ + "/config/wireplumber/main.lua.d");
    std::ofstream(dir_ + "/config/pipewire/pipewire.conf.d/50-test-devices.conf")
        << ServerFile("pipewire-devices.conf");
    std::ofstream(dir_ + "/config/wireplumber/wireplumber.conf") << ServerFile("wireplumber.conf");
    std::ofstream(dir_ + "/config/wireplumber/main.lua.d/51-headless.lua")
        << ServerFile("wireplumber-headless.lua");
  }
}

AudioServer::~AudioServer() { Stop(); }

std::map<std::string, std::optional<std::string>> AudioServer::Env() const {
  if (kind_ == ServerKind::kPipeWire) {
    return {{"XDG_RUNTIME_DIR", dir_ + "/run"},
            {"PIPEWIRE_RUNTIME_DIR", dir_ + "/run"},
            {"PIPEWIRE_REMOTE", std::nullopt},
            {"XDG_CONFIG_HOME", dir_ + "/config"},
            {"XDG_STATE_HOME", dir_ + "/state"},
            {"HOME", dir_ + "/state"},
            {"PULSE_RUNTIME_PATH", dir_ + "/run/pulse"},
            {"PULSE_STATE_PATH", dir_ + "/state"},
            {"PULSE_SERVER", "unix:" + dir_ + "/run/pulse/native"},
            {"PULSE_COOKIE", dir_ + "/state/cookie"},
            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
  }
  // PULSE_RUNTIME_PATH is run itself here, so the socket is run/native; under PipeWire it is
  // run/pulse/native.
  return {{"XDG_RUNTIME_DIR", dir_ + "/run"},
          {"HOME", dir_ + "/state"},
          {"PULSE_RUNTIME_PATH", dir_ + "/run"},
          {"PULSE_STATE_PATH", dir_ + "/state"},
          {"PULSE_SERVER", "unix:" + dir_ + "/run/native"},
          {"PULSE_COOKIE", dir_ + "/state/cookie"},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
}

// Changes the environment of the whole process and does not restore it; setenv must not run while
// other threads read the environment.
void AudioServer::ExportEnv() const {
  for (const auto& [k, v] : Env()) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

bool AudioServer::Spawn(std::vector<std::string> args, const std::string& log) {
  if (args[0].empty()) return false;
  std::vector<std::string> env;
  auto mine = Env();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Inherited entries that Env() names are dropped, including those it wants unset, so a value
    // from the outer session cannot compete with the private one.
    if (mine.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [k, v] : mine) {
    if (v) env.push_back(k + "=" + *v);
  }
  // These point into args and env, which must not change until posix_spawn has returned.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string logPath = dir_ + "/" + log;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // Comes after the open of 1, so both outputs share one file and one write position.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pids_.push_back(pid);
  logs_.push_back(log);
  return true;
}

bool AudioServer::WaitReady(const std::function<bool()>& ready) {
  const auto limit = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < limit) {
    for (pid_t pid : pids_) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // waitpid has reaped this daemon, so its PID may be reused; left in the list, Stop could
        // signal an unrelated process. Returning at once also matters, as the erase invalidates
        // the loop's iterators.
        std::erase(pids_, pid);
        return false;
      }
    }
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool AudioServer::Start() {
  if (running()) return true;
  // Cleared here and not in Stop, so LogText() still has the logs after a failed start.
  logs_.clear();
  const bool ok = kind_ == ServerKind::kPipeWire ? StartPipeWire() : StartPulseAudio();
  if (!ok) Stop();
  return ok;
}

bool AudioServer::StartPulseAudio() {
  logs_.push_back("server.log");  // the daemon's own log file
  // --daemonize=no keeps the server in the spawned process, so its PID is the one to wait for and
  // stop.
  return Spawn({FindProgram("pulseaudio"), "-n", "-F", dir_ + "/server.pa", "--daemonize=no",
                "--exit-idle-time=-1", "--use-pid-file=no",
                "--log-target=file:" + dir_ + "/server.log"},
               "server.out") &&
         WaitReady([&] {
           auto info = Pactl({"info"});
           return info && info->find("Default Sink: test_out") != std::string::npos;
         });
}

bool AudioServer::StartPipeWire() {
  // The session manager and the PulseAudio server connect to the PipeWire
  // daemon's socket, so it must exist first.
  if (!Spawn({FindProgram("pipewire")}, "pipewire.log") ||
      !WaitReady([&] { return ::access((dir_ + "/run/pipewire-0").c_str(), F_OK) == 0; }))
    return false;
  // The default output is known a moment before the session manager has
  // set it up: a stream made in between is refused ("item deactivated
  // before format set"). Its input ports show once it is set up.
  static const std::string pwLink = FindProgram("pw-link");
  ChildOptions options;
  options.env = Env();
  options.stdinPipe = false;
  return Spawn({FindProgram("wireplumber")}, "wireplumber.log") &&
         Spawn({FindProgram("pipewire-pulse")}, "pipewire-pulse.log") && WaitReady([&] {
           auto info = Pactl({"info"});
           if (!info || info->find("Default Sink: test_out") == std::string::npos) return false;
           const RunResult ports = RunTool(pwLink, {"-i"}, options, {}, std::chrono::seconds(10));
           return ports.out.find("test_out:playback_FL\n") != std::string::npos;
         });
}

void AudioServer::Stop() {
  // Last first, so the programs that connect to the pipewire daemon go before it.
  while (!pids_.empty()) {
    const pid_t pid = pids_.back();
    pids_.pop_back();
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto limit = Clock::now() + std::chrono::seconds(10);
    // 0 means still running. After 10 seconds SIGKILL, which cannot be caught, lets the blocking
    // wait end.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (Clock::now() > limit) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

std::optional<std::string> AudioServer::Pactl(const std::vector<std::string>& args) const {
  static const std::string pactl = FindProgram("pactl");
  ChildOptions options;
  options.env = Env();
  options.stdinPipe = false;
  RunResult r = RunTool(pactl, args, options, {}, std::chrono::seconds(10));
  // A run that was cut off or failed gives nothing, which the ready checks take as not yet.
  if (!r.exit.exited || r.exit.status != 0) return std::nullopt;
  return r.out;
}

std::string AudioServer::LogText() const {
  std::string text;
  for (const std::string& log : logs_) text += "== " + log + "\n" + ReadFile(dir_ + "/" + log);
  return text;
}

}  // namespace zv::testing
