/*
 * Starts a program with fork and execve and collects its output on reader threads, while the
 * calling thread feeds stdin, sends signals or waits. The readers append to out_ and err_ and
 * count themselves out of openReaders_ under mu_; cv_ wakes waiters to look again. Wait reaps the
 * child, joins the readers and stores result_, after which the pid is no longer used. RunTool
 * shows the usual order: write, close stdin, finish. The remaining helpers handle temporary
 * folders, whole files and tool paths.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zv::testing {
namespace {

void Check(bool ok, const char* what) {
  // Reads errno, so call it straight after the system call it judges.
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
  int in[2] = {-1, -1}, out[2], err[2];
  // dup2 copies lose O_CLOEXEC, so execve keeps only descriptors 0 to 2 of these pipes. Otherwise
  // the child would hold its own stdin's write end and never see end of file.
  if (options.stdinPipe) Check(::pipe2(in, O_CLOEXEC) == 0, "pipe");
  Check(::pipe2(out, O_CLOEXEC) == 0, "pipe");
  Check(::pipe2(err, O_CLOEXEC) == 0, "pipe");

  // Build argv and envp before fork: nothing but async-signal-safe calls after.
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argStore's strings, so argStore must not change from here on.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Splits at the first '=': "A=b=c" gives A the value "b=c".
    if (eq != std::string::npos) envMap[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      envMap[k] = *v;
    } else {
      envMap.erase(k);
    }
  }
  std::vector<std::string> envStore;
  for (const auto& [k, v] : envMap) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.workingDirectory;

  pid_ = ::fork();
  Check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    if (options.stdinPipe) {
      ::dup2(in[0], 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Restore default dispositions the test runner may have changed.
    ::signal(SIGPIPE, SIG_DFL);
    // A signal mask survives execve, so one blocked in the forking thread would stay blocked in
    // the tool.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Start failures show up as exit statuses from Wait, not as exceptions: 126 for the folder,
    // 127 for execve. _exit skips the exit handlers and stdio buffers copied from the parent.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent must drop its copies of the child's ends: a reader sees end of file only once every
  // write end is closed.
  if (options.stdinPipe) {
    ::close(in[0]);
    stdinFd_ = in[1];
  }
  ::close(out[1]);
  ::close(err[1]);
  // Set before a reader starts, because ReadLoop decrements it when done.
  openReaders_ = 2;
  if (!options.readStdout) {
    ::close(out[0]);
    std::lock_guard<std::mutex> lock(mu_);
    --openReaders_;
  } else {
    outReader_ = std::thread(&ChildProcess::ReadLoop, this, out[0], &out_);
  }
  errReader_ = std::thread(&ChildProcess::ReadLoop, this, err[0], &err_);
}

// Wait also joins the readers; destroying a joinable std::thread would terminate the process.
ChildProcess::~ChildProcess() {
  if (!result_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  if (stdinFd_ >= 0) ::close(stdinFd_);
}

void ChildProcess::ReadLoop(int fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    // Reads without holding mu_, so a quiet pipe doesn't block the accessors.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  --openReaders_;
  cv_.notify_all();
}

void ChildProcess::WriteStdin(const std::string& bytes) {
  if (stdinFd_ < 0) return;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void ChildProcess::CloseStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  // Makes a second call, a later WriteStdin and the destructor skip a descriptor number that may
  // have been reused.
  stdinFd_ = -1;
}

void ChildProcess::Signal(int signo) {
  // Once reaped, the pid may belong to another process.
  if (!result_) ::kill(pid_, signo);
}

ExitResult ChildProcess::Wait(std::chrono::milliseconds limit) {
  // Later calls return the first result, whatever their limit.
  if (result_) return *result_;
  ExitResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) break;
    // Checked after waitpid, so a child that has already ended isn't reported as timed out, even
    // with a zero limit.
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) {
    r.exited = true;
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  // Grandchildren may hold the pipes open: give the readers a bounded time.
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return openReaders_ == 0; });
  }
  // mu_ must be free here: ReadLoop takes it to finish, so joining under the lock would deadlock.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  result_ = r;
  return r;
}

std::string ChildProcess::stdoutBytes() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

size_t ChildProcess::stdoutSize() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_.size();
}

std::string ChildProcess::stderrText() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

// "a\n\nb" gives "a", "" and "b"; a final '\n' adds no empty line.
std::vector<std::string> ChildProcess::stderrLines() {
  std::vector<std::string> lines;
  std::string text = stderrText();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool ChildProcess::WaitForStderrLine(const std::string& line, std::chrono::milliseconds limit) {
  const bool prefix = !line.empty() && line.back() == '*';
  const std::string want = prefix ? line.substr(0, line.size() - 1) : line;
  // Runs with mu_ held, so it reads err_ directly. Only lines ended by '\n' count: "ready" doesn't
  // match until its newline arrives.
  auto has = [&] {
    size_t start = 0;
    while (true) {
      size_t nl = err_.find('\n', start);
      if (nl == std::string::npos) return false;
      std::string l = err_.substr(start, nl - start);
      if (prefix ? l.rfind(want, 0) == 0 : l == want) return true;
      start = nl + 1;
    }
  };
  std::unique_lock<std::mutex> lock(mu_);
  // The wait also ends when the readers finish, so has() is asked again.
  return cv_.wait_for(lock, limit, [&] { return has() || openReaders_ == 0; }) && has();
}

bool ChildProcess::WaitForStdoutBytes(size_t bytes, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return out_.size() >= bytes || openReaders_ == 0; }) &&
         out_.size() >= bytes;
}

RunResult ChildProcess::Finish(std::chrono::milliseconds limit) {
  RunResult r;
  // Must come first, so that both copies below are complete.
  r.exit = Wait(limit);
  r.out = stdoutBytes();
  r.err = stderrText();
  return r;
}

RunResult RunTool(const std::string& program, const std::vector<std::string>& args,
                  const ChildOptions& options, const std::string& stdinBytes,
                  std::chrono::milliseconds limit) {
  ChildOptions opts = options;
  ChildProcess child(program, args, opts);
  child.WriteStdin(stdinBytes);
  child.CloseStdin();
  return child.Finish(limit);
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zv-test-XXXXXX").string();
  char* made = ::mkdtemp(tmpl.data());
  Check(made != nullptr, "mkdtemp");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures without throwing from a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string p = File(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

// A file that can't be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string BinDir() {
  if (const char* dir = std::getenv("ZV_BIN_DIR"); dir != nullptr && *dir != '\0') return dir;
  return ZV_DEFAULT_BIN_DIR;
}

std::string Tool(const std::string& name) { return BinDir() + "/" + name; }

}  // namespace zv::testing
