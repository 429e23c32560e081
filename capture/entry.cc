/*
 * Sets up signals before choosing a mode, so threads started later inherit the blocked SIGINT and
 * SIGTERM.
 */
#include "capture/entry.h"

#include <string>

#include "capture/device_mode.h"
#include "capture/lifetime.h"
#include "capture/tap_mode.h"

namespace zv::capture {

void RunZvTap(int argc, char** argv) {
  if (argc < 2) fail(kUsage, 2);
  InstallSignals();
  if (std::string(argv[1]) == "--device") RunDeviceMode(argc, argv);
  RunTapMode(argv[1]);
}

}  // namespace zv::capture
