// Entry of zv-default; the linked backend decides which workspace it talks to.
#include <csignal>
#include <string>
#include <vector>

#include "common/fdio.h"
#include "handlers/default_tool.h"

int main(int argc, char** argv) {
  zv::DiscardStderrStream();  // standard error carries our lines alone
  // A parent that stopped reading must not kill the tool with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return zv::handlers::Main(std::vector<std::string>(argv, argv + argc));
}
