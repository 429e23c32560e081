// zv-tap: live sound as a raw stereo float stream on standard output.
#include "capture/entry.h"

int main(int argc, char** argv) { zv::capture::runZvTap(argc, argv); }
