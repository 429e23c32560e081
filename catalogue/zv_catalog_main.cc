// zv-catalog: the catalogue of the user's own music (see catalogue_tool.h).
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue_tool.h"
#include "common/fdio.h"

int main(int argc, char** argv) {
  zv::DiscardStderrStream();  // standard error carries our lines alone
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit fails (and is reported) instead of
  // ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  auto env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  return zv::catalogue::RunCatalogueTool(std::vector<std::string>(argv + 1, argv + argc), env);
}
