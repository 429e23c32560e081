// The heart of the scripted backend: the scenario, the call log and the
// virtual clock with its scheduled events. Every sim service reads its
// script from here and logs every call it receives here.
//
// Scenario: the JSON file named by ZV_SIM_SCENARIO (an empty object when the
// variable is unset; a file that cannot be read or parsed ends the process
// with status 70 and a line on stderr, since a test with a broken script must
// not pass). Each service reads its own top-level section.
//
// Call log: when ZV_SIM_LOG names a file, every call is appended to it as one
// JSON line {"t":<virtual seconds>,"call":"<name>","args":{...}}, written with
// one write() on an O_APPEND descriptor, so the log is complete whichever
// thread ends the process and however it ends.
//
// Virtual clock: starts at scenario "clock"."start" (default 1000.0). Time
// moves only through Advance (sleeps) and RunMainLoopOnce (run-loop slices).
// Events scheduled at a virtual time fire when the clock reaches it: on the
// main thread (inside a run-loop slice) or on another thread (a fresh thread
// that is joined before the clock moves on, so the order is deterministic).
// A delivery to the main thread (Wake, called by the event that delivered)
// ends the slice at the event's virtual time, as a real run loop returns
// once a source fired.
//
// Threads: every method may be called from any thread. Event callbacks run
// without the world's lock held.
#ifndef ZV_PLATFORM_SIM_SIM_WORLD_H_
#define ZV_PLATFORM_SIM_SIM_WORLD_H_

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sim {

enum class Where { kMainThread, kOtherThread };

class SimWorld {
 public:
  // The process's world; made on first use, never destroyed.
  static SimWorld& Get();

  // scenario[section], or a null value when absent.
  const nlohmann::json& Section(std::string_view section) const;
  const nlohmann::json& scenario() const { return scenario_; }

  // Appends one line to the call log (when there is one).
  void Log(std::string_view call, const nlohmann::json& args = nlohmann::json::object());

  double Now();

  // Moves the clock forward by `seconds`, firing other-thread events that
  // fall due on the way (main-thread events wait for a run-loop slice).
  void Advance(double seconds);

  // Fires the events due up to `limit` in time order (main-thread events
  // inline), then sets the clock to `limit` if it is behind it. A Wake
  // during the slice ends it at once, the clock left at the time of the
  // event that woke it; a Wake before the slice (since the previous one
  // returned) ends it before anything fires.
  void RunMainLoopOnce(double limit);

  // Notes a delivery to the main thread: see RunMainLoopOnce.
  void Wake();

  // Schedules `task` at virtual time `at`.
  void Schedule(double at, Where where, std::function<void()> task);

 private:
  SimWorld();
  struct Event {
    double at;
    unsigned long seq;
    Where where;
    std::function<void()> task;
  };
  // Pops the earliest event due at or before `limit` (main-thread events only when allowed).
  bool PopDue(double limit, bool mainThreadAllowed, Event* out);
  // Reads and clears the wake flag.
  bool TakeWake();

  nlohmann::json scenario_;
  int logFd_ = -1;
  std::mutex mu_;
  double now_;
  unsigned long nextSeq_ = 0;
  std::vector<Event> events_;
  bool woken_ = false;
};

// scenario value helpers: `j[key]` when present and of the right kind, else
// `fallback`.
double JsonNumber(const nlohmann::json& j, std::string_view key, double fallback);
std::string JsonString(const nlohmann::json& j, std::string_view key, const std::string& fallback);
bool JsonBool(const nlohmann::json& j, std::string_view key, bool fallback);

}  // namespace zv::sim

#endif  // ZV_PLATFORM_SIM_SIM_WORLD_H_
