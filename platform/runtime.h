// The runtime services every tool uses: the clock, a thread sleep, the main
// run loop, UUIDs, the environment, and how freed memory is kept.
//
// On the sim backend all of it runs on a virtual clock: sleeps and run-loop
// slices advance virtual time at once, and scripted events (answers,
// completions) fire when virtual time reaches them. On a real backend the
// clock is the system's.
//
// Threads: Now, NewUUID and GetEnv may be called from any thread. Sleep
// blocks the calling thread. The run-loop calls belong to the main thread;
// PerformOnMainThread and WakeMainLoop may be called from any thread;
// KeepFreedMemory belongs to the main thread.
#ifndef ZV_PLATFORM_RUNTIME_H_
#define ZV_PLATFORM_RUNTIME_H_

#include <functional>
#include <optional>
#include <string>

namespace zv::platform {

class Runtime {
 public:
  virtual ~Runtime() = default;

  // The current date in seconds (an absolute time; only differences matter).
  virtual double Now() = 0;

  // Blocks the calling thread for `seconds`.
  virtual void Sleep(double seconds) = 0;

  // Runs the main run loop once: serves what is due on the main thread and
  // returns no later than `limitDate`. It returns earlier once something was
  // delivered to the main thread: after serving one queued task, or when
  // WakeMainLoop was called during the slice or since the previous one
  // returned. Main thread only.
  virtual void RunMainLoopOnce(double limitDate) = 0;

  // Runs the main run loop for the rest of the process's life. Main thread
  // only; never returns.
  [[noreturn]] virtual void RunMainLoopForever() = 0;

  // Queues `task` to run on the main thread during a later run-loop slice.
  virtual void PerformOnMainThread(std::function<void()> task) = 0;

  // Tells the main run loop that a delivery happened (a callback on any
  // thread has handed over its result, e.g. an answer or a completion): the
  // slice running now returns, or, when none runs, the next one returns at
  // once. Call it after the result is visible to the main thread, so the
  // waiting code sees it when its slice returns. Any thread.
  virtual void WakeMainLoop() = 0;

  // A newly generated UUID in the 36-character upper-case text form
  // (8-4-4-4-12 hexadecimal digits).
  virtual std::string NewUUID() = 0;

  // The value of environment variable `name`, or none when it is unset.
  virtual std::optional<std::string> GetEnv(const std::string& name) = 0;

  // For a short-lived process that frees buffers as it goes (the
  // excerpt's once its signature is made) and grows large ones (the
  // search's): from now on memory freed stays with the process for its
  // later allocations, on any thread, instead of going back to the system
  // and being faulted in afresh, and a large block that grows keeps its
  // pages rather than being copied into new ones. Costs nothing on a
  // backend where there is nothing to tune. Main thread, before the
  // allocations it should serve.
  virtual void KeepFreedMemory() {}
};

// The process's runtime, made by the linked backend on first use and never
// destroyed.
Runtime& GetRuntime();

}  // namespace zv::platform

#endif  // ZV_PLATFORM_RUNTIME_H_
