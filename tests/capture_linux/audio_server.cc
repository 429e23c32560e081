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

const char kConfig[] =
    R"(load-module module-native-protocol-unix auth-anonymous=1 socket=@DIR@/run/native
load-module module-null-sink sink_name=test_out rate=48000 channels=2 format=float32le sink_properties=device.description=Test_Output
load-module module-null-sink sink_name=test_quad rate=48000 channels=4 format=float32le channel_map=aux0,aux1,aux2,aux3
load-module module-remap-source master=test_quad.monitor source_name=test_quad_in channels=4 master_channel_map=aux0,aux1,aux2,aux3 channel_map=aux0,aux1,aux2,aux3 source_properties='device.description="Test Quad Input"'
load-module module-stream-restore
load-module module-always-sink
set-default-sink test_out
)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    const std::string candidate = d + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

AudioServer::AudioServer(std::string dir) : dir_(std::move(dir)) {
  ::mkdir((dir_ + "/run").c_str(), 0700);
  ::mkdir((dir_ + "/state").c_str(), 0700);
  std::ofstream(dir_ + "/server.pa") << Replace(kConfig, "@DIR@", dir_);
}

AudioServer::~AudioServer() { Stop(); }

std::map<std::string, std::optional<std::string>> AudioServer::Env() const {
  return {{"XDG_RUNTIME_DIR", dir_ + "/run"},
          {"HOME", dir_ + "/state"},
          {"PULSE_RUNTIME_PATH", dir_ + "/run"},
          {"PULSE_STATE_PATH", dir_ + "/state"},
          {"PULSE_SERVER", "unix:" + dir_ + "/run/native"},
          {"PULSE_COOKIE", dir_ + "/state/cookie"},
          {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
}

void AudioServer::ExportEnv() const {
  for (const auto& [k, v] : Env()) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

bool AudioServer::Start() {
  if (pid_ > 0) return true;
  const std::string daemon = FindProgram("pulseaudio");
  if (daemon.empty()) return false;
  std::vector<std::string> args = {daemon,
                                   "-n",
                                   "-F",
                                   dir_ + "/server.pa",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--use-pid-file=no",
                                   "--log-target=file:" + dir_ + "/server.log"};
  std::vector<std::string> env;
  auto mine = Env();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (mine.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [k, v] : mine) {
    if (v) env.push_back(k + "=" + *v);
  }
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/server.out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  pid_ = pid;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < limit) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    auto info = Pactl({"info"});
    if (info && info->find("Default Sink: test_out") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  return false;
}

void AudioServer::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

std::optional<std::string> AudioServer::Pactl(const std::vector<std::string>& args) const {
  static const std::string pactl = FindProgram("pactl");
  ChildOptions options;
  options.env = Env();
  options.stdinPipe = false;
  RunResult r = RunTool(pactl, args, options, {}, std::chrono::seconds(10));
  if (!r.exit.exited || r.exit.status != 0) return std::nullopt;
  return r.out;
}

std::string AudioServer::LogText() const { return ReadFile(dir_ + "/server.log"); }

}  // namespace zv::testing
