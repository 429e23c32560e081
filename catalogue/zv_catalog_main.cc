// zv-catalog: the catalogue of the user's own music (see catalogue_tool.h).
#include <csignal>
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
  return zv::fingerprint::RunCatalogueTool(std::vector<std::string>(argv + 1, argv + argc));
}
