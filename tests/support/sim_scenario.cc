/*
 * Hands a scenario to a child process as a JSON file in a temporary folder, and reads back the
 * calls logged there. Log parses the file afresh each time, one JSON value per line, and Calls and
 * CallNames filter its result, so they include entries added since.
 */
#include "tests/support/sim_scenario.h"

#include <algorithm>
#include <sstream>

namespace zv::testing {

SimScenario::SimScenario(const nlohmann::json& scenario) {
  scenarioPath_ = dir_.Write("scenario.json", scenario.dump(2));
  logPath_ = dir_.File("calls.log");
}

ChildOptions SimScenario::Options(ChildOptions base) const {
  // Replaces any values the caller set for these two variables; its other options stay.
  base.env["ZV_SIM_SCENARIO"] = scenarioPath_;
  base.env["ZV_SIM_LOG"] = logPath_;
  return base;
}

std::vector<nlohmann::json> SimScenario::Log() const {
  std::vector<nlohmann::json> entries;
  std::istringstream in(ReadFile(logPath_));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
  }
  return entries;
}

std::vector<nlohmann::json> SimScenario::Calls(const std::string& call) const {
  std::vector<nlohmann::json> out;
  for (auto& e : Log()) {
    if (e.value("call", "") == call) out.push_back(e);
  }
  return out;
}

std::vector<std::string> SimScenario::CallNames(const std::vector<std::string>& filter) const {
  std::vector<std::string> names;
  for (auto& e : Log()) {
    std::string name = e.value("call", "");
    if (filter.empty() || std::find(filter.begin(), filter.end(), name) != filter.end()) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace zv::testing
