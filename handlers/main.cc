// Entry of zv-default; the linked backend decides which workspace it talks to.
#include <csignal>
#include <string>
#include <vector>

#include "handlers/default_tool.h"

int main(int argc, char** argv) {
  // A parent that stopped reading must not kill the tool with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  return zv::handlers::Main(std::vector<std::string>(argv, argv + argc));
}
