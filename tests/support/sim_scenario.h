// Helpers for process-level tests of the sim binaries: a scenario written to
// a temporary file, the call log read back as parsed JSON lines.
#ifndef ZV_TESTS_SUPPORT_SIM_SCENARIO_H_
#define ZV_TESTS_SUPPORT_SIM_SCENARIO_H_

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace zv::testing {

class SimScenario {
 public:
  explicit SimScenario(const nlohmann::json& scenario = nlohmann::json::object());

  // Options that point a sim binary at this scenario and its log.
  ChildOptions Options(ChildOptions base = {}) const;

  // Every log entry so far, in order.
  std::vector<nlohmann::json> Log() const;
  // The log entries whose "call" equals `call`.
  std::vector<nlohmann::json> Calls(const std::string& call) const;
  // The "call" names of the log, in order, keeping only those in `filter`
  // (all when `filter` is empty).
  std::vector<std::string> CallNames(const std::vector<std::string>& filter = {}) const;

  const std::string& scenarioPath() const { return scenarioPath_; }
  const std::string& logPath() const { return logPath_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string scenarioPath_;
  std::string logPath_;
};

}  // namespace zv::testing

#endif  // ZV_TESTS_SUPPORT_SIM_SCENARIO_H_
