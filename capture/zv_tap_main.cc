// zv-tap: live sound as a raw stereo float stream on standard output.
#include "capture/entry.h"
#include "common/fdio.h"

int main(int argc, char** argv) {
  zv::DiscardStderrStream();  // standard error carries our lines alone
  zv::capture::RunZvTap(argc, argv);
}
