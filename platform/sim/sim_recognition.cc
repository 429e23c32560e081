/*
 * Stands in for music recognition with one scripted answer. MakeSession parses the "answer" entry
 * of the "recognition" section into a ScriptedAnswer, and MatchSignature schedules it on the
 * SimWorld, where it reaches the delegate as a match or a non-match. The audio has no influence on
 * the outcome: the generator merely adds up the seconds appended, and the signature carries that
 * total into the log. A delegate has to be set before MatchSignature, which captures it.
 */
#include "platform/sim/sim_recognition.h"

#include <cstdlib>
#include <mutex>

#include "platform/sim/sim_audio_file.h"

namespace zv::sim {
namespace {

const nlohmann::json& Section() { return SimWorld::Get().Section("recognition"); }

// Absent is fine and gives no value, but a key that is present must hold text; an explicit null is
// reported as a scenario error.
std::optional<std::string> OptionalText(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return std::nullopt;
  if (!it->is_string()) ScenarioError(std::string(key) + " must be text: " + it->dump());
  return it->get<std::string>();
}

platform::MatchedMediaItem ParseItem(const nlohmann::json& item) {
  if (!item.is_object()) ScenarioError("a media item must be an object: " + item.dump());
  platform::MatchedMediaItem media;
  media.title = OptionalText(item, "title");
  media.artist = OptionalText(item, "artist");
  media.isrc = OptionalText(item, "isrc");
  media.appleMusicURL = OptionalText(item, "link");
  // A missing skew or confidence reads as 0.
  media.frequencySkew = static_cast<float>(ScriptedNumber(item, "skew", 0.0));
  media.confidence = static_cast<float>(ScriptedNumber(item, "confidence", 0.0));
  if (auto it = item.find("genres"); it != item.end()) {
    if (!it->is_array()) ScenarioError("genres must be an array of text: " + it->dump());
    for (const auto& genre : *it) {
      if (!genre.is_string()) ScenarioError("genres must be an array of text: " + it->dump());
      media.genres.push_back(genre.get<std::string>());
    }
  }
  return media;
}

const char* KindName(ScriptedAnswer::Kind kind) {
  switch (kind) {
    case ScriptedAnswer::Kind::kMatch:
      return "match";
    case ScriptedAnswer::Kind::kNoMatch:
      return "no_match";
    case ScriptedAnswer::Kind::kError:
      return "error";
    // Leaves the switch for the shared return at the end. With no default case, compilers can warn
    // when a new kind is not handled.
    case ScriptedAnswer::Kind::kNever:
      break;
  }
  return "never";
}

class SimSignature final : public platform::Signature {
 public:
  explicit SimSignature(double seconds) : seconds_(seconds) {}
  double duration() const override { return seconds_; }

 private:
  double seconds_;
};

class SimSignatureGenerator final : public platform::SignatureGenerator {
 public:
  bool Append(const platform::PcmBuffer& buffer, platform::Error* error) override {
    nlohmann::json args = {{"frames", buffer.frameLength()},
                           {"channels", buffer.format().channels},
                           {"rate", buffer.format().sampleRate}};
    // A refused buffer is logged with its error code and does not count towards the duration.
    // *error is written only in this case.
    if (auto refusal = ScriptedError(Section(), "append_error")) {
      args["code"] = refusal->code;
      SimWorld::Get().Log("signature.append", args);
      *error = *refusal;
      return false;
    }
    SimWorld::Get().Log("signature.append", args);
    // Skips the division for a rate of zero. 96000 frames at 48000 add 2 seconds.
    if (buffer.format().sampleRate > 0)
      seconds_ += buffer.frameLength() / buffer.format().sampleRate;
    return true;
  }

  std::shared_ptr<const platform::Signature> signature() override {
    // A snapshot: buffers appended later don't change a signature already handed out.
    return std::make_shared<SimSignature>(seconds_);
  }

