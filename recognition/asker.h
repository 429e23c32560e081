// The Asker: the recognition session's delegate. It turns the service's one
// answer (a match, no match, or an error) into the run's result line, prints
// it and raises `done`, which ends the run's wait.
//
// Threads: the session may call the delegate operations on any thread, the
// main thread included (during a run-loop slice), while the run reads `done`
// on the main thread. `done` and the result-line claim are atomic flags and
// the only state the two sides share; no lock is taken.
//
// At most one result line per run: whoever prints one (the Asker, or the
// run's time-out) first takes it with ClaimResultLine(); a later claim fails
// and prints nothing.
#ifndef ZV_RECOGNITION_ASKER_H_
#define ZV_RECOGNITION_ASKER_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/recognition.h"

namespace zv::recognition {

// The values a result object holds: boolean, text, 32-bit float, signed
// 64-bit integer, array of texts.
using ResultValue = std::variant<bool, std::string, float, int64_t, std::vector<std::string>>;
// Text keys to values. The order of the entries means nothing to a reader.
using ResultDict = std::vector<std::pair<std::string, ResultValue>>;

// Serialises `dict` as one compact JSON object; bytes of a text that are
// not UTF-8 become U+FFFD. None when it cannot be serialised: a float that
// is not finite.
std::optional<std::string> SerializeResult(const ResultDict& dict);

class Asker final : public platform::SessionDelegate {
 public:
  // Prints to `outFd`; asks `reportsConfidence` at each match whether the
  // running system reports a match's confidence.
  explicit Asker(int outFd = 1, bool (*reportsConfidence)() = &platform::SystemReportsConfidence);

  // A match: the match object for a first media item with a non-empty
  // title, the no-match object otherwise.
  void DidFindMatch(const platform::Match& match) override;
  // No match: the service error object when an error is given, the no-match
  // object otherwise.
  void DidNotFindMatch(const std::optional<platform::Error>& error) override;

  // Prints `dict` as the result line (nothing when it cannot be serialised
  // or the line is already taken), then sets `done`, on every path.
  void out(const ResultDict& dict);

  // Takes the run's one result line. True for the first caller only.
  bool ClaimResultLine() { return !claimed_.exchange(true); }

  // False until an answer has been handled (after the attempt to print it).
  std::atomic<bool> done{false};

 private:
  const int outFd_;
  bool (*const reportsConfidence_)();
  std::atomic<bool> claimed_{false};
};

}  // namespace zv::recognition

#endif  // ZV_RECOGNITION_ASKER_H_
