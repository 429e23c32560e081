// The scripted signature generator and recognition session of the sim
// backend (platform/recognition.h), read from the scenario's "recognition"
// section, answering on the virtual clock.
//
// Scenario:
//   "recognition": {
//     "confidence": true,      // the running system reports confidence (default true)
//     "append_error": {"code": -1, "description": "..."},  // the generator refuses
//     "answer": {              // absent: the session never answers
//       "kind": "match",       // "match", "no_match", "error" or "never"
//       "after": 1.0,          // virtual seconds after the submission (default 1.0)
//       "thread": "other",     // "main" (during a run-loop slice) or "other" (default)
//       "items": [             // media items of a match, in order
//         {"title": "...", "artist": "...", "isrc": "...", "link": "https://...",
//          "skew": 0.01, "genres": ["..."], "confidence": 0.9}
//       ],                     // an absent key leaves the value absent; "skew"
//                              // and "confidence" also take "nan", "inf", "-inf"
//       "error": {"code": 201, "description": "..."}  // kind "error" (optional
//                              // for "no_match": then no match with that error)
//     }
//   }
//
// Call log: "signature.append" {"frames", "channels", "rate", and "code" on
// failure}, "session.set_delegate", "session.match" {"duration"},
// "session.answer" {"kind", "thread"} just before the delegate is called,
// "system.confidence" {"reported"}, and "process.exit" when a process that
// made a session ends through exit (the virtual time at which it ended).
//
// Threads: the generator and the session on the main thread; the answer is
// delivered on the thread the script names.
#ifndef ZV_PLATFORM_SIM_SIM_RECOGNITION_H_
#define ZV_PLATFORM_SIM_SIM_RECOGNITION_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/recognition.h"
#include "platform/sim/sim_world.h"

namespace zv::sim {

struct ScriptedAnswer {
  enum class Kind { kNever, kMatch, kNoMatch, kError };
  Kind kind = Kind::kNever;
  double after = 1.0;
  Where where = Where::kOtherThread;
  platform::Match match;
  std::optional<platform::Error> error;
};

// The script of the "answer" value (null: never answers). A malformed
// script ends the process with status 70 and a line on stderr.
ScriptedAnswer ParseScriptedAnswer(const nlohmann::json& answer);

// A session that delivers `answer` at its virtual time after each
// submission.
class SimSession final : public platform::Session {
 public:
  explicit SimSession(const ScriptedAnswer& answer) : answer_(answer) {}
  void SetDelegate(platform::SessionDelegate* delegate) override;
  void MatchSignature(std::shared_ptr<const platform::Signature> signature) override;

 private:
  ScriptedAnswer answer_;
  platform::SessionDelegate* delegate_ = nullptr;
};

}  // namespace zv::sim

#endif  // ZV_PLATFORM_SIM_SIM_RECOGNITION_H_
