// The scripted workspace: content types, default openers, application
// bundles and the completions of set requests, read from the scenario and
// delivered on the virtual clock. Every call is logged.
//
// Scenario section "workspace" (every key optional):
//   "types":    {"<ext>": "<type>" | ["<type>", ...], ...}
//               extension, exactly as passed (case-sensitive), to its
//               content type or types; an extension not listed (or with
//               an empty list) has no type.
//   "defaults": {"<type>": "<location>", ...}
//               the default opener of a type; a type not listed has none.
//               Several types have the location they all share, else none.
//   "bundles":  {"<location>": <bundle>, ...}
//               what can be read at an application location:
//                 "<identifier>"         a bundle with that identifier
//                 {"identifier": "<id>"} the same
//                 {}                     a bundle without an identifier
//                 {"unreadable": true}   no bundle can be made
//               a location not listed is unreadable too.
//   "completions": [<completion>, ...]
//               one per set request, in request order; requests past the
//               end succeed at once on the main thread. A completion:
//                 "error": "<description>"  fail with this description
//                 "code": n                 the error's code (default -1)
//                 "after": s                virtual seconds after the
//                                           request (default 0)
//                 "thread": "main" | "other" | "inline"
//                                           during a run-loop slice (default),
//                                           on another thread, or inside the
//                                           request before it returns
//                 "never": true             the completion never runs
//
// Call log entries:
//   workspace.type        {"ext", "types" (a list, empty for none)}
//   workspace.default     {"types", "location" (or null)}
//   workspace.identifier  {"location", "identifier" (or null)}
//   workspace.set         {"n" (1-based request number), "application", "types"}
//   workspace.set.done    {"n", "types", "error" (description or null)}
//
// Threads: the workspace calls come from the main thread; completions run
// where the scenario says and only touch the (thread-safe) world.
#ifndef ZV_PLATFORM_SIM_SIM_WORKSPACE_H_
#define ZV_PLATFORM_SIM_SIM_WORKSPACE_H_

#include <nlohmann/json.hpp>

#include "platform/sim/sim_world.h"
#include "platform/workspace.h"

namespace zv::sim {

class SimWorkspace final : public platform::Workspace {
 public:
  // `section` is the scenario's "workspace" value (null or an object).
  SimWorkspace(const nlohmann::json& section, SimWorld& world);

  std::vector<std::string> ContentTypesForExtension(const std::string& ext) override;
  std::optional<std::string> DefaultApplicationForTypes(
      const std::vector<std::string>& types) override;
  std::optional<std::string> ApplicationIdentifier(const std::string& location) override;
  void SetDefaultApplication(
      const std::string& application, const std::vector<std::string>& types,
      std::function<void(std::optional<platform::Error>)> completion) override;

 private:
  const nlohmann::json section_;
  SimWorld& world_;
  size_t requests_ = 0;
};

}  // namespace zv::sim

#endif  // ZV_PLATFORM_SIM_SIM_WORKSPACE_H_
