// Runs a built tool as a child process, the way the parent application
// does: arguments, environment, a pipe on each standard stream, signals, and
// the exit status.
//
// Threads: one ChildProcess is used by one test thread. Its output is
// collected by a reader thread per stream, so a child that writes a lot never
// blocks on a full pipe while the test waits.
#ifndef ZV_TESTS_SUPPORT_CHILD_PROCESS_H_
#define ZV_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zv::testing {

struct ChildOptions {
  // Variables set (or, with a nullopt value, removed) on top of this
  // process's environment.
  std::map<std::string, std::optional<std::string>> env;
  // When false, the child's stdin is /dev/null (already at end of file).
  bool stdinPipe = true;
  // When false, the child's stdout is closed on our side at once, so its
  // writes fail with EPIPE.
  bool readStdout = true;
  std::string workingDirectory;
};

struct ExitResult {
  bool exited = false;    // ended by exit()
  int status = -1;        // exit status when exited
  int signal = 0;         // the signal that ended it otherwise
  bool timedOut = false;  // still running when the wait ran out (then killed)
};

// How a child ended and everything it wrote.
struct RunResult {
  ExitResult exit;
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const ChildOptions& options = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void WriteStdin(const std::string& bytes);
  void CloseStdin();
  void Signal(int signo);

  // Waits for the child to end, at most `limit`; past it the child is killed
  // with SIGKILL and the result says timedOut. Reader threads are joined, so
  // stdout()/stderrText() are complete afterwards.
  ExitResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Wait, with everything the child wrote.
  RunResult Finish(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Everything read so far (complete after Wait).
  std::string stdoutBytes();
  size_t stdoutSize();  // how many bytes came on stdout so far, without copying them
  std::string stderrText();
  std::vector<std::string> stderrLines();  // split at '\n'; a trailing part without one is kept

  // Waits until stderr holds a line equal to `line` or starting with it when
  // it ends in '*'; false when the child ended or `limit` passed first.
  bool WaitForStderrLine(const std::string& line,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until at least `bytes` bytes came on stdout.
  bool WaitForStdoutBytes(size_t bytes, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void ReadLoop(int fd, std::string* sink);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::thread outReader_, errReader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  int openReaders_ = 0;
  std::optional<ExitResult> result_;
};

// Convenience: runs to the end with stdin at end of file unless given.
RunResult RunTool(const std::string& program, const std::vector<std::string>& args,
                  const ChildOptions& options = {}, const std::string& stdinBytes = {},
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

// A fresh temporary folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes `content` to File(name) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);

// The folder of the built tools (bin/ of the build tree).
std::string BinDir();
std::string Tool(const std::string& name);  // BinDir() + "/" + name

}  // namespace zv::testing

#endif  // ZV_TESTS_SUPPORT_CHILD_PROCESS_H_
