/*
 * Splits the command line into a Command and runs one of two passes over its extensions, both
 * through the process's workspace. The status pass goes from extension to content types to default
 * application to identifier, and compares that with the target. The set pass requests one change
 * at a time and turns the main loop until the completion sets a flag or the deadline passes.
 */
#include "handlers/default_tool.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>

#include "common/fdio.h"
#include "platform/runtime.h"
#include "platform/workspace.h"

namespace zv::handlers {
namespace {

constexpr int kStatusUsage = 2;

int statusPass(const Command& command) {
  auto& workspace = platform::GetWorkspace();
  for (const std::string& ext : command.exts) {
    bool isDefault = false;
    const auto types = workspace.ContentTypesForExtension(ext);
    if (!types.empty()) {
      if (auto location = workspace.DefaultApplicationForTypes(types)) {
        auto identifier = workspace.ApplicationIdentifier(*location);
        isDefault = identifier.has_value() && *identifier == command.target;
      }
    }
    const std::string line = ext + (isDefault ? " 1\n" : " 0\n");
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}

int setPass(const Command& command) {
  auto& workspace = platform::GetWorkspace();
  auto& runtime = platform::GetRuntime();
  // Shared with completions that may still run after this pass (late ones).
  auto failed = std::make_shared<std::atomic<bool>>(false);
  for (const std::string& ext : command.exts) {
    const auto types = workspace.ContentTypesForExtension(ext);
    if (types.empty()) continue;

    // Each extension gets its own flag, so a late completion of an earlier change can't end this
    // wait.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workspace.SetDefaultApplication(command.target, types,
                                    [ext, failed, done](std::optional<platform::Error> error) {
                                      if (error) {
                                        failed->store(true);
                                        zv::WriteAll(2, ext + ": " + error->description + "\n");
                                      }
                                      // Stored last, so that a wait that sees it also sees the
                                      // failure flag.
                                      done->store(true);
                                    });

    const double deadline = runtime.Now() + kSetWaitSeconds;
    while (!done->load()) {
      if (runtime.Now() >= deadline) break;
      runtime.RunMainLoopOnce(runtime.Now() + kWaitSliceSeconds);
    }
    // An unanswered change counts as failed, yet the remaining extensions are still tried.
    if (!done->load()) failed->store(true);
  }
  return failed->load() ? 1 : 0;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  // The program name counts too: four arguments leave room for one extension.
  if (args.size() < 4) return kStatusUsage;
  Command command;
  command.args = args;
  command.what = args[1];
  command.target = args[2];
  command.exts.assign(args.begin() + 3, args.end());
  if (command.what == "status") return statusPass(command);
  if (command.what == "set") return setPass(command);
  return kStatusUsage;
}

}  // namespace zv::handlers
