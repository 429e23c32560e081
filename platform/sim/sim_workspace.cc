/*
 * Answers workspace queries from a private copy of one scenario section and plays back scripted
 * results for set requests. The lookups return at once, and a missing key or a value of the wrong
 * kind reads as no answer. A set request takes the next entry of the "completions" list and wraps
 * the outcome in one closure, which either runs before the call returns or goes to the world's
 * event queue. The request counter ties requests to entries, so the order of set calls decides
 * which result each one gets.
 */
#include "platform/sim/sim_workspace.h"

#include <memory>
#include <utility>

namespace zv::sim {
namespace {

// section[table][key] as text, when it is there and is text.
std::optional<std::string> Lookup(const nlohmann::json& section, const char* table,
                                  const std::string& key) {
  if (!section.is_object()) return std::nullopt;
  auto t = section.find(table);
  if (t == section.end() || !t->is_object()) return std::nullopt;
  auto v = t->find(key);
  if (v == t->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

nlohmann::json OrNull(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

SimWorkspace::SimWorkspace(const nlohmann::json& section, SimWorld& world)
    : section_(section), world_(world) {}

std::vector<std::string> SimWorkspace::ContentTypesForExtension(const std::string& ext) {
  std::vector<std::string> types;
  // Lookup accepts text alone, so a list of types fails here and is read in the branch below.
  if (auto type = Lookup(section_, "types", ext)) {
    types.push_back(*type);
  } else if (section_.is_object() && section_.contains("types") && section_["types"].is_object()) {
    // section_ is const, and operator[] on a const json must not be given an absent key; hence the
    // contains() test above.
    const auto& table = section_["types"];
    if (auto it = table.find(ext); it != table.end() && it->is_array()) {
      for (const auto& t : *it) {
        if (t.is_string()) types.push_back(t.get<std::string>());
      }
    }
  }
  world_.Log("workspace.type", {{"ext", ext}, {"types", types}});
  return types;
}

std::optional<std::string> SimWorkspace::DefaultApplicationForTypes(
    const std::vector<std::string>& types) {
  std::optional<std::string> location;
  for (size_t i = 0; i < types.size(); ++i) {
    auto here = Lookup(section_, "defaults", types[i]);
    // On the first pass location is still empty, so the comparison starts at the second type. With
    // openers P, P, Q the third pass finds Q != P and the result is none; an empty list of types
    // gives none too.
    if (!here || (i > 0 && here != location)) {
      location.reset();
      break;
    }
    location = here;
  }
  world_.Log("workspace.default", {{"types", types}, {"location", OrNull(location)}});
  return location;
}

std::optional<std::string> SimWorkspace::ApplicationIdentifier(const std::string& location) {
  std::optional<std::string> identifier;
  if (section_.is_object() && section_.contains("bundles") && section_["bundles"].is_object()) {
    const auto& bundles = section_["bundles"];
    if (auto it = bundles.find(location); it != bundles.end()) {
      if (it->is_string()) {
        identifier = it->get<std::string>();
      } else if (it->is_object() && !JsonBool(*it, "unreadable", false)) {
        auto id = it->find("identifier");
        if (id != it->end() && id->is_string()) identifier = id->get<std::string>();
      }
    }
  }
  world_.Log("workspace.identifier", {{"location", location}, {"identifier", OrNull(identifier)}});
  return identifier;
}

void SimWorkspace::SetDefaultApplication(
    const std::string& application, const std::vector<std::string>& types,
    std::function<void(std::optional<platform::Error>)> completion) {
  // Counted even when the completion never runs, so a "never" entry uses up its place and the next
  // request reads the entry after it.
  const size_t n = ++requests_;
  world_.Log("workspace.set", {{"n", n}, {"application", application}, {"types", types}});

  nlohmann::json script = nlohmann::json::object();
  if (section_.is_object() && section_.contains("completions") &&
      section_["completions"].is_array() && n <= section_["completions"].size()) {
    script = section_["completions"][n - 1];
  }
  if (JsonBool(script, "never", false)) return;

  std::optional<platform::Error> error;
  // The presence of "error" decides failure, whatever its value: one that isn't text fails with an
  // empty description, while "code" without "error" still succeeds.
  if (script.is_object() && script.contains("error")) {
    error = platform::Error{static_cast<int64_t>(JsonNumber(script, "code", -1)),
                            JsonString(script, "error", "")};
  }
  // The closure holds the world rather than this object, so a queued completion doesn't depend on
  // the workspace.
  SimWorld* world = &world_;
  auto fire = [world, n, types, error, completion = std::move(completion)]() {
    world->Log("workspace.set.done",
               {{"n", n},
                {"types", types},
                {"error", error ? nlohmann::json(error->description) : nlohmann::json(nullptr)}});
    completion(error);
    world->Wake();
  };

  const std::string thread = JsonString(script, "thread", "main");
  // "after" has no effect here. The wake flag set by the closure stays up and ends the next
  // run-loop slice before anything fires.
  if (thread == "inline") {
    fire();
    return;
  }
  // With no delay the event is due at the current time, yet it still waits for the clock to be
  // run, so the caller gets control back first.
  const double at = world_.Now() + JsonNumber(script, "after", 0.0);
  world_.Schedule(at, thread == "other" ? Where::kOtherThread : Where::kMainThread,
                  std::move(fire));
}

}  // namespace zv::sim

namespace zv::platform {

// One instance serves the whole process, so request numbers run on across all callers.
Workspace& GetWorkspace() {
  static Workspace* workspace =  // never destroyed: late completions may still use it
      new sim::SimWorkspace(sim::SimWorld::Get().Section("workspace"), sim::SimWorld::Get());
  return *workspace;
}

}  // namespace zv::platform