 private:
  double seconds_ = 0;
};

// A plain function, as std::atexit needs; MakeSession registers it.
void LogExit() { SimWorld::Get().Log("process.exit"); }

}  // namespace

// Checks the script when the session is made, so mistakes show up before any matching. For a null
// answer, and for the kind "never", the kind keeps the default that ScriptedAnswer gives it.
ScriptedAnswer ParseScriptedAnswer(const nlohmann::json& answer) {
  ScriptedAnswer script;
  if (answer.is_null()) return script;
  if (!answer.is_object()) ScenarioError("answer must be an object: " + answer.dump());
  const std::string kind = JsonString(answer, "kind", "never");
  if (kind == "match") {
    script.kind = ScriptedAnswer::Kind::kMatch;
  } else if (kind == "no_match") {
    script.kind = ScriptedAnswer::Kind::kNoMatch;
  } else if (kind == "error") {
    script.kind = ScriptedAnswer::Kind::kError;
  } else if (kind != "never") {
    ScenarioError("answer kind must be match, no_match, error or never: " + kind);
  }
  script.after = ScriptedNumber(answer, "after", script.after);
  const std::string thread = JsonString(answer, "thread", "other");
  if (thread != "main" && thread != "other") ScenarioError("thread must be main or other");
  script.where = thread == "main" ? Where::kMainThread : Where::kOtherThread;
  if (auto it = answer.find("items"); it != answer.end()) {
    if (!it->is_array()) ScenarioError("items must be an array: " + it->dump());
    for (const auto& item : *it) script.match.mediaItems.push_back(ParseItem(item));
  }
  // Read for each kind, not just "error": a "no_match" may carry one too, and it then reaches
  // DidNotFindMatch. For "error" it is required.
  script.error = ScriptedError(answer, "error");
  if (script.kind == ScriptedAnswer::Kind::kError && !script.error) {
    ScenarioError("an error answer needs \"error\": {\"code\", \"description\"}");
  }
  return script;
}

void SimSession::SetDelegate(platform::SessionDelegate* delegate) {
  SimWorld::Get().Log("session.set_delegate");
  // Not owned. A pending answer keeps this raw pointer, so the delegate must live until the answer
  // has been delivered.
  delegate_ = delegate;
}

void SimSession::MatchSignature(std::shared_ptr<const platform::Signature> signature) {
  auto& world = SimWorld::Get();
  world.Log("session.match", {{"duration", signature ? signature->duration() : 0.0}});
  // The request is in the log, but the delegate will never hear back.
  if (answer_.kind == ScriptedAnswer::Kind::kNever) return;
  // Answer and delegate are captured by value, so the callback does not touch the session: it may
  // be gone by then, and a later SetDelegate does not redirect an answer already scheduled.
  world.Schedule(
      world.Now() + answer_.after, answer_.where, [answer = answer_, delegate = delegate_] {
        SimWorld::Get().Log("session.answer",
                            {{"kind", KindName(answer.kind)},
                             {"thread", answer.where == Where::kMainThread ? "main" : "other"}});
        if (delegate == nullptr) return;
        if (answer.kind == ScriptedAnswer::Kind::kMatch) {
          delegate->DidFindMatch(answer.match);
        } else {
          // Serves both "no_match" and "error"; the two differ in whether an error is present.
          delegate->DidNotFindMatch(answer.error);
        }
        // Comes after the delegate call, so its effects are in place before anyone is woken.
        SimWorld::Get().Wake();
      });
}

}  // namespace zv::sim

namespace zv::platform {

std::unique_ptr<SignatureGenerator> MakeSignatureGenerator() {
  return std::make_unique<sim::SimSignatureGenerator>();
}

std::unique_ptr<Session> MakeSession() {
  static std::once_flag exitLogged;
  // Registered once however many sessions are made, so the exit is logged a single time.
  std::call_once(exitLogged, [] { std::atexit(sim::LogExit); });
  // value() throws on anything but an object, so a section of another type is treated as having no
  // answer.
  return std::make_unique<sim::SimSession>(sim::ParseScriptedAnswer(
      sim::Section().is_object() ? sim::Section().value("answer", nlohmann::json())
                                 : nlohmann::json()));
}

bool SystemReportsConfidence() {
  // Counts as reported unless the scenario says otherwise.
  const bool reported = sim::JsonBool(sim::Section(), "confidence", true);
  sim::SimWorld::Get().Log("system.confidence", {{"reported", reported}});
  return reported;
}

}  // namespace zv::platform
