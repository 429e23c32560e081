// zv-default: reports, per file-name extension, whether an application is
// the system's default opener, or makes an application the default opener.
//
//   zv-default status {identifier} {ext} [{ext} ...]
//   zv-default set {application path} {ext} [{ext} ...]
//
// `status` prints one line per extension on stdout ("{ext} 1" or "{ext} 0")
// and exits 0. `set` asks the workspace for one change per extension that
// has a content type, waits up to 90 seconds for each answer, writes
// "{ext}: {description}" on stderr for each change reported as failed, and
// exits 1 when a change failed or a wait ran out, else 0. A bad command line
// exits 2 and prints nothing.
//
// Threads: Main runs on the main thread. The completion of a change may run
// on any thread, also after its wait has run out; it only touches atomic
// flags it shares by ownership and writes stderr with one write.
#ifndef ZV_HANDLERS_DEFAULT_TOOL_H_
#define ZV_HANDLERS_DEFAULT_TOOL_H_

#include <string>
#include <vector>

namespace zv::handlers {

// The command line, split once before any work.
struct Command {
  std::vector<std::string> args;  // the whole argument vector
  std::string what;               // argument 1: "status" or "set"
  std::string target;             // argument 2: identifier (status) or application path (set)
  std::vector<std::string> exts;  // arguments 3 and on, unchanged
};

// Longest wait for one change's completion, and the run-loop slice of the wait.
constexpr double kSetWaitSeconds = 90.0;
constexpr double kWaitSliceSeconds = 0.05;

// Runs the tool and returns the exit status (0, 1 or 2). Status lines go to
// the buffered stdout, which the caller flushes by returning from main.
int Main(const std::vector<std::string>& args);

}  // namespace zv::handlers

#endif  // ZV_HANDLERS_DEFAULT_TOOL_H_
